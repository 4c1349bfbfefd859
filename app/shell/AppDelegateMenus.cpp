// The menu bar and the actions behind it: updates, the plug-in installer, the pairing window and
// its reset, engine reload, mock MIDI, and the window and editing commands, which act on the
// focused window and its page (Ctrl stands for the command key, F11 toggles full screen).

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/PluginInstaller.hpp"
#include "app/shell/RemoteView.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Dialog.hpp"
#include "platform/workspace/Workspace.hpp"

namespace tazu {
namespace {

// Builds the menu bar from a table that pairs titles with action names and shortcuts, and sends
// each chosen name through one dispatcher. The dispatcher first picks the window the command is
// for, then tries the name as an editing command and last compares it with the fixed action names,
// so a name must be spelled alike in the table and in the dispatcher. Pairing has two ways in, the
// menu and a button callback of the remote view, and both end in the same confirmation before
// anything is reset. Callbacks that can run later hold the delegate weakly and do nothing once it
// is gone.
const MenuBar::Item separator{};

// The editing commands of the Edit menu, by action name.
const char* editingCommand(const std::string& action)
{
    // The results are spelled as WebKit spells its editing commands, which is why "select-all"
    // becomes "SelectAll" and not the menu title "Select All".
    if (action == "undo")
        return "Undo";
    if (action == "redo")
        return "Redo";
    if (action == "cut")
        return "Cut";
    if (action == "copy")
        return "Copy";
    if (action == "paste")
        return "Paste";
    if (action == "select-all")
        return "SelectAll";
    // Null tells performMenuAction that this is no editing command, so it goes on to the other
    // names.
    return nullptr;
}

} // namespace

std::vector<MenuBar::Menu> AppDelegate::menuTable(bool midiMock)
{
    // The bytes E2 80 A6 are the UTF-8 form of the ellipsis. They stand at the end of a title
    // because a hex escape would read on into a following letter such as "a".
    std::vector<MenuBar::Menu> menus{
        {"TAZU",
         {{"About TAZU", "about", {}},
          {"Check for Updates\xE2\x80\xA6", "check-updates", {}},
          separator,
          {"Settings\xE2\x80\xA6", "settings", {"<Control>comma"}},
          separator,
          {"Install TAZU Link Plugin\xE2\x80\xA6", "install-plugin", {}},
          {"AI assistants (MCP)\xE2\x80\xA6", "mcp", {}},
          separator,
          {"Hide TAZU", "hide", {"<Control>h"}},
          {"Quit TAZU", "quit", {"<Control>q"}}}},
        {"File",
         {{"Export\xE2\x80\xA6", "export", {"<Control>e"}},
          {"Choose Export Folder\xE2\x80\xA6", "choose-export-folder", {}},
          {"Show Exports in Finder", "reveal-exports", {"<Control><Shift>e"}},
          {"Show Log", "show-log", {}},
          separator,
          {"Close Window", "close-window", {"<Control>w"}}}},
        {"Edit",
         {{"Undo", "undo", {"<Control>z"}},
          {"Redo", "redo", {"<Control><Shift>z"}},
          separator,
          {"Cut", "cut", {"<Control>x"}},
          {"Copy", "copy", {"<Control>c"}},
          {"Paste", "paste", {"<Control>v"}},
          {"Select All", "select-all", {"<Control>a"}}}},
        {"View",
         {{"Open Output Window", "open-output", {"<Control><Shift>o"}},
          {"Show Remote (QR)", "show-remote", {"<Control><Shift>r"}},
          {"Reset Remote Pairing\xE2\x80\xA6", "reset-pairing", {}},
          separator,
          {"Reload Engine", "reload-engine", {"<Control>r"}},
          {"Enter Full Screen", "fullscreen", {"F11"}}}},
    };
    // Pushed before Window so that Window stays the last menu with or without Debug.
    if (midiMock) {
        menus.push_back({"Debug", {{"Send Mock MIDI Sequence", "mock-midi", {}}}});
    }
    menus.push_back({"Window", {{"Minimize", "minimize", {"<Control>m"}}}});
    return menus;
}

void AppDelegate::buildMenu()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // A missing config counts as no mock MIDI. The flag is read once here, so a later change shows
    // only after the menu is built again.
    MenuBar::install(menuTable(config && config->midiMock), [weak](const std::string& action) {
        if (auto self = weak.lock()) {
            self->performMenuAction(action);
        }
    });
}

void AppDelegate::performMenuAction(const std::string& action)
{
    // The window the command is for: the focused one of ours, else the engine window.
    WindowSlot* target = &windows[WindowName::engine];
    // With none of these windows active, the engine slot chosen above stays the target. Slots
    // without a window are skipped.
    for (auto name : {WindowName::engine, WindowName::output, WindowName::settings, WindowName::exportPanel,
                      WindowName::greeting, WindowName::remote}) {
        if (auto& slot = windows[name]; slot.window && slot.window->isActive()) {
            target = &slot;
        }
    }
    // Returns even when the target has no page, so an editing name is never compared with the
    // actions below.
    if (const char* command = editingCommand(action)) {
        if (target->view) {
            target->view->executeEditingCommand(command);
        }
        return;
    }
    if (action == "about")
        return openAboutMenu();
    if (action == "check-updates")
        return checkForUpdates();
    if (action == "settings")
        return openSettingsMenu();
    if (action == "install-plugin")
        return installPlugin();
    if (action == "mcp")
        return openMcpSettings();
    if (action == "hide")
        return hideApplication();
    if (action == "quit")
        return application_.quit();
    if (action == "export")
        return openExportMenu();
    if (action == "choose-export-folder")
        return chooseExportFolder();
    if (action == "reveal-exports")
        return revealExports();
    if (action == "show-log")
        return showLog();
    if (action == "open-output")
        return openOutput();
    if (action == "show-remote")
        return showRemote();
    if (action == "reset-pairing")
        return confirmResetRemotePairing();
    if (action == "reload-engine")
        return reloadEngine();
    if (action == "mock-midi")
        return mockMidi();
    // These three share the target found above. A slot without a window makes them do nothing, and
    // an unknown action name also falls through here without effect.
    if (action == "close-window" || action == "minimize" || action == "fullscreen") {
        if (auto window = target->window) {
            if (action == "close-window") {
                window->close();
            } else if (action == "minimize") {
                window->minimize();
            } else {
                window->toggleFullscreen();
            }
        }
    }
}

void AppDelegate::checkForUpdates()
{
    // The menu item is there whether or not an updater is; without one the command does nothing.
    if (services->updater) {
        services->updater->checkForUpdates();
    }
}

void AppDelegate::reloadEngine()
{
    if (const auto& view = windows[WindowName::engine].view) {
        view->reload();
    }
}

void AppDelegate::mockMidi()
{
    if (services->midi) {
        services->midi->playMockSequence();
    }
}

void AppDelegate::hideApplication()
{
    // Hiding means minimizing each visible window. Windows that are already hidden are left as
    // they are.
    for (const auto& window : windows.windows()) {
        if (window->isVisible()) {
            window->minimize();
        }
    }
}

void AppDelegate::installPlugin()
{
    const auto root = config->pluginInstallRoot;
    auto result = PluginInstaller::install(
        root, Bundle::main().pluginsDir(),
        [](const std::filesystem::path& path, std::string* error) { return Workspace::moveToTrash(path, error); });
    // One result feeds both the log line and the dialog, so the two report the same outcome.
    AppLog::log(PluginInstaller::logLine(root, result));
    // With debug hooks on, the log line is the only report and no dialog waits for a click.
    if (debugHooks) {
        return;
    }
    Dialog::Message alert;
    alert.text = PluginInstaller::alertTitle(result);
    alert.secondary = PluginInstaller::alertText(result);
    Dialog::message(nullptr, std::move(alert), [](Dialog::Answer) {});
}

void AppDelegate::confirmResetRemotePairing()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    Dialog::Message message;
    message.text = "Reset Remote pairing?";
    message.secondary = "TAZU makes a new pairing code. Every phone paired with this Mac is disconnected and must "
                        "scan the new QR code in the Remote window. Use this if a phone was lost or shared.";
    // The order matters: the callback below takes index 0 as consent, so "Reset Pairing" must stay
    // first and "Cancel" second.
    message.buttons = {"Reset Pairing", "Cancel"};
    message.warning = true;
    Dialog::message(nullptr, std::move(message), [weak](Dialog::Answer answer) {
        if (auto self = weak.lock(); self && answer.button == 0) {
            self->resetRemotePairing();
        }
    });
}

void AppDelegate::showRemote()
{
    auto& slot = windows[WindowName::remote];
    // The view, the window and the status observer are made on the first call only. Later calls
    // present the same window, so observers do not pile up.
    if (!slot.window) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        remoteView = std::make_unique<RemoteView>([weak] {
            if (auto self = weak.lock()) {
                self->confirmResetRemotePairing();
            }
        });
        Window::Options options;
        options.title = "TAZU Remote";
        options.width = -1;
        options.height = -1;
        options.resizable = false;
        // Keeps the window after it is closed, which lets the next call find the slot filled and
        // skip this block.
        options.keepWhenClosed = true;
        slot.window = Window::make(options);
        slot.window->setContent(remoteView->widget());
        status.observe([weak](const ServiceStatus& current) {
            if (auto self = weak.lock(); self && self->remoteView) {
                self->remoteView->show(current);
            }
        });
        // Gives the new view the status as it stands, so it is filled before any later publish.
        remoteView->show(status);
    }
    // Runs on every call, also for a window made earlier, so the addresses and counts are read
    // afresh before the window is presented.
    refreshRelayStatus();
    slot.window->present(!offFront);
}

} // namespace tazu
