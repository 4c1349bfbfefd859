#pragma once
// Every header of the windowing layers (platform/ui, platform/webview) includes this one. Only
// targets linking tazu_platform_gui (the shell, its tests and tools) may use those layers: services
// use no widget, and one that includes a windowing header fails to build here, even where the header
// itself names no toolkit type.
#ifndef TAZU_PLATFORM_GUI
#error "windowing layers are for the shell: services use no widget (link tazu_platform_gui)"
#endif
