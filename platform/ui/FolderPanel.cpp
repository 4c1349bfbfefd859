#include "platform/ui/FolderPanel.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace tazu::FolderPanel {

void choose(const std::string& title, const std::filesystem::path& initialFolder, const std::string& acceptLabel,
            std::function<void(std::optional<std::filesystem::path>)> done)
{
    GtkWindow* parent = nullptr;
    if (GApplication* app = g_application_get_default(); app != nullptr && GTK_IS_APPLICATION(app)) {
        parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, acceptLabel.c_str(), "Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    GFile* initial = g_file_new_for_path(initialFolder.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), initial, nullptr);
    g_object_unref(initial);
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    auto boxed = std::make_unique<Done>(std::move(done));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
            auto* then = static_cast<Done*>(data);
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (GFile* folder = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                    if (char* path = g_file_get_path(folder)) {
                        chosen = std::filesystem::path(path);
                        g_free(path);
                    }
                    g_object_unref(folder);
                }
            }
            auto action = std::move(*then);
            g_object_unref(dialog); // the reference taken below
            if (action) {
                action(chosen);
            }
        }),
        boxed.release(), [](gpointer data, GClosure*) { std::unique_ptr<Done>(static_cast<Done*>(data)); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser)); // kept alive until its response
}

} // namespace tazu::FolderPanel
