#include "platform/audio/PulseCapture.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>

#include <pulse/pulseaudio.h>

#include "platform/audio/PulseQuery.hpp"

namespace tazu {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::int32_t> processIdOf(const pa_proplist* props)
{
    const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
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
        pa_operation_unref(operation);
    }
}

std::string property(const pa_proplist* props, const char* key)
{
    const char* text = props ? pa_proplist_gets(props, key) : nullptr;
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
        if (eol != 0 || info == nullptr) {
            census->clientsDone = true;
            return;
        }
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

} // namespace

struct PulseCapture::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Sink sink;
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
    Census census;

    ~Impl()
    {
        if (loop == nullptr) {
            return;
        }
        if (running) {
            pa_threaded_mainloop_lock(loop);
        }
        stopping = true;
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (running) {
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
        }
        pa_threaded_mainloop_free(loop);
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
        while (true) {
            pa_threaded_mainloop_lock(loop);
            bool done = ready();
            pa_threaded_mainloop_unlock(loop);
            if (done) {
                return true;
            }
            auto now = Clock::now();
            if (now >= deadline) {
                return false;
            }
            std::unique_lock guard(wakeLock);
            wake.wait_for(guard, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
        }
    }

    template <typename F> void locked(F&& work)
    {
        pa_threaded_mainloop_lock(loop);
        work();
        pa_threaded_mainloop_unlock(loop);
    }

    static void onContextState(pa_context* c, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        auto state = pa_context_get_state(c);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            self->ended = true;
        }
        self->notify();
    }

    static void onStreamState(pa_stream* s, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        auto state = pa_stream_get_state(s);
        // A captured program that exits kills its monitor stream ("Entity killed"): the audio stops.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            self->ended = true;
        }
        self->notify();
    }

    static void onRead(pa_stream* s, size_t, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t size = 0;
            if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) {
                return;
            }
            // A hole (no data) is skipped; frames are 8 bytes (two floats).
            if (bytes != nullptr && !self->stopping) {
                self->sink(static_cast<const float*>(bytes), static_cast<std::int64_t>(size / 8), 2);
            }
            pa_stream_drop(s);
        }
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        if (info && info->default_sink_name && *info->default_sink_name) {
            self->defaultSink = info->default_sink_name;
        }
        self->serverInfoDone = true;
        self->notify();
    }

    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        auto* self = static_cast<Impl*>(data);
        if (eol != 0 || info == nullptr) {
            self->sinkInfoDone = true;
            self->notify();
            return;
        }
        if (info->monitor_source_name) {
            self->monitorSource = info->monitor_source_name;
        }
    }

    static void onCensus(pa_context*, void* data) { static_cast<Impl*>(data)->notify(); }
};

namespace {

PulseCapture::Outcome connectFailure(int error)
{
    return error == PA_ERR_ACCESS ? PulseCapture::Outcome::denied : PulseCapture::Outcome::noServer;
}

} // namespace

PulseCapture::PulseCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseCapture::~PulseCapture() = default;

bool PulseCapture::ended() const
{
    return impl_->ended;
}

PulseCapture::Started PulseCapture::start(const Request& request, Sink sink)
{
    auto deadline = Clock::now() + request.wait;
    auto impl = std::make_unique<Impl>();
    impl->sink = std::move(sink);
    Started result;
    auto fail = [&](Outcome outcome, int error) {
        result.outcome = outcome;
        result.pulseError = error;
        return std::move(result);
    };

    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) {
        return fail(Outcome::noServer, PA_ERR_INTERNAL);
    }
    impl->context = PulseQuery::newContext(pa_threaded_mainloop_get_api(impl->loop));
    if (!impl->context) {
        return fail(Outcome::noServer, PA_ERR_INTERNAL);
    }
    pa_context_set_state_callback(impl->context, Impl::onContextState, impl.get());
    if (int error = PulseQuery::connect(impl->context); error != 0) {
        return fail(connectFailure(error), error);
    }
    if (pa_threaded_mainloop_start(impl->loop) < 0) {
        return fail(Outcome::noServer, PA_ERR_INTERNAL);
    }
    impl->running = true;

    // The server answers, refuses or stays silent.
    pa_context_state_t contextState = PA_CONTEXT_UNCONNECTED;
    bool answered = impl->waitFor(
        [&] {
            contextState = pa_context_get_state(impl->context);
            return PulseQuery::settled(contextState);
        },
        deadline);
    if (!answered) {
        return fail(Outcome::timedOut, PA_ERR_TIMEOUT);
    }
    if (contextState != PA_CONTEXT_READY) {
        int error = 0;
        impl->locked([&] { error = pa_context_errno(impl->context); });
        return fail(connectFailure(error), error);
    }

    // The source to record: the default sink's monitor, or the monitor of the sink playing the pid.
    std::optional<std::uint32_t> sinkInput;
    std::optional<std::uint32_t> sinkIndex;
    if (!request.pid) {
        impl->locked([&] { release(pa_context_get_server_info(impl->context, Impl::onServerInfo, impl.get())); });
        if (!impl->waitFor([&] { return impl->serverInfoDone || impl->ended; }, deadline)) {
            return fail(Outcome::timedOut, PA_ERR_TIMEOUT);
        }
        if (!impl->defaultSink) {
            return fail(Outcome::streamFailed, PA_ERR_NOENTITY);
        }
        impl->locked([&] {
            release(pa_context_get_sink_info_by_name(impl->context, impl->defaultSink->c_str(), Impl::onSinkInfo,
                                                     impl.get()));
        });
    } else {
        impl->locked([&] {
            release(pa_context_get_client_info_list(impl->context, Census::onClient, &impl->census));
            release(pa_context_get_sink_input_info_list(impl->context, Census::onSinkInput, &impl->census));
            // An empty operation queued behind both: its answer means both lists are in.
            release(pa_context_drain(impl->context, Impl::onCensus, impl.get()));
        });
        if (!impl->waitFor([&] { return impl->census.done() || impl->ended; }, deadline)) {
            return fail(Outcome::timedOut, PA_ERR_TIMEOUT);
        }
        for (const auto& input : impl->census.sinkInputs) {
            if (impl->census.pidOf(input) == request.pid) {
                sinkInput = input.index;
                sinkIndex = input.sink;
                break;
            }
        }
        if (!sinkInput) {
            return fail(Outcome::noSinkInput, PA_ERR_NOENTITY);
        }
        impl->locked([&] {
            release(pa_context_get_sink_info_by_index(impl->context, *sinkIndex, Impl::onSinkInfo, impl.get()));
        });
    }
    if (!impl->waitFor([&] { return impl->sinkInfoDone || impl->ended; }, deadline)) {
        return fail(Outcome::timedOut, PA_ERR_TIMEOUT);
    }
    if (!impl->monitorSource) {
        return fail(Outcome::streamFailed, PA_ERR_NOENTITY);
    }

    // The record stream.
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, sampleRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = fragmentFrames * 8;
    int connectError = 0;
    impl->locked([&] {
        impl->stream = pa_stream_new(impl->context, "TAZU capture", &sampleFormat, nullptr);
        if (!impl->stream) {
            connectError = pa_context_errno(impl->context);
            return;
        }
        pa_stream_set_state_callback(impl->stream, Impl::onStreamState, impl.get());
        pa_stream_set_read_callback(impl->stream, Impl::onRead, impl.get());
        auto flags = PA_STREAM_ADJUST_LATENCY;
        if (sinkInput) {
            pa_stream_set_monitor_stream(impl->stream, *sinkInput);
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        }
        if (pa_stream_connect_record(impl->stream, impl->monitorSource->c_str(), &attr, flags) < 0) {
            connectError = pa_context_errno(impl->context);
        }
    });
    if (connectError != 0 || !impl->stream) {
        return fail(connectError == PA_ERR_ACCESS ? Outcome::denied : Outcome::streamFailed, connectError);
    }
    pa_stream_state_t streamState = PA_STREAM_UNCONNECTED;
    if (!impl->waitFor(
            [&] {
                streamState = pa_stream_get_state(impl->stream);
                return streamState == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState);
            },
            deadline)) {
        return fail(Outcome::timedOut, PA_ERR_TIMEOUT);
    }
    if (streamState != PA_STREAM_READY) {
        int error = 0;
        impl->locked([&] { error = pa_context_errno(impl->context); });
        return fail(error == PA_ERR_ACCESS ? Outcome::denied : Outcome::streamFailed, error);
    }
    impl->locked([&] {
        if (const pa_buffer_attr* actual = pa_stream_get_buffer_attr(impl->stream); actual && actual->fragsize >= 8) {
            result.bufferFrames = actual->fragsize / 8;
        }
    });
    result.capture = std::make_unique<PulseCapture>(std::move(impl));
    return result;
}

namespace PulsePrograms {
namespace {

std::vector<PulseProgram> join(const Census& census)
{
    std::vector<PulseProgram> programs;
    std::map<std::int32_t, std::size_t> byPid;
    for (const auto& client : census.clients) {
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
        auto [it, fresh] = byPid.try_emplace(*pid, programs.size());
        if (fresh) {
            programs.push_back({*pid, "", "", 0, false, false});
        }
        auto& program = programs[it->second];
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
        pa_operation* clients = pa_context_get_client_info_list(context, Census::onClient, &census);
        pa_operation* inputs = pa_context_get_sink_input_info_list(context, Census::onSinkInput, &census);
        release(clients);
        release(inputs);
        return clients != nullptr && inputs != nullptr;
    };
    return PulseQuery::ask(limit, send, [&] { return census.done(); }) ? join(census) : std::vector<PulseProgram>{};
}

} // namespace PulsePrograms
} // namespace tazu
