/*
 * Records what the machine plays, through PulseAudio's monitor sources: the whole default sink, or
 * one program's streams summed into one. start() sets things up on the caller's thread under the
 * loop's lock and waits against one deadline, while libpulse callbacks on the loop's thread fill
 * in Impl and wake it. In application mode a server event leads to a survey, the survey to
 * reconcile(), which opens the monitor streams, and their data to mix(), which feeds the sink.
 * PulsePrograms::list() reuses the same Census for a single query without a capture.
 */
#include "platform/audio/PulseCapture.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/audio/Pulse.hpp"
#include "platform/audio/PulseQuery.hpp"

namespace tazu {
namespace {

using Clock = std::chrono::steady_clock;

// Frames a program's stream may run ahead of a silent sibling before the sibling is left out of
// the mix until it delivers again (100 ms at 48 kHz).
constexpr std::size_t mixLagLimitFrames = 4800;
// Monitor streams made in a row for one sink input that never ran: one the server keeps refusing is
// given up.
constexpr int monitorAttemptsPerInput = 4;

// The whole text has to be a number from 1 up that fits 32 bits: "1234" gives 1234, while "",
// "12ab", "0", "-5" and "99999999999" give nothing.
std::optional<std::int32_t> processIdOf(const pa_proplist* props)
{
    const char* text = props ? pulse().pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string_view view(text);
    std::int32_t pid = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
    if (ec != std::errc() || end != view.data() + view.size() || pid < 1) {
        return std::nullopt;
    }
    return pid;
}

// An operation the server could not even queue (the context failed) shows as the context's end.
void release(pa_operation* operation)
{
    if (operation != nullptr) {
        pulse().pa_operation_unref(operation);
    }
}

std::string property(const pa_proplist* props, const char* key)
{
    // A missing property becomes an empty string, because a std::string must not be built from a
    // null pointer.
    const char* text = props ? pulse().pa_proplist_gets(props, key) : nullptr;
    return text ? text : "";
}

struct SinkInputRow {
    std::uint32_t index = 0;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::optional<std::int32_t> pid;
    bool corked = false;
};

struct ClientRow {
    std::uint32_t index = 0;
    std::optional<std::int32_t> pid;
    std::string name;
    std::string binary;
};

// The server's clients and sink inputs, gathered by the list callbacks.
struct Census {
    std::vector<ClientRow> clients;
    std::vector<SinkInputRow> sinkInputs;
    bool clientsDone = false;
    bool sinkInputsDone = false;

    bool done() const { return clientsDone && sinkInputsDone; }

    static void onClient(pa_context*, const pa_client_info* info, int eol, void* data)
    {
        auto* census = static_cast<Census*>(data);
        // A list that fails ends with a negative eol and counts as done too, so whoever waits for
        // done() goes on with the rows that came.
        if (eol != 0 || info == nullptr) {
            census->clientsDone = true;
            return;
        }
        // The row belongs to libpulse and lasts only for this callback, so its texts are copied.
        census->clients.push_back({info->index, processIdOf(info->proplist),
                                   property(info->proplist, PA_PROP_APPLICATION_NAME),
                                   property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)});
        if (census->clients.back().name.empty()) {
            census->clients.back().name = info->name ? info->name : "";
        }
    }

    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data)
    {
        auto* census = static_cast<Census*>(data);
        if (eol != 0 || info == nullptr) {
            census->sinkInputsDone = true;
            return;
        }
        census->sinkInputs.push_back(
            {info->index, info->client, info->sink, processIdOf(info->proplist), info->corked != 0});
    }

    // The pid a sink input belongs to: its own property, else its client's.
    std::optional<std::int32_t> pidOf(const SinkInputRow& input) const
    {
        // The stream's own property goes first. An input whose client is unknown, or whose client
        // gives no pid, belongs to no program.
        if (input.pid) {
            return input.pid;
        }
        for (const auto& client : clients) {
            if (client.index == input.client) {
                return client.pid;
            }
        }
        return std::nullopt;
    }
};

pa_buffer_attr recordBufferAttr()
{
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server. Only fragsize is asked for; it counts bytes, and
    // a stereo frame of two 4-byte floats takes 8 of them.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = PulseCapture::fragmentFrames * 8;
    return attr;
}

pa_sample_spec recordFormat()
{
    // Two channels of 4 bytes make the 8-byte frame that the buffer sizes, readAll() and
    // fragmentOf() reckon with; a change here has to reach all of them.
    return {PA_SAMPLE_FLOAT32LE, PulseCapture::sampleRate, 2};
}

// Reads every block the stream holds; `take` gets interleaved stereo frames (holes are skipped).
template <typename F> void readAll(pa_stream* stream, F&& take)
{
    while (pulse().pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        size_t size = 0;
        // A size of zero means that the buffer is empty. Nothing was taken then, so there is
        // nothing to drop.
        if (pulse().pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) {
            return;
        }
        // A null pointer with a size is a hole in the recording. It is still dropped below, since
        // the next peek would otherwise return the same hole and the loop would not end.
        if (bytes != nullptr) {
            take(static_cast<const float*>(bytes), static_cast<std::size_t>(size / 8));
        }
        pulse().pa_stream_drop(stream);
    }
}

void closeStream(pa_stream* stream)
{
    // The callbacks go first: disconnecting changes the stream's state, and the callback's data
    // may point to an object that is about to be freed. Once the loop's thread runs, this is
    // called under its lock or on that thread.
    pulse().pa_stream_set_read_callback(stream, nullptr, nullptr);
    pulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(stream))) {
        pulse().pa_stream_disconnect(stream);
    }
    pulse().pa_stream_unref(stream);
}

} // namespace

// What a capture owns, shared between the loop's thread and the threads that start and close it.
// libpulse holds its address as callback data, so an Impl must stay where it was made; only the
// unique_ptr to it moves.
struct PulseCapture::Impl {
    // Application mode: one monitor stream per sink input of the program, mixed into one.
    struct Monitor {
        Impl* owner = nullptr;
        std::uint32_t sinkInput = 0;
        pa_stream* stream = nullptr;
        std::vector<float> pending; // interleaved stereo frames not yet mixed
        bool live = true;           // the stream is connecting or running
        bool stalled = false;       // left out of the mix until it delivers again

        std::size_t frames() const { return pending.size() / 2; }
    };

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr; // system mode
    Sink sink;
    EndHandler onEnd;
    std::optional<std::int32_t> pid;
    // Atomic because PulseCapture::ended() reads it from the caller's thread without the loop's
    // lock.
    std::atomic<bool> ended{false};
    std::atomic<bool> stopping{false};
    bool running = false; // the loop's thread was started

    // Wakes the starting thread whenever a callback changed something.
    std::mutex wakeLock;
    std::condition_variable wake;

    // Filled by callbacks on the loop's thread, read under the loop's lock.
    std::optional<std::string> defaultSink;
    bool serverInfoDone = false;
    std::optional<std::string> monitorSource;
    bool sinkInfoDone = false;

    // Application mode, on the loop's thread (or under its lock).
    Census census;
    std::map<std::uint32_t, std::string> sinkMonitors; // sink index → its monitor source
    bool sinksDone = false;
    bool surveying = false;
    bool surveyAgain = false;
    bool surveyed = false;                  // the first survey has been reconciled
    bool programHadStreams = false;         // the first survey found a sink input of the pid
    std::set<std::uint32_t> programClients; // clients seen owning one of its sink inputs
    std::map<std::uint32_t, int> attempts;  // monitor streams made per sink input
    std::vector<std::unique_ptr<Monitor>> monitors;
    std::vector<float> mixed;
    int streamError = 0;

    ~Impl()
    {
        // Without a loop nothing else was made either, and libpulse may not even be loaded, so its
        // table must not be touched.
        if (loop == nullptr) {
            return;
        }
        if (running) {
            pulse().pa_threaded_mainloop_lock(loop);
        }
        // Set before the streams are closed, so that nothing set off by the closing reaches the
        // owner's handler or sink.
        stopping = true;
        if (stream) {
            closeStream(stream);
        }
        for (auto& monitor : monitors) {
            closeStream(monitor->stream);
        }
        monitors.clear();
        if (context) {
            pulse().pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pulse().pa_context_set_state_callback(context, nullptr, nullptr);
            pulse().pa_context_disconnect(context);
            pulse().pa_context_unref(context);
        }
        if (running) {
            pulse().pa_threaded_mainloop_unlock(loop);
            // The lock has to be released before this: stopping waits for the loop's thread to
            // finish, and that thread needs the lock to get there.
            pulse().pa_threaded_mainloop_stop(loop);
        }
        pulse().pa_threaded_mainloop_free(loop);
    }

    void notify()
    {
        {
            std::lock_guard guard(wakeLock);
        }
        wake.notify_all();
    }

    // Asks `ready` under the loop's lock until it holds or the deadline passes.
    template <typename F> bool waitFor(F&& ready, Clock::time_point deadline)
    {
        // The condition is asked at least once, even when the deadline has already passed. The
        // loop's lock is held only for the question, so the callbacks that make it true can run
        // during the wait.
        while (true) {
            pulse().pa_threaded_mainloop_lock(loop);
            bool done = ready();
            pulse().pa_threaded_mainloop_unlock(loop);
            if (done) {
                return true;
            }
            auto now = Clock::now();
            if (now >= deadline) {
                return false;
            }
            std::unique_lock guard(wakeLock);
            // A change may land between the question above and this wait, when nobody is there to
            // be woken; the 10 ms limit makes sure it is seen soon anyway. With 3 ms left to the
            // deadline the wait is 3 ms.
            wake.wait_for(guard, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
        }
    }

    template <typename F> void locked(F&& work)
    {
        pulse().pa_threaded_mainloop_lock(loop);
        work();
        pulse().pa_threaded_mainloop_unlock(loop);
    }

    // Once: the flag for ended(), then the owner's handler (never while the capture is being closed).
    void markEnded(End why)
    {
        // The exchange lets one caller through, however many streams and contexts fail. The
        // handler runs inside a libpulse callback, so a slow one holds up the loop, and it can run
        // while start() is still waiting, as when the connection fails.
        if (!ended.exchange(true) && !stopping && onEnd) {
            onEnd(why);
        }
        notify();
    }

    static void onContextState(pa_context* c, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        auto state = pulse().pa_context_get_state(c);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            self->markEnded(End::streamLost);
        }
        self->notify();
    }

    static void onStreamState(pa_stream* s, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        auto state = pulse().pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            self->markEnded(End::streamLost);
        }
        self->notify();
    }

    static void onRead(pa_stream* s, size_t, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        readAll(s, [&](const float* samples, std::size_t frames) {
            if (!self->stopping) {
                self->sink(samples, static_cast<std::int64_t>(frames), 2);
            }
        });
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        // Without a default sink the name stays empty but the answer still counts as done, so
        // startSystem() can report the lack at once instead of waiting for its deadline.
        if (info && info->default_sink_name && *info->default_sink_name) {
            self->defaultSink = info->default_sink_name;
        }
        self->serverInfoDone = true;
        self->notify();
    }

    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        // A lookup by name brings the sink's row and then the closing one; a name the server does
        // not know brings the closing one alone, and monitorSource stays empty.
        if (eol != 0 || info == nullptr) {
            self->sinkInfoDone = true;
            self->notify();
            return;
        }
        if (info->monitor_source_name) {
            self->monitorSource = info->monitor_source_name;
        }
    }

    // ---- Application mode ----

    // Any change among sink inputs or clients: look again (one survey at a time, the latest wins).
    static void onServerEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data)
    {
        static_cast<Impl*>(data)->survey();
    }

    void survey()
    {
        if (ended || stopping) {
            return;
        }
        // Events during a survey only leave a mark, so five of them lead to one more survey, not
        // five. It also keeps the census from being replaced while list callbacks are still
        // writing to it.
        if (surveying) {
            surveyAgain = true;
            return;
        }
        surveying = true;
        census = Census{};
        sinkMonitors.clear();
        sinksDone = false;
        release(pulse().pa_context_get_client_info_list(context, onSurveyClient, this));
        release(pulse().pa_context_get_sink_input_info_list(context, onSurveySinkInput, this));
        release(pulse().pa_context_get_sink_info_list(context, onSurveySink, this));
    }

    static void onSurveyClient(pa_context* c, const pa_client_info* info, int eol, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        Census::onClient(c, info, eol, &self->census);
        self->surveyStep();
    }

    static void onSurveySinkInput(pa_context* c, const pa_sink_input_info* info, int eol, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        Census::onSinkInput(c, info, eol, &self->census);
        self->surveyStep();
    }

    static void onSurveySink(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        if (eol != 0 || info == nullptr) {
            self->sinksDone = true;
        } else if (info->monitor_source_name) {
            self->sinkMonitors[info->index] = info->monitor_source_name;
        }
        self->surveyStep();
    }

    void surveyStep()
    {
        // Runs after every row of the three lists and goes on only when all of them have closed,
        // in whatever order they do. Clearing surveying then makes it happen once per survey.
        if (!surveying || !census.done() || !sinksDone) {
            return;
        }
        surveying = false;
        reconcile();
        if (surveyAgain) {
            surveyAgain = false;
            survey();
        }
    }

    // Every sink input of the program gets a monitor stream; the capture ends when the program has
    // neither a stream nor a connection left.
    void reconcile()
    {
        if (ended || stopping) {
            return;
        }
        bool present = false;
        for (const auto& input : census.sinkInputs) {
            // The pid is set in this mode, so an input whose program is unknown never matches.
            // Corked inputs are taken as well, which gives a paused stream its monitor before it
            // plays on.
            if (census.pidOf(input) != pid) {
                continue;
            }
            present = true;
            if (input.client != PA_INVALID_INDEX) {
                programClients.insert(input.client);
            }
            // A monitor that ended but still holds frames does not count, so an input that moved
            // to another sink gets a new stream at once while the old one's rest is mixed.
            bool watched = std::any_of(monitors.begin(), monitors.end(),
                                       [&](const auto& m) { return m->live && m->sinkInput == input.index; });
            auto source = sinkMonitors.find(input.sink);
            // An input whose sink is not in the list is left for a later survey. With a limit of
            // 4, the fifth try in a row is not made.
            if (!watched && source != sinkMonitors.end() && attempts[input.index] < monitorAttemptsPerInput) {
                openMonitor(input.index, source->second);
            }
        }
        if (!surveyed) {
            // Only the first survey decides this, as startProgram() asks whether the program had
            // streams when the capture began.
            programHadStreams = present;
        }
        for (const auto& client : census.clients) {
            // A program with no stream at the moment is still there while it has a connection. A
            // client that gives no pid itself is known by having owned one of the program's
            // streams earlier.
            present = present || client.pid == pid || programClients.count(client.index) > 0;
        }
        forgetGone();
        surveyed = true;
        dropSpentMonitors();
        if (!present) {
            markEnded(End::programExited);
        }
        notify();
    }

    // What is kept per sink input and client lasts only as long as they do.
    void forgetGone()
    {
        std::erase_if(attempts, [&](const auto& entry) {
            return std::none_of(census.sinkInputs.begin(), census.sinkInputs.end(),
                                [&](const SinkInputRow& input) { return input.index == entry.first; });
        });
        std::erase_if(programClients, [&](std::uint32_t index) {
            return std::none_of(census.clients.begin(), census.clients.end(),
                                [&](const ClientRow& client) { return client.index == index; });
        });
    }

    void openMonitor(std::uint32_t sinkInput, const std::string& source)
    {
        // Counted before anything is made, so that a stream which cannot even be created uses up
        // an attempt too.
        ++attempts[sinkInput];
        auto format = recordFormat();
        pa_stream* s = pulse().pa_stream_new(context, "TAZU capture", &format, nullptr);
        if (s == nullptr) {
            streamError = pulse().pa_context_errno(context);
            return;
        }
        // Allocated on its own because the callbacks keep its address: when the vector of monitors
        // grows, the pointers move and the Monitor does not.
        auto monitor = std::make_unique<Monitor>();
        monitor->owner = this;
        monitor->sinkInput = sinkInput;
        monitor->stream = s;
        pulse().pa_stream_set_state_callback(s, onMonitorState, monitor.get());
        pulse().pa_stream_set_read_callback(s, onMonitorRead, monitor.get());
        // Limits the recording to this one sink input instead of everything its sink plays; it has
        // an effect only when set before the stream is connected.
        pulse().pa_stream_set_monitor_stream(s, sinkInput);
        auto attr = recordBufferAttr();
        // Without the flag against moving, the server could carry the stream over to another
        // source. This way it fails when its input changes sink, and the survey that follows opens
        // a new one there.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pulse().pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
            streamError = pulse().pa_context_errno(context);
            // The Monitor has not joined the list and is freed on return, so its stream and
            // callbacks must be gone by then.
            closeStream(s);
            return;
        }
        monitors.push_back(std::move(monitor));
    }

    static void onMonitorState(pa_stream* s, void* data)
    {
        auto* monitor = static_cast<Monitor*>(data);
        auto* self = monitor->owner;
        auto state = pulse().pa_stream_get_state(s);
        // Attempts count failures in a row: a stream that ran may be made again as often as needed.
        if (state == PA_STREAM_READY) {
            self->attempts[monitor->sinkInput] = 0;
        }
        // Its sink input went away or moved to another sink: look again.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (state == PA_STREAM_FAILED) {
                self->streamError = pulse().pa_context_errno(self->context);
            }
            // Only marked here, not closed: this is the stream's own callback, and frames it
            // delivered earlier may still wait to be mixed. dropSpentMonitors() takes it away
            // later.
            monitor->live = false;
            self->survey();
        }
        self->notify();
    }

    static void onMonitorRead(pa_stream* s, size_t, void* data)
    {
        auto* monitor = static_cast<Monitor*>(data);
        readAll(s, [&](const float* samples, std::size_t frames) {
            monitor->pending.insert(monitor->pending.end(), samples, samples + frames * 2);
        });
        // One delivered frame is enough to bring a stream that was left out back into the mix.
        monitor->stalled = monitor->stalled && monitor->pending.empty();
        monitor->owner->mix();
    }

    // Hands on the frames every running stream has delivered, summed. A stream that delivers nothing
    // while another runs more than the lag limit ahead (paused, or late) is left out until it
    // delivers again, so one quiet stream never holds the others back for long.
    void mix()
    {
        // Takes in ended monitors as well, so that their remaining frames count. With 1000 frames
        // in one stream and 400 in another, 400 are mixed now and 600 wait for the second stream.
        std::size_t most = 0;
        for (const auto& monitor : monitors) {
            most = std::max(most, monitor->frames());
        }
        auto ready = [&] {
            std::size_t least = std::numeric_limits<std::size_t>::max();
            for (const auto& monitor : monitors) {
                if (monitor->live && !monitor->stalled) {
                    least = std::min(least, monitor->frames());
                }
            }
            // With no stream left to wait for, everything held goes out, including the rest of
            // streams that have ended.
            return least == std::numeric_limits<std::size_t>::max() ? most : least;
        };
        std::size_t frames = ready();
        // With 6000 frames in one stream and none in another, 6000 > 0 + 4800, so the silent one
        // is marked as stalled and frames becomes 6000. Each turn marks at least the live stream
        // with the fewest frames, and once none is left frames equals most, so the loop ends.
        while (most > frames + mixLagLimitFrames) {
            for (auto& monitor : monitors) {
                monitor->stalled = monitor->stalled || (monitor->live && monitor->frames() == frames);
            }
            frames = ready();
        }
        if (frames > 0) {
            mixed.assign(frames * 2, 0.0f);
            for (auto& monitor : monitors) {
                // A stalled or ended stream may hold fewer frames than are mixed. It adds what it
                // has and counts as silence for the rest.
                auto taken = std::min(frames, monitor->frames()) * 2;
                for (std::size_t i = 0; i < taken; ++i) {
                    // A plain sum with no limit: samples of 0.8 in two streams give 1.6, so the
                    // sink can receive values beyond 1.
                    mixed[i] += monitor->pending[i];
                }
                monitor->pending.erase(monitor->pending.begin(),
                                       monitor->pending.begin() + static_cast<std::ptrdiff_t>(taken));
            }
            if (!stopping) {
                sink(mixed.data(), static_cast<std::int64_t>(frames), 2);
            }
        }
        dropSpentMonitors();
    }

    // Streams that ended and have nothing left to mix.
    void dropSpentMonitors()
    {
        std::erase_if(monitors, [](const std::unique_ptr<Monitor>& monitor) {
            if (monitor->live || !monitor->pending.empty()) {
                return false;
            }
            // Closed before the erase frees the Monitor, which the stream's callbacks point to.
            closeStream(monitor->stream);
            return true;
        });
    }

    bool monitorsSettled() const
    {
        // Settled means running or failed, not running alone. It also holds for an empty list, so
        // startProgram() does not wait for streams that could not be made.
        return std::all_of(monitors.begin(), monitors.end(), [](const auto& m) {
            auto state = pulse().pa_stream_get_state(m->stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
    }

    const Monitor* readyMonitor() const
    {
        for (const auto& monitor : monitors) {
            if (pulse().pa_stream_get_state(monitor->stream) == PA_STREAM_READY) {
                return monitor.get();
            }
        }
        return nullptr;
    }
};

namespace {

PulseCapture::Outcome connectFailure(int error)
{
    // Refused access has its own outcome, apart from a server that cannot be reached.
    return error == PA_ERR_ACCESS ? PulseCapture::Outcome::denied : PulseCapture::Outcome::noServer;
}

PulseCapture::Outcome streamFailure(int error)
{
    return error == PA_ERR_ACCESS ? PulseCapture::Outcome::denied : PulseCapture::Outcome::streamFailed;
}

std::uint32_t fragmentOf(pa_stream* stream, std::uint32_t fallback)
{
    const pa_buffer_attr* actual = pulse().pa_stream_get_buffer_attr(stream);
    // The server reports bytes: 3840 of them are 480 frames. Without an answer, or with less than
    // one frame, the caller's value stays.
    return actual && actual->fragsize >= 8 ? actual->fragsize / 8 : fallback;
}

} // namespace

PulseCapture::PulseCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because the unique_ptr needs the whole Impl to delete it, and the type is complete
// only in this source.
PulseCapture::~PulseCapture() = default;

bool PulseCapture::ended() const
{
    return impl_->ended;
}

PulseCapture::Started PulseCapture::start(const Request& request, Sink sink, EndHandler onEnd)
{
    // One deadline for every wait that follows: if the wait is 2 s and the server takes 1.5 s to
    // answer, 0.5 s is left for the streams.
    auto deadline = Clock::now() + request.wait;
    auto impl = std::make_unique<Impl>();
    impl->sink = std::move(sink);
    impl->onEnd = std::move(onEnd);
    impl->pid = request.pid;
    Started result;
    // Each early return also destroys impl, and its destructor takes down as much as was set up so
    // far. The result is captured by reference, so it has to be moved out explicitly.
    auto fail = [&](Outcome outcome, int error) {
        result.outcome = outcome;
        result.pulseError = error;
        return std::move(result);
    };
    // Comes before the first use of pulse(), whose table may be used only after a load without
    // error.
    if (const auto& error = loadPulse()) {
        result.loadError = *error;
        return fail(Outcome::noServer, PA_ERR_NOTSUPPORTED);
    }

    impl->loop = pulse().pa_threaded_mainloop_new();
    if (!impl->loop) {
        return fail(Outcome::noServer, PA_ERR_INTERNAL);
    }
    impl->context = PulseQuery::newContext(pulse().pa_threaded_mainloop_get_api(impl->loop));
    if (!impl->context) {
        return fail(Outcome::noServer, PA_ERR_INTERNAL);
    }
    // Set before connecting, so that no change of state goes by unseen.
    pulse().pa_context_set_state_callback(impl->context, Impl::onContextState, impl.get());
    if (int error = PulseQuery::connect(impl->context); error != 0) {
        return fail(connectFailure(error), error);
    }
    if (pulse().pa_threaded_mainloop_start(impl->loop) < 0) {
        return fail(Outcome::noServer, PA_ERR_INTERNAL);
    }
    // From here on the destructor has to take the lock and stop the thread; before this point it
    // may do neither.
    impl->running = true;

    // The server answers, refuses or stays silent.
    pa_context_state_t contextState = PA_CONTEXT_UNCONNECTED;
    bool answered = impl->waitFor(
        [&] {
            contextState = pulse().pa_context_get_state(impl->context);
            return PulseQuery::settled(contextState);
        },
        deadline);
    if (!answered) {
        return fail(Outcome::timedOut, PA_ERR_TIMEOUT);
    }
    if (contextState != PA_CONTEXT_READY) {
        int error = 0;
        // The loop's thread is running, so even reading the error needs its lock.
        impl->locked([&] { error = pulse().pa_context_errno(impl->context); });
        return fail(connectFailure(error), error);
    }
    auto started = request.pid ? startProgram(*impl, deadline, result) : startSystem(*impl, deadline, result);
    if (started != Outcome::started) {
        return fail(started, result.pulseError);
    }
    // Only the pointer changes hands. The Impl keeps its address, which the callbacks registered
    // above rely on.
    result.capture = std::make_unique<PulseCapture>(std::move(impl));
    return result;
}

// The default sink's monitor, one record stream.
PulseCapture::Outcome PulseCapture::startSystem(Impl& impl, std::chrono::steady_clock::time_point deadline,
                                                Started& result)
{
    impl.locked([&] { release(pulse().pa_context_get_server_info(impl.context, Impl::onServerInfo, &impl)); });
    // The end of the context also ends the wait, so a connection lost here is reported without
    // running down the deadline. The name is then missing, and the check below turns that into a
    // failure.
    if (!impl.waitFor([&] { return impl.serverInfoDone || impl.ended; }, deadline)) {
        result.pulseError = PA_ERR_TIMEOUT;
        return Outcome::timedOut;
    }
    if (!impl.defaultSink) {
        result.pulseError = PA_ERR_NOENTITY;
        return Outcome::streamFailed;
    }
    impl.locked([&] {
        release(
            pulse().pa_context_get_sink_info_by_name(impl.context, impl.defaultSink->c_str(), Impl::onSinkInfo, &impl));
    });
    if (!impl.waitFor([&] { return impl.sinkInfoDone || impl.ended; }, deadline)) {
        result.pulseError = PA_ERR_TIMEOUT;
        return Outcome::timedOut;
    }
    if (!impl.monitorSource) {
        result.pulseError = PA_ERR_NOENTITY;
        return Outcome::streamFailed;
    }

    int connectError = 0;
    impl.locked([&] {
        auto format = recordFormat();
        impl.stream = pulse().pa_stream_new(impl.context, "TAZU capture", &format, nullptr);
        if (!impl.stream) {
            connectError = pulse().pa_context_errno(impl.context);
            return;
        }
        pulse().pa_stream_set_state_callback(impl.stream, Impl::onStreamState, &impl);
        pulse().pa_stream_set_read_callback(impl.stream, Impl::onRead, &impl);
        auto attr = recordBufferAttr();
        if (pulse().pa_stream_connect_record(impl.stream, impl.monitorSource->c_str(), &attr,
                                             PA_STREAM_ADJUST_LATENCY) < 0) {
            // The stream stays in impl even when it could not connect; the destructor closes it.
            connectError = pulse().pa_context_errno(impl.context);
        }
    });
    if (connectError != 0 || !impl.stream) {
        result.pulseError = connectError;
        return streamFailure(connectError);
    }
    pa_stream_state_t streamState = PA_STREAM_UNCONNECTED;
    if (!impl.waitFor(
            [&] {
                streamState = pulse().pa_stream_get_state(impl.stream);
                return streamState == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState);
            },
            deadline)) {
        result.pulseError = PA_ERR_TIMEOUT;
        return Outcome::timedOut;
    }
    if (streamState != PA_STREAM_READY) {
        impl.locked([&] { result.pulseError = pulse().pa_context_errno(impl.context); });
        return streamFailure(result.pulseError);
    }
    // The server may grant another fragment size than the one asked for, so the caller is told the
    // one in use.
    impl.locked([&] { result.bufferFrames = fragmentOf(impl.stream, result.bufferFrames); });
    return Outcome::started;
}

// Every sink input of the program, now and later: the server tells of new and removed streams and
// clients, and each look at its lists opens a monitor stream for every stream not yet heard.
PulseCapture::Outcome PulseCapture::startProgram(Impl& impl, std::chrono::steady_clock::time_point deadline,
                                                 Started& result)
{
    // The subscription is sent before the first survey. In the other order, a stream that appeared
    // between the two would be neither listed nor announced.
    impl.locked([&] {
        pulse().pa_context_set_subscribe_callback(impl.context, Impl::onServerEvent, &impl);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT);
        release(pulse().pa_context_subscribe(impl.context, mask, nullptr, nullptr));
        impl.survey();
    });
    if (!impl.waitFor([&] { return impl.surveyed || impl.ended; }, deadline)) {
        result.pulseError = PA_ERR_TIMEOUT;
        return Outcome::timedOut;
    }
    bool found = false;
    // A program that is connected but had no stream at the first survey is turned down here; one
    // with a paused stream is accepted.
    impl.locked([&] { found = impl.surveyed && impl.programHadStreams; });
    if (!found) {
        result.pulseError = PA_ERR_NOENTITY;
        return Outcome::noSinkInput;
    }
    if (!impl.waitFor([&] { return impl.monitorsSettled() || impl.ended; }, deadline)) {
        result.pulseError = PA_ERR_TIMEOUT;
        return Outcome::timedOut;
    }
    Outcome outcome = Outcome::started;
    impl.locked([&] {
        // One running stream is enough to start. Others that failed do not count against it, and
        // later surveys can try them again.
        if (const auto* monitor = impl.readyMonitor()) {
            result.bufferFrames = fragmentOf(monitor->stream, result.bufferFrames);
            return;
        }
        result.pulseError = impl.streamError != 0 ? impl.streamError : PA_ERR_NOENTITY;
        outcome = streamFailure(result.pulseError);
    });
    return outcome;
}
namespace PulsePrograms {
namespace {

// Makes one row per process out of both lists. Clients come first because they carry the names;
// the streams then add what is playing, or a row without a name for a pid that no client gave.
std::vector<PulseProgram> join(const Census& census)
{
    std::vector<PulseProgram> programs;
    std::map<std::int32_t, std::size_t> byPid;
    for (const auto& client : census.clients) {
        // A process may hold several connections; the first in the server's order names it, and
        // clients without a pid cannot be placed.
        if (!client.pid || byPid.count(*client.pid)) {
            continue;
        }
        byPid[*client.pid] = programs.size();
        programs.push_back(
            {*client.pid, client.name.empty() ? client.binary : client.name, client.binary, 0, false, true});
    }
    for (const auto& input : census.sinkInputs) {
        auto pid = census.pidOf(input);
        if (!pid) {
            continue;
        }
        // The size before the push is the index that a new row will have, so the map entry is
        // right once the row is added just below.
        auto [it, fresh] = byPid.try_emplace(*pid, programs.size());
        if (fresh) {
            programs.push_back({*pid, "", "", 0, false, false});
        }
        auto& program = programs[it->second];
        // The stored number is the index plus one, so that index 0 is told apart from the 0 for no
        // stream. The first playing stream wins over paused ones: a paused 7, a playing 9 and a
        // playing 12 give 8, then 10, and it stays 10. This must come before playing is updated,
        // or the switch to the playing stream would not happen.
        if (program.sinkInputId == 0 || (!program.playing && !input.corked)) {
            program.sinkInputId = input.index + 1;
        }
        program.playing = program.playing || !input.corked;
    }
    return programs;
}

} // namespace

std::vector<PulseProgram> list(std::chrono::milliseconds limit)
{
    Census census;
    auto send = [&](pa_context* context) {
        pa_operation* clients = pulse().pa_context_get_client_info_list(context, Census::onClient, &census);
        pa_operation* inputs = pulse().pa_context_get_sink_input_info_list(context, Census::onSinkInput, &census);
        release(clients);
        release(inputs);
        // Both requests have to be queued, since done() waits for the closing row of each list.
        return clients != nullptr && inputs != nullptr;
    };
    // A query that does not finish in time gives no programs at all, not those gathered so far.
    return PulseQuery::ask(limit, send, [&] { return census.done(); }) ? join(census) : std::vector<PulseProgram>{};
}

} // namespace PulsePrograms
} // namespace tazu
