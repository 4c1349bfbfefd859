/*
 * Shows message boxes and file choosers as modal dialogs and hands the outcome to a callback. A
 * factory builds the widget, passes it to attach(), stores the callback and then presents the
 * window. attach() makes the Dialog own itself, so the caller may drop the returned pointer.
 * Clicks, choose() and finishPanel() come together in finish(), which collects the answer,
 * destroys the widget and calls back last. A mark on the host window tells sheetHostFor() that a
 * sheet is already open there.
 */
#include "platform/ui/Dialog.hpp"

#include <gtk/gtk.h>

// The GtkDialog family is current in GTK 4.8, Debian 12's version; later versions deprecate it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tazu {
namespace {

constexpr const char* sheetMark = "tazu-sheet";

std::vector<std::filesystem::path> chosenFiles(GtkFileChooser* chooser)
{
    std::vector<std::filesystem::path> out;
    GListModel* files = gtk_file_chooser_get_files(chooser);
    for (guint i = 0; files != nullptr && i < g_list_model_get_n_items(files); ++i) {
        auto* file = G_FILE(g_list_model_get_item(files, i));
        // A file without a local path yields null and is skipped, so an accepted choice can return
        // fewer paths than were selected, even none.
        if (char* path = g_file_get_path(file)) {
            out.emplace_back(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    if (files != nullptr) {
        g_object_unref(files);
    }
    return out;
}

} // namespace

// Null means that no sheet can be shown on this window; attach() accepts a null host and then
// leaves the dialog without a parent. Undecorated, fullscreen, hidden and already marked windows
// are refused.
GtkWindow* sheetHostFor(GtkWidget* widget)
{
    if (widget == nullptr) {
        return nullptr;
    }
    GtkRoot* root = gtk_widget_get_root(widget);
    if (root == nullptr || !GTK_IS_WINDOW(root)) {
        return nullptr;
    }
    GtkWindow* window = GTK_WINDOW(root);
    bool titled = gtk_window_get_decorated(window) && !gtk_window_is_fullscreen(window);
    bool busy = g_object_get_data(G_OBJECT(window), sheetMark) != nullptr;
    return titled && !busy && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr;
}

std::shared_ptr<Dialog> Dialog::attach(GtkWidget* dialog, GtkWindow* host)
{
    auto self = std::make_shared<Dialog>(Passkey{});
    // An own reference keeps the pointer valid if GTK destroys the window first, as it can with
    // its parent.
    self->dialog_ = GTK_WIDGET(g_object_ref(dialog));
    self->host_ = host;
    // Forms a cycle: the object stays alive until finish() moves this reference out.
    self->self_ = self;
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (host != nullptr) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), host);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        // The mark's value is the Dialog itself, so finish() clears its own mark and leaves that
        // of a later dialog on the same host.
        g_object_set_data(G_OBJECT(host), sheetMark, self.get());
        g_object_ref(host);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(&Dialog::onResponse), self.get());
    return self;
}

std::shared_ptr<Dialog> Dialog::message(GtkWindow* host, Message message, std::function<void(Answer)> done)
{
    GtkWidget* dialog =
        gtk_message_dialog_new(host, GTK_DIALOG_MODAL, message.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", message.text.c_str());
    if (!message.secondary.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.secondary.c_str());
    }
    if (message.buttons.empty()) {
        message.buttons.push_back("OK");
    }
    for (std::size_t i = 0; i < message.buttons.size(); ++i) {
        // The index is the response id: with "Delete" and "Cancel", the second button answers 1.
        // Closing the window gives a negative GTK response, which finish() reports as -1.
        gtk_dialog_add_button(GTK_DIALOG(dialog), message.buttons[i].c_str(), static_cast<int>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    auto self = attach(dialog, host);
    if (message.entryText) {
        GtkWidget* entry = gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(entry), message.entryText->c_str());
        gtk_widget_set_size_request(entry, 320, 24);
        // Enter in the entry triggers the default response, button 0.
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_append(GTK_BOX(area), entry);
        self->entry_ = entry;
        gtk_widget_grab_focus(entry);
    }
    self->onMessage_ = std::move(done);
    gtk_window_present(GTK_WINDOW(dialog));
    return self;
}

std::shared_ptr<Dialog> Dialog::openFiles(GtkWindow* host, OpenFiles options, std::function<void(FileAnswer)> done)
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        options.title.c_str(), host,
        options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel",
        GTK_RESPONSE_CANCEL, options.acceptLabel.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    if (options.folders) {
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    }
    if (options.folder) {
        GFile* folder = g_file_new_for_path(options.folder->c_str());
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
        g_object_unref(folder);
    }
    auto self = attach(dialog, host);
    self->filePanel_ = true;
    self->onFiles_ = std::move(done);
    gtk_window_present(GTK_WINDOW(dialog));
    return self;
}

std::shared_ptr<Dialog> Dialog::saveFile(GtkWindow* host, SaveFile options, std::function<void(FileAnswer)> done)
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), host, GTK_FILE_CHOOSER_ACTION_SAVE, "Cancel",
                                                    GTK_RESPONSE_CANCEL, "Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    GFile* folder = g_file_new_for_path(options.folder.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder, nullptr);
    g_object_unref(folder);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.name.c_str());
    auto self = attach(dialog, host);
    self->filePanel_ = true;
    self->onFiles_ = std::move(done);
    gtk_window_present(GTK_WINDOW(dialog));
    return self;
}

Dialog::~Dialog()
{
    if (dialog_ != nullptr) {
        // Disconnected first, so destroying the window cannot call into an object being destroyed.
        // After finish() dialog_ is null and just the host reference is left.
        g_signal_handlers_disconnect_by_data(dialog_, this);
        gtk_window_destroy(GTK_WINDOW(dialog_));
        g_object_unref(dialog_);
    }
    if (host_ != nullptr) {
        g_object_unref(host_);
    }
}

void Dialog::onResponse(GtkWidget*, int response, void* data)
{
    static_cast<Dialog*>(data)->finish(response);
}

// Emits the response at once, so the callback has run by the time this returns; after an answer it
// does nothing.
void Dialog::choose(int button)
{
    if (dialog_ != nullptr) {
        gtk_dialog_response(GTK_DIALOG(dialog_), button);
    }
}

void Dialog::finishPanel(bool accept)
{
    if (dialog_ != nullptr) {
        gtk_dialog_response(GTK_DIALOG(dialog_), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    }
}

void Dialog::finish(int response)
{
    if (dialog_ == nullptr) {
        return;
    }
    // Breaks the cycle but keeps the object alive to the end of this function, even if the
    // callback drops the last outside pointer.
    auto keep = std::move(self_);
    Answer answer;
    FileAnswer files;
    if (filePanel_) {
        files.accepted = response == GTK_RESPONSE_ACCEPT;
        if (files.accepted) {
            files.files = chosenFiles(GTK_FILE_CHOOSER(dialog_));
        }
    } else {
        answer.button = response >= 0 ? response : -1;
        if (entry_ != nullptr) {
            answer.text = gtk_editable_get_text(GTK_EDITABLE(entry_));
        }
    }
    if (host_ != nullptr && g_object_get_data(G_OBJECT(host_), sheetMark) == this) {
        g_object_set_data(G_OBJECT(host_), sheetMark, nullptr);
    }
    g_signal_handlers_disconnect_by_data(dialog_, this);
    gtk_window_destroy(GTK_WINDOW(dialog_));
    g_object_unref(dialog_);
    // Cleared before the callback, so a choose() from inside it is ignored; this dialog's mark on
    // the host is gone too, so the callback can open another sheet there.
    dialog_ = nullptr;
    entry_ = nullptr;
    if (filePanel_ && onFiles_) {
        auto done = std::move(onFiles_);
        done(std::move(files));
    } else if (!filePanel_ && onMessage_) {
        auto done = std::move(onMessage_);
        done(std::move(answer));
    }
}

} // namespace tazu
