#include "platform/audio/AudioInputDevices.hpp"

#include <memory>

#include <pulse/pulseaudio.h>

namespace tazu::AudioInputDevices {
namespace {

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextUnref {
    void operator()(pa_context* c) const
    {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

struct Listing {
    std::vector<AudioInputDevice> devices;
    bool done = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* data)
{
    auto* listing = static_cast<Listing*>(data);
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
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) {
        return {};
    }
    std::unique_ptr<pa_context, ContextUnref> context(pa_context_new(pa_mainloop_get_api(loop.get()), "TAZU"));
    if (!context || pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return {};
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    Listing listing;
    std::unique_ptr<pa_operation, decltype(&pa_operation_unref)> operation(nullptr, pa_operation_unref);
    while (!listing.done && std::chrono::steady_clock::now() < deadline) {
        auto state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            return {};
        }
        if (state == PA_CONTEXT_READY && !operation) {
            operation.reset(pa_context_get_source_info_list(context.get(), onSource, &listing));
            if (!operation) {
                return {};
            }
        }
        // Wait at most 20 ms per turn so the deadline holds even when the server stays silent.
        pa_mainloop_prepare(loop.get(), 20000);
        pa_mainloop_poll(loop.get());
        pa_mainloop_dispatch(loop.get());
    }
    return listing.done ? listing.devices : std::vector<AudioInputDevice>{};
}

} // namespace tazu::AudioInputDevices
