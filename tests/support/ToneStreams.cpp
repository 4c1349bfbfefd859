// One program that plays several sine tones, each on its own stream of one sound-server connection
// (as a browser plays two tabs): the tones given plainly start at once, those given with a leading
// "+" one by one on each SIGUSR1. SIGTERM or SIGINT ends it. The server is the environment's
// (PULSE_SERVER).
//
//   tazu-tone-streams HZ [HZ...] [+HZ...]
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

namespace {

constexpr std::uint32_t rate = 48000;

// The write callback keeps a pointer to its Tone, so a Tone must stay at the same address while
// its stream lives.
struct Tone {
    double hz = 0;
    // Counts on across callbacks, which keeps the sine continuous from one block to the next.
    std::uint64_t frame = 0;
    pa_stream* stream = nullptr;
};

// Runs on the mainloop's thread whenever the server wants more data. A request for 3840 bytes is
// 960 floats, or 480 stereo frames: 10 ms at this rate.
void onWritable(pa_stream* stream, size_t bytes, void* data)
{
    auto* tone = static_cast<Tone*>(data);
    std::vector<float> samples(bytes / sizeof(float));
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2, ++tone->frame) {
        auto value = static_cast<float>(0.3 * std::sin(2 * M_PI * tone->hz * static_cast<double>(tone->frame) / rate));
        samples[i] = value;
        samples[i + 1] = value;
    }
    // With no free callback given, the library copies the samples, so the vector may go away on
    // return.
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void onContextState(pa_context*, void* data)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
}

// Call with the mainloop lock held and the context ready. True means only that connecting has
// begun; the sound follows through onWritable.
bool play(pa_context* context, Tone& tone)
{
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 2};
    auto name = std::to_string(static_cast<int>(tone.hz)) + " Hz";
    tone.stream = pa_stream_new(context, name.c_str(), &format, nullptr);
    if (tone.stream == nullptr) {
        return false;
    }
    pa_stream_set_write_callback(tone.stream, onWritable, &tone);
    return pa_stream_connect_playback(tone.stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A deque because push_back leaves existing elements where they are, and the streams hold
    // pointers to them.
    std::deque<Tone> now;
    std::deque<Tone> later;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool deferred = !arg.empty() && arg[0] == '+';
        Tone tone;
        tone.hz = std::atof(arg.c_str() + (deferred ? 1 : 0));
        (deferred ? later : now).push_back(tone);
    }

    // The signals are taken by sigwait below, on this thread only.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGUSR1);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    // Blocked before the mainloop thread starts, so that thread inherits the mask; otherwise a
    // signal could reach it and end the program by default action.
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);

    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "tone-streams");
    pa_context_set_state_callback(context, onContextState, loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop) < 0) {
        std::fprintf(stderr, "tone-streams: no sound server\n");
        return 1;
    }
    pa_threaded_mainloop_lock(loop);
    // The wait releases the lock while it sleeps, and onContextState wakes it. The loop ends on
    // failure as well as on ready, hence the check after it.
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_context_get_state(context) != PA_CONTEXT_READY) {
        pa_threaded_mainloop_wait(loop);
    }
    bool ok = pa_context_get_state(context) == PA_CONTEXT_READY;
    for (auto& tone : now) {
        ok = ok && play(context, tone);
    }
    pa_threaded_mainloop_unlock(loop);
    if (!ok) {
        std::fprintf(stderr, "tone-streams: could not play\n");
        return 1;
    }

    int signal = 0;
    // SIGTERM and SIGINT leave the loop. Several SIGUSR1 arriving while one is pending count as
    // one, so a sender has to space them.
    while (sigwait(&waited, &signal) == 0 && signal == SIGUSR1) {
        if (later.empty()) {
            continue;
        }
        pa_threaded_mainloop_lock(loop);
        // The tone moves to its final place before play hands out its address.
        now.push_back(later.front());
        later.pop_front();
        play(context, now.back());
        pa_threaded_mainloop_unlock(loop);
    }

    pa_threaded_mainloop_lock(loop);
    for (auto& tone : now) {
        // Null when the stream could not be created.
        if (tone.stream != nullptr) {
            pa_stream_disconnect(tone.stream);
            pa_stream_unref(tone.stream);
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    // Released before stopping, because the stop waits for the mainloop thread, which needs this
    // lock to finish.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return 0;
}
