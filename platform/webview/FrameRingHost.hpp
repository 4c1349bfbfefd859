#pragma once
// This program's side of the web-process extension through which frame posts (output frames, the
// recorder's frames and audio) reach it: loads the extension into every web process, gives each
// posting page a ring of frame slots in shared memory and hands every slot it is told about, and
// every post carried whole in a sealed memory object sent with a message, to the frame scheme's
// handler as a task; the handler's answer goes back to the page. Without the extension no frame
// reaches this program: the scheme refuses frame bodies. Main thread only.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tazu::FrameRingHost {

inline constexpr const char* extensionFileName = "libtazu-web-extension.so";

// Loads the extension from `folder` into the web processes started from now on; the extension
// offers its page function only to frames whose document is of one of `engineOrigins`. Without the
// extension file frame posts are refused, and one log line says so. Call before the first web view.
void install(const std::filesystem::path& folder, const std::vector<std::string>& engineOrigins,
             std::function<void(const std::string& line)> log);

// A frame post came over the scheme: when the extension was installed but no web process has
// reported it running, it could not load, and one log line says so.
void noteSchemeFramePost();

// Listens to a view's page for ring requests, ready slots and posts; the ring goes with the view.
void watch(WebKitWebView* view);

} // namespace tazu::FrameRingHost
