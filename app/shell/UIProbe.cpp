/*
 * Collects events and tracks what is open in two lists, one for panels and dialogs and one for
 * menus, with ids from one shared counter. Reporters add an entry when an item appears and remove
 * it by id when it ends; drain reports the state and dismissAll closes it. Events pile up until a
 * drain that clears them.
 */
#include "app/shell/UIProbe.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "app/AppLog.hpp"

namespace tazu {

UIProbe& UIProbe::shared()
{
    static UIProbe probe; // main thread only, lives for the process
    return probe;
}

double UIProbe::uptimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    // Rounded by way of whole milliseconds: 12.34567 becomes 12346 and then 12.346.
    return std::round(seconds * 1000.0) / 1000.0;
}

void UIProbe::record(const std::string& kind, Json fields)
{
    if (!enabled_) {
        return;
    }
    // Keys can be added to an object only, so other JSON is replaced by an empty one. The log line
    // is built before "kind" and "t" go in and so shows just the caller's fields.
    if (!fields.is_object()) {
        fields = Json::object();
    }
    auto line = "ui: " + kind + " " + (fields.empty() ? std::string() : JSON::write(fields));
    fields["kind"] = kind;
    fields["t"] = uptimeSeconds();
    events_.push_back(std::move(fields));
    AppLog::log(line);
}

std::int64_t UIProbe::presented(const std::string& kind, Json fields, Dismiss dismiss)
{
    auto id = nextId_++;
    if (enabled_) {
        pending_.push_back({id, kind, std::move(dismiss)});
        record(kind, std::move(fields));
    }
    return id;
}

void UIProbe::ended(std::int64_t id)
{
    // An id that is not in the list removes nothing, so ending an item twice, or one shown while
    // the probe was disabled, is harmless.
    std::erase_if(pending_, [id](const Pending& entry) { return entry.id == id; });
}

std::int64_t UIProbe::menuShown(int items, Dismiss cancel)
{
    auto id = nextId_++;
    if (enabled_) {
        menus_.push_back({id, "menu", std::move(cancel)});
        record("menu", Json{{"items", items}});
    }
    return id;
}

void UIProbe::menuEnded(std::int64_t id)
{
    std::erase_if(menus_, [id](const Pending& entry) { return entry.id == id; });
}

Json UIProbe::drain(bool clear)
{
    Json open = Json::array();
    for (const auto& entry : pending_) {
        open.push_back(entry.kind);
    }
    for (std::size_t i = 0; i < menus_.size(); ++i) {
        open.push_back("menu");
    }
    Json out{{"events", events_}, {"open", open}};
    if (clear) {
        events_ = Json::array();
    }
    return out;
}

std::vector<std::string> UIProbe::dismissAll(bool ok)
{
    std::vector<std::string> closed;
    // Copies: a dismiss may end its item (and edit the lists) while we walk them.
    auto menus = menus_;
    for (auto it = menus.rbegin(); it != menus.rend(); ++it) {
        if (it->dismiss) {
            // Menus are always cancelled, whatever ok says.
            it->dismiss(false);
        }
        closed.push_back("menu");
    }
    // The list is emptied before the callbacks run, so an item presented by one of them lands in
    // the fresh list and stays open.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (it->dismiss) {
            it->dismiss(ok);
        }
        closed.push_back(it->kind);
    }
    if (!closed.empty()) {
        record("dismissed", Json{{"what", closed}, {"ok", ok}});
    }
    return closed;
}

} // namespace tazu
