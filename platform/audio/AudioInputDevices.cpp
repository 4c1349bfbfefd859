/*
 * Asks the sound server for its sources in one query and gathers the rows in a Listing that lives
 * on the stack of list(). The request is queued by send, and the closing row sets done, which ends
 * the wait. A query that fails gives an empty list, not a partial one.
 */
#include "platform/audio/AudioInputDevices.hpp"

#include "platform/audio/Pulse.hpp"
#include "platform/audio/PulseQuery.hpp"

namespace tazu::AudioInputDevices {
namespace {

struct Listing {
    std::vector<AudioInputDevice> devices;
    bool done = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* data)
{
    auto* listing = static_cast<Listing*>(data);
    // eol is positive after the last row and negative on an error; both finish the listing, and
    // info must not be read then.
    if (eol != 0 || info == nullptr) {
        listing->done = true;
        return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) {
        return;
    }
    listing->devices.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

} // namespace

std::vector<AudioInputDevice> list(std::chrono::milliseconds limit)
{
    Listing listing;
    auto send = [&](pa_context* context) {
        pa_operation* operation = pulse().pa_context_get_source_info_list(context, onSource, &listing);
        if (operation == nullptr) {
            return false;
        }
        pulse().pa_operation_unref(operation);
        return true;
    };
    return PulseQuery::ask(limit, send, [&] { return listing.done; }) ? listing.devices
                                                                      : std::vector<AudioInputDevice>{};
}

} // namespace tazu::AudioInputDevices
