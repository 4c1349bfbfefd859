/*
 * Builds a native file dialog from a request, shows it and reports the answer through a callback.
 * show() returns at once, and the answer arrives later in onResponse(). The reference the chooser
 * is created with is left standing by show() and dropped in onResponse(), so a shown chooser lives
 * until it is answered.
 */
#include "platform/ui/FileChooser.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace tazu::FileChooser {
namespace {

GtkFileChooserNative* makeChooser(const Request& request)
{
    const auto action =
        request.pick == Request::Pick::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), request.parent, action,
                                                                request.acceptLabel.c_str(), "Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), request.modal);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    if (request.mayCreateFolders) {
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    }
    if (request.startFolder) {
        GFile* start = g_file_new_for_path(request.startFolder->c_str());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start, nullptr);
        g_object_unref(start);
    }
    if (request.pick == Request::Pick::file) {
        GtkFileFilter* filter = gtk_file_filter_new();
        for (const auto& suffix : request.suffixes) {
            gtk_file_filter_add_suffix(filter, suffix.c_str()); // suffixes match in any case
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        g_object_unref(filter);
    }
    return chooser;
}

// Empty when the chooser has no file, or when the file has no local path, as with some remote
// locations. The GFile and the path string both belong to this function, which releases them after
// copying the path.
std::optional<std::filesystem::path> chosenPath(GtkNativeDialog* dialog)
{
    std::optional<std::filesystem::path> chosen;
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
        if (char* path = g_file_get_path(file)) {
            chosen = std::filesystem::path(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    return chosen;
}

void onResponse(GtkNativeDialog* dialog, int response, gpointer data)
{
    auto* then = static_cast<Done*>(data);
    // Stays empty for every response but accept, so closing the dialog and pressing Cancel look
    // the same to the caller.
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        chosen = chosenPath(dialog);
    }
    // The callback is moved out of its box first, because dropping the chooser can end the signal
    // connection and free the box with it.
    auto action = std::move(*then);
    g_object_unref(dialog); // the reference the chooser was created with
    if (action) {
        action(chosen);
    }
}

} // namespace

void show(const Request& request, Done done)
{
    GtkFileChooserNative* chooser = makeChooser(request);
    auto boxed = std::make_unique<Done>(std::move(done));
    // The connection owns the boxed callback: its destroy function puts the pointer back into a
    // unique_ptr, which deletes it.
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(onResponse), boxed.release(),
        [](gpointer data, GClosure*) { std::unique_ptr<Done>(static_cast<Done*>(data)); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser)); // kept alive until its response
}

} // namespace tazu::FileChooser
