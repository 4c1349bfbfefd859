#include "platform/ui/FilePanel.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace tazu::FilePanel {

void chooseFile(const std::string& message, const std::vector<std::string>& extensions, const Window* host,
                std::function<void(std::optional<std::filesystem::path>)> done)
{
    GtkWindow* parent = host != nullptr ? host->gtkWindow() : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "Open", "Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& extension : extensions) {
        gtk_file_filter_add_suffix(filter, extension.c_str()); // suffixes match in any case
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    g_object_unref(filter);
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    auto boxed = std::make_unique<Done>(std::move(done));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
            auto* then = static_cast<Done*>(data);
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                    if (char* path = g_file_get_path(file)) {
                        chosen = std::filesystem::path(path);
                        g_free(path);
                    }
                    g_object_unref(file);
                }
            }
            auto action = std::move(*then);
            g_object_unref(dialog); // the reference the chooser was created with
            if (action && chosen) {
                action(chosen);
            }
        }),
        boxed.release(), [](gpointer data, GClosure*) { std::unique_ptr<Done>(static_cast<Done*>(data)); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::string titleOf(const Window& window)
{
    const char* title = window.gtkWindow() != nullptr ? gtk_window_get_title(window.gtkWindow()) : nullptr;
    return title != nullptr ? title : "";
}

} // namespace tazu::FilePanel
