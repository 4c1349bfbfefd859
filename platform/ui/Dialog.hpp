#pragma once
// Modal message dialogs and file panels (GtkMessageDialog, GtkFileChooserDialog). A dialog runs as
// a sheet on a window (modal, attached to it) when that window has a title bar and no sheet on it
// yet; otherwise it runs free-standing. Each returns a handle through which it can be ended as if
// the user had answered. Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace tazu {

// The window a widget sits in, when it can take a sheet now.
GtkWindow* sheetHostFor(GtkWidget* widget);

class Dialog {
public:
    struct Message {
        std::string text;
        std::string secondary;
        std::vector<std::string> buttons;     // first is the default; at least one ("OK" when empty)
        std::optional<std::string> entryText; // a text field holding this text (a prompt)
        bool warning = false;
    };
    struct Answer {
        int button = -1;  // index of the chosen button; -1 when closed without one
        std::string text; // the text field's content, when there is one
    };
    struct FileAnswer {
        bool accepted = false;
        std::vector<std::filesystem::path> files;
    };
    struct OpenFiles {
        std::string title = "Open";
        bool multiple = false;
        bool folders = false; // choose folders instead of files
        std::optional<std::filesystem::path> folder;
        std::string acceptLabel = "Open";
    };
    struct SaveFile {
        std::string title = "Save";
        std::filesystem::path folder;
        std::string name;
    };

    static std::shared_ptr<Dialog> message(GtkWindow* host, Message message, std::function<void(Answer)> done);
    static std::shared_ptr<Dialog> openFiles(GtkWindow* host, OpenFiles options, std::function<void(FileAnswer)> done);
    static std::shared_ptr<Dialog> saveFile(GtkWindow* host, SaveFile options, std::function<void(FileAnswer)> done);

    struct Passkey {};
    explicit Dialog(Passkey) {}
    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    bool isSheet() const { return host_ != nullptr; }
    bool isOpen() const { return dialog_ != nullptr; }
    // Ends a message dialog as if that button was chosen; a file panel accepts (true) or cancels.
    void choose(int button);
    void finishPanel(bool accept);

private:
    static std::shared_ptr<Dialog> attach(GtkWidget* dialog, GtkWindow* host);
    static void onResponse(GtkWidget* dialog, int response, void* self);
    void finish(int response);

    GtkWidget* dialog_ = nullptr;
    GtkWindow* host_ = nullptr;
    GtkWidget* entry_ = nullptr;
    bool filePanel_ = false;
    std::function<void(Answer)> onMessage_;
    std::function<void(FileAnswer)> onFiles_;
    std::shared_ptr<Dialog> self_; // kept alive until the dialog ends
};

} // namespace tazu
