#pragma once
// A top-level GTK window of the application. GTK cannot place a window at coordinates, so a window
// keeps only its size (stored under its name in the user defaults when it closes) and is put on a
// screen only by going full screen there. Main thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/defaults/UserDefaults.hpp"
#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace tazu {

class Window : public std::enable_shared_from_this<Window> {
public:
    struct Options {
        std::string title;
        int width = 800;
        int height = 600;
        int minWidth = 0;
        int minHeight = 0;
        bool resizable = true;
        // The stored size's name; the size is read from and written to the defaults under it.
        std::optional<std::string> sizeName;
        std::shared_ptr<UserDefaults> defaults;
        // Hidden instead of destroyed when closed (it can be shown again).
        bool keepWhenClosed = false;
        // Shows the application's menu bar at the top of the window.
        bool showMenuBar = false;
    };

    struct Passkey {};
    Window(Passkey, Options options);
    static std::shared_ptr<Window> make(Options options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void setContent(GtkWidget* content);
    GtkWidget* content() const;
    void setTitle(const std::string& title);
    std::string title() const;
    // Front: shown, raised and focused. Not front: shown without being raised.
    void present(bool front);
    void fullscreenOn(std::size_t screenIndex);
    void toggleFullscreen();
    bool isFullscreen() const;
    bool isVisible() const;
    // The application's active window: the one with the focus, else the one focused last.
    bool isActive() const;
    // Shown, mapped and not minimised: GTK tells no more about what covers a window.
    bool isShownToUser() const;
    void minimize();
    // Closes as the user would; onClose runs once.
    void close();

    // The index of the screen the window is on; nothing when it is on no screen (not shown yet) or
    // its screen is not in the list.
    std::optional<std::size_t> screenIndex() const;
    // The window is shown on some screen, listed or not.
    bool isOnAScreen() const;
    // False once GTK has destroyed the window (it is being torn down): it then reads as hidden, on
    // no screen, with no size, and nothing asks GTK about it any more.
    bool isAlive() const { return alive_; }
    int width() const;
    int height() const;
    // A number unique to this window in this process (never 0).
    int number() const { return number_; }

    std::function<void()> onClose;
    // Runs whenever the window enters or leaves full screen.
    std::function<void()> onFullscreenChange;

    GtkWindow* gtkWindow() const { return window_; }

    // Windows of the application that are currently shown.
    static std::size_t visibleCount();

private:
    static int onCloseRequest(GtkWindow* window, void* self);
    static void onDestroy(GtkWidget* widget, void* self);
    static void onFullscreenNotify(GtkWindow* window, void* property, void* self);
    void storeSize();
    // The size the window asked for, used while it has no size of its own (not shown yet, hidden).
    std::pair<int, int> defaultSize() const;

    Options options_;
    GtkWindow* window_ = nullptr;
    int number_ = 0;
    bool closed_ = false;
    bool alive_ = true;
};

} // namespace tazu
