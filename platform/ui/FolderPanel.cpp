/*
 * Asks for a folder through FileChooser, with the application's active window as parent. The
 * caller's callback is passed on unwrapped, so a cancel reaches it as an empty optional.
 */
#include "platform/ui/FolderPanel.hpp"

#include <gtk/gtk.h>

#include "platform/ui/FileChooser.hpp"

namespace tazu::FolderPanel {

void choose(const std::string& title, const std::filesystem::path& initialFolder, const std::string& acceptLabel,
            std::function<void(std::optional<std::filesystem::path>)> done)
{
    FileChooser::Request request;
    request.pick = FileChooser::Request::Pick::folder;
    request.title = title;
    request.acceptLabel = acceptLabel;
    // Without a GTK application or an active window the parent stays null.
    if (GApplication* app = g_application_get_default(); app != nullptr && GTK_IS_APPLICATION(app)) {
        request.parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    }
    request.modal = true;
    request.startFolder = initialFolder;
    request.mayCreateFolders = true;
    FileChooser::show(request, std::move(done));
}

} // namespace tazu::FolderPanel
