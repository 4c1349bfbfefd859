#pragma once
// GTK on a virtual display of its own, for the tests of widgets: the display starts with the first
// test that asks for it and lasts as long as the test process.
#include <gtk/gtk.h>

#include <cstdlib>

#include "support/ShellProcess.hpp"

namespace tazu::test {

// False when the virtual display or GTK could not start.
inline bool gtkOnTestDisplay()
{
    static const bool ready = [] {
        static VirtualDisplay display;
        if (display.name.empty()) {
            return false;
        }
        ::setenv("DISPLAY", display.name.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        return static_cast<bool>(gtk_init_check());
    }();
    return ready;
}

// Runs GTK's pending work until the condition holds or the time is up.
template <typename F> bool iterateUntil(F&& done, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

} // namespace tazu::test
