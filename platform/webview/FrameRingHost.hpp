#pragma once
// This program's side of the web-process extension that takes heavy frame posts off WebKit's IPC:
// loads the extension into every web process, gives each posting page a ring of frame slots in
// shared memory and hands every slot it is told about to the frame scheme's handler, as if it had
// come over the scheme; the handler's answer goes back to the page. Main thread only.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tazu::FrameRingHost {

inline constexpr const char* extensionFileName = "libtazu-web-extension.so";

// Loads the extension from `folder` into the web processes started from now on; the extension
// offers its page function only to top frames of `engineOrigins`. Without the extension file frames
// keep the scheme, and one log line says so. Call before the first web view.
void install(const std::filesystem::path& folder, const std::vector<std::string>& engineOrigins,
             std::function<void(const std::string& line)> log);

// The page script (for the engine's top frame, at document start) that sends the heavy frame posts
// through the extension's function when the page has it; every other fetch, and every post the
// function does not take, keeps its way. The page gets the answer of the service that took the
// frame, as over the scheme.
std::string pageScript();

// A frame post came over the scheme: when the extension was installed but no web process has
// reported it running, it could not load, and one log line says so.
void noteSchemeFramePost();

// Listens to a view's page for ring requests and ready slots; the ring goes with the view.
void watch(WebKitWebView* view);

} // namespace tazu::FrameRingHost
