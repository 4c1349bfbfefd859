#pragma once
// The GTK application: runs the main loop, calls the launch work once it has started and the quit
// work once as it ends, whatever ends it (the last window closing, quit(), SIGTERM or SIGINT).
#include <functional>
#include <string>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkApplication GtkApplication;

namespace tazu {

class Application {
public:
    explicit Application(const std::string& applicationId);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs until the application quits; returns the exit status. The command line is not given to
    // GTK: the settings read it ("-key value").
    int run(std::function<void()> didFinishLaunching, std::function<void()> willTerminate);

    // Leaves the main loop; the quit work runs unless `skipQuitWork` (the fatal path).
    void quit(int exitStatus = 0, bool skipQuitWork = false);

    // The run has failed: whatever ends it from now on (an alert's answer, SIGTERM, SIGINT) ends it
    // with this status and without the quit work.
    void markFailed(int exitStatus);

    // Keeps the application running without a window of its own (an alert on the way out); every
    // hold is paired with one release.
    void hold();
    void release();

private:
    GtkApplication* app_ = nullptr;
    std::function<void()> didFinishLaunching_;
    std::function<void()> willTerminate_;
    int exitStatus_ = 0;
    bool skipQuitWork_ = false;
    bool launched_ = false;
};

// Whether a person can see this program's windows: a Wayland session, or an X display that a window
// manager runs. A bare X server (the virtual display of a machine without a desktop) has none.
bool desktopIsVisible();

namespace Alert {
// A message box with one button; `done` runs when it is dismissed.
void show(const std::string& title, const std::string& message, std::function<void()> done);
} // namespace Alert

} // namespace tazu
