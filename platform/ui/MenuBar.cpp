/*
 * Builds the application's menu model from plain structs and routes the chosen items to one
 * callback. install() registers an action for each new name and binds its shortcuts; GTK activates
 * the action, and onActivate() passes its name to the callback held in activation(). The callback
 * is looked up at each activation, so actions kept from an earlier install() reach the newest one.
 */
#include "platform/ui/MenuBar.hpp"

#include <memory>

#include <gtk/gtk.h>

namespace tazu::MenuBar {
namespace {

using Activate = std::function<void(const std::string&)>;

Activate& activation()
{
    static Activate activate; // main thread only
    return activate;
}

GtkApplication* application()
{
    GApplication* app = g_application_get_default();
    return app != nullptr && GTK_IS_APPLICATION(app) ? GTK_APPLICATION(app) : nullptr;
}

void onActivate(GSimpleAction* action, GVariant*, gpointer)
{
    std::string name = g_action_get_name(G_ACTION(action));
    // Works on a copy, so a callback that calls install() does not replace the function that is
    // still running.
    if (auto activate = activation()) {
        activate(name);
    }
}

} // namespace

void install(const std::vector<Menu>& menus, std::function<void(const std::string& action)> activate)
{
    GtkApplication* app = application();
    if (app == nullptr) {
        return;
    }
    activation() = std::move(activate);
    GMenu* bar = g_menu_new();
    for (const auto& menu : menus) {
        GMenu* submenu = g_menu_new();
        GMenu* section = g_menu_new();
        for (const auto& item : menu.items) {
            // An empty title closes the current section and starts the next; GTK separates
            // sections with a line. The items Open, empty, Quit give the sections [Open] and
            // [Quit].
            if (item.title.empty()) {
                g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
                continue;
            }
            // An action already registered under this name is kept, so a second install() does not
            // connect a second handler.
            if (g_action_map_lookup_action(G_ACTION_MAP(app), item.action.c_str()) == nullptr) {
                GSimpleAction* action = g_simple_action_new(item.action.c_str(), nullptr);
                g_signal_connect(action, "activate", G_CALLBACK(onActivate), nullptr);
                g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
                g_object_unref(action);
            }
            auto detailed = "app." + item.action;
            g_menu_append(section, item.title.c_str(), detailed.c_str());
            std::vector<const char*> accels;
            for (const auto& accel : item.accels) {
                accels.push_back(accel.c_str());
            }
            // GTK reads the list up to this null. An item without accels passes the null alone,
            // which clears the action's shortcuts.
            accels.push_back(nullptr);
            gtk_application_set_accels_for_action(app, detailed.c_str(), accels.data());
        }
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

} // namespace tazu::MenuBar
