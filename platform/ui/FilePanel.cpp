/*
 * Fills in a FileChooser request for picking one file, and reads a window's title.
 */
#include "platform/ui/FilePanel.hpp"

#include <gtk/gtk.h>

#include "platform/ui/FileChooser.hpp"

namespace tazu::FilePanel {

void chooseFile(const std::string& message, const std::vector<std::string>& extensions, const Window* host,
                std::function<void(std::optional<std::filesystem::path>)> done)
{
    FileChooser::Request request;
    request.pick = FileChooser::Request::Pick::file;
    request.title = message;
    request.acceptLabel = "Open";
    request.parent = host != nullptr ? host->gtkWindow() : nullptr;
    request.modal = request.parent != nullptr;
    request.suffixes = extensions;
    // A cancel arrives as an empty optional and stops here. The request can be a local variable
    // because show() has finished reading it when it returns.
    FileChooser::show(request, [done = std::move(done)](std::optional<std::filesystem::path> chosen) {
        if (done && chosen) {
            done(chosen);
        }
    });
}

std::string titleOf(const Window& window)
{
    // GTK gives null for a window without a title, which becomes an empty string.
    const char* title = window.gtkWindow() != nullptr ? gtk_window_get_title(window.gtkWindow()) : nullptr;
    return title != nullptr ? title : "";
}

} // namespace tazu::FilePanel
