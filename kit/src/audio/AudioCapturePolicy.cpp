/*
 * Holds the rules for choosing a capture backend by OS version and for preparing the list of apps
 * to show. The list is filtered, reduced to one row per pid and then sorted, with compareNames
 * ordering rows of equal activity. Nothing is stored between calls.
 */
#include "tazu/kit/audio/AudioCapturePolicy.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <glib.h>

#include "tazu/kit/text/UTF8.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu::AudioCapturePolicy {
namespace {

// Lets unique_ptr release GLib strings with g_free, the counterpart of GLib's allocator.
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

std::unique_ptr<gchar, GFree> caseFolded(const std::string& name)
{
    // GLib's text functions expect valid UTF-8; names come from other programs.
    auto valid = UTF8::repaired(name);
    return std::unique_ptr<gchar, GFree>(g_utf8_casefold(valid.c_str(), static_cast<gssize>(valid.size())));
}

} // namespace

// 14.2 and later, including 15.0, use the process tap; 13.x, 14.0 and 14.1 use the fallback;
// anything below 13 has no backend.
AudioCaptureBackend selectBackend(OSVersion version)
{
    if (version.major >= 15 || (version.major == 14 && version.minor >= 2)) {
        return AudioCaptureBackend::coreAudioProcessTap;
    }
    if (version.major == 14 || version.major == 13) {
        return AudioCaptureBackend::screenCaptureKitFallback;
    }
    return AudioCaptureBackend::unavailable;
}

// Negative, zero or positive, like strcmp. The order follows the current locale, and names that
// differ only in case compare as equal.
int compareNames(const std::string& a, const std::string& b)
{
    auto foldedA = caseFolded(a);
    auto foldedB = caseFolded(b);
    return g_utf8_collate(foldedA.get(), foldedB.get());
}

std::vector<AudioProcessEntry> curateAppList(const std::vector<AudioProcessEntry>& rows, std::int32_t selfPid)
{
    std::vector<AudioProcessEntry> kept;
    std::unordered_map<std::int32_t, std::size_t> indexByPid;
    for (const auto& row : rows) {
        if (row.pid <= 0 || row.pid == selfPid || Whitespace::trimmed(row.name).empty()) {
            continue;
        }
        // kept.size() is the position the row takes if it is pushed next. These indices hold only
        // while kept is unsorted, so sorting has to wait until the loop ends.
        auto [it, fresh] = indexByPid.try_emplace(row.pid, kept.size());
        if (fresh) {
            kept.push_back(row);
        } else if (!kept[it->second].isAudioActive && row.isAudioActive) {
            // An active row replaces an idle one with the same pid, in place; between two rows of
            // equal activity the first stays.
            kept[it->second] = row;
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const AudioProcessEntry& a, const AudioProcessEntry& b) {
        if (a.isAudioActive != b.isAudioActive) {
            return a.isAudioActive;
        }
        if (int order = compareNames(a.name, b.name); order != 0) {
            return order < 0;
        }
        // Pids are unique by now, so this settles equal names and makes the result independent of
        // the input order.
        return a.pid < b.pid;
    });
    return kept;
}

} // namespace tazu::AudioCapturePolicy
