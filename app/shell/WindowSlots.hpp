#pragma once
// The shell's windows by name. A slot holds one window, the web view in it and the host that puts
// the view in the window; it is empty while that window is not open. Main thread only.
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/ui/Window.hpp"
#include "platform/webview/WebView.hpp"
#include "platform/webview/WebViewHost.hpp"

namespace tazu {

struct WindowSlot {
    std::shared_ptr<Window> window;
    std::shared_ptr<WebView> view;
    std::shared_ptr<WebViewHost> host;

    bool isOpen() const { return window && view; }
    void clear();
};

// The names of the slots, as the test endpoints and the state report name the windows.
namespace WindowName {
inline constexpr std::string_view engine = "engine";
inline constexpr std::string_view output = "output";
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view exportPanel = "export";
inline constexpr std::string_view greeting = "greeting";
inline constexpr std::string_view remote = "remote"; // the pairing window, once it lands
} // namespace WindowName

class WindowSlots {
public:
    // The slot of that name; nothing for a name that is not one of WindowName's.
    WindowSlot* find(std::string_view name);
    const WindowSlot* find(std::string_view name) const;
    // The slot of one of WindowName's names (any other name is a programming error and throws).
    WindowSlot& operator[](std::string_view name);
    const WindowSlot& operator[](std::string_view name) const;
    // The windows of every slot that holds one.
    std::vector<std::shared_ptr<Window>> windows() const;

private:
    struct Named {
        std::string_view name;
        WindowSlot slot;
    };
    std::array<Named, 6> slots_{{{WindowName::engine, {}},
                                 {WindowName::output, {}},
                                 {WindowName::settings, {}},
                                 {WindowName::exportPanel, {}},
                                 {WindowName::greeting, {}},
                                 {WindowName::remote, {}}}};
};

} // namespace tazu
