#pragma once
// What the native interface puts in front of the user, for a test harness: context menus, panels,
// dialogs, full-screen changes and synthetic drops are recorded as events, and everything known to
// be open can be closed at once. Switched on at launch only with "debugHooks". Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class UIProbe {
public:
    // Closes a panel or dialog; the Boolean is the reporter's "accept" (true) or "cancel" (false).
    using Dismiss = std::function<void(bool ok)>;

    static UIProbe& shared();

    void enable() { enabled_ = true; }
    bool isEnabled() const { return enabled_; }

    // Appends {fields…, "kind", "t"} and logs "ui: <kind> <fields>". Dropped while disabled.
    void record(const std::string& kind, Json fields = Json::object());
    // A panel or dialog now shown; the id is handed out whether or not the probe is enabled. The
    // reporter calls ended(id) when the item ends, by any road, before it hands the result on.
    std::int64_t presented(const std::string& kind, Json fields, Dismiss dismiss);
    void ended(std::int64_t id);

    // A context menu now showing (recorded as "menu" with its item count) and its end.
    std::int64_t menuShown(int items, Dismiss cancel);
    void menuEnded(std::int64_t id);

    // {"events", "open"}: open lists pending kinds oldest first, then "menu" per showing menu.
    Json drain(bool clear);
    // Cancels the menus (last first), then dismisses every pending item (last first); records
    // "dismissed" when anything was closed. Returns the kinds in that order.
    std::vector<std::string> dismissAll(bool ok);

    // Seconds of system uptime, rounded to the millisecond.
    static double uptimeSeconds();

private:
    struct Pending {
        std::int64_t id;
        std::string kind;
        Dismiss dismiss;
    };
    bool enabled_ = false;
    Json events_ = Json::array();
    std::vector<Pending> pending_;
    std::vector<Pending> menus_;
    std::int64_t nextId_ = 1;
};

} // namespace tazu
