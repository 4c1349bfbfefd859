#pragma once
// The application's menu bar: a GMenuModel of top-level menus whose items are application actions
// ("app.<name>") with their keyboard shortcuts. Shown by the windows made with a menu bar; the
// shortcuts work in every window of the application. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

namespace tazu::MenuBar {

struct Item {
    std::string title;               // empty: a separator
    std::string action;              // the action's name, without "app."
    std::vector<std::string> accels; // GTK accelerator texts ("<Control>q", "F11")
};

struct Menu {
    std::string title;
    std::vector<Item> items;
};

// Installs the menus as the application's menu bar; every item's action calls `activate` with
// its name. Replaces a bar installed before.
void install(const std::vector<Menu>& menus, std::function<void(const std::string& action)> activate);

} // namespace tazu::MenuBar
