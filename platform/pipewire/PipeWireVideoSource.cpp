#include "platform/pipewire/PipeWireVideoSource.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/pipewire/PipeWirePods.hpp"
#include "platform/pipewire/ReservedMemory.hpp"

namespace tazu {

void ensurePipeWireInitialised()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct PipeWireVideoSource::State {
    Options options;
    std::string nodeName;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    std::atomic<bool> streaming{false};

    // Under the loop's lock from here on.
    bool connected = false; // the stream reached the daemon once
    std::string lostReason;
    pw_stream_state streamState = PW_STREAM_STATE_UNCONNECTED;
    std::string streamError;
    std::uint32_t offeredWidth = 0, offeredHeight = 0;
    std::uint32_t formatWidth = 0, formatHeight = 0; // 0 until a format is agreed
    std::set<pw_buffer*> heldAside;                  // buffers without memory for their frames
    // Buffers handed to the consumers until they come back. A consumer may read a buffer for as
    // long as it holds it, so none is written before it is back. One left with a consumer that
    // vanished never comes back: when no buffer has been free for poolRenewalAfterNs, or a consumer
    // starts streaming while buffers are still out, the whole pool is replaced by new memory. A
    // consumer still holding old buffers keeps them as they are; they are never written again.
    std::set<pw_buffer*> buffersOut;
    std::uint64_t noFreeBufferSinceNs = 0;         // 0 while a buffer was free at the last frame
    std::atomic<std::uint64_t> framesDelivered{0}; // frames whose buffer the consumers gave back
    std::string memoryError;
    std::uint64_t sequence = 0;
    // Graph cycles start at least minCycleSpacingNs apart: a cycle started while the consumers
    // still work on the last one loses the last one's frame. Frames queued sooner wait for cycles
    // the timer starts, one frame per cycle.
    spa_source* cycleTimer = nullptr;
    bool cycleTimerArmed = false;
    std::uint64_t lastCycleNs = 0;
    std::uint32_t framesAwaitingCycle = 0;

    ~State()
    {
        if (loop != nullptr) {
            pw_thread_loop_lock(loop);
            if (cycleTimer != nullptr) {
                pw_loop_destroy_source(pw_thread_loop_get_loop(loop), cycleTimer);
            }
            options.onLost = nullptr; // an end we asked for is no loss
            if (stream != nullptr) {
                pw_stream_destroy(stream); // its buffers' memory goes through removeBuffer
            }
            if (core != nullptr) {
                if (coreListener.link.next != nullptr) {
                    spa_hook_remove(&coreListener);
                }
                pw_core_disconnect(core);
            }
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        if (context != nullptr) {
            pw_context_destroy(context);
        }
        if (loop != nullptr) {
            pw_thread_loop_destroy(loop);
        }
    }
};

namespace {

using State = PipeWireVideoSource::State;

void offerSize(State& state, std::uint32_t width, std::uint32_t height)
{
    std::uint8_t storage[1024];
    PodBuilder builder(storage, sizeof storage);
    const spa_pod* params[] = {PipeWirePods::fixedVideoFormat(builder.get(), width, height, state.options.maxFps)};
    state.offeredWidth = width;
    state.offeredHeight = height;
    pw_stream_update_params(state.stream, params, 1);
}

// Under the loop's lock: the format is offered again, so the consumers get new buffers; those they
// hold keep their memory, which is not written again.
void renewPool(State& state)
{
    offerSize(state, state.offeredWidth, state.offeredHeight);
}

// Under the loop's lock: the connection or the stream ended for good; said once.
void markLost(State& state, const std::string& reason)
{
    state.streaming = false;
    if (!state.lostReason.empty()) {
        return;
    }
    state.lostReason = reason.empty() ? "the PipeWire connection ended" : reason;
    if (state.options.onLost) {
        state.options.onLost(state.lostReason);
    }
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char* message)
{
    auto& state = *static_cast<State*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        markLost(state, std::string("the PipeWire daemon went away (") + (message ? message : "") + ")");
    }
}

const pw_core_events& coreEvents()
{
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = onCoreError;
        return e;
    }();
    return events;
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state now, const char* error)
{
    auto& state = *static_cast<State*>(data);
    state.streamState = now;
    if (now == PW_STREAM_STATE_ERROR && error != nullptr) {
        state.streamError = error;
    }
    state.streaming = now == PW_STREAM_STATE_STREAMING;
    pw_thread_loop_signal(state.loop, false);
    if (state.connected && (now == PW_STREAM_STATE_ERROR || now == PW_STREAM_STATE_UNCONNECTED)) {
        markLost(state, "the PipeWire stream ended" + (error != nullptr ? std::string(": ") + error : ""));
        return;
    }
    if (now == PW_STREAM_STATE_STREAMING && !state.buffersOut.empty()) {
        renewPool(state); // those buffers went with consumers that are gone
    }
    if (now == PW_STREAM_STATE_STREAMING && state.options.onConsumerReady) {
        state.options.onConsumerReady();
    }
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto& state = *static_cast<State*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 || info.size.height == 0) {
        return;
    }
    state.formatWidth = info.size.width;
    state.formatHeight = info.size.height;
    state.memoryError.clear(); // new buffers follow
    std::uint32_t stride = info.size.width * 4;
    std::uint8_t storage[1024];
    PodBuilder builder(storage, sizeof storage);
    const spa_pod* params[] = {PipeWirePods::memfdBuffers(builder.get(), stride * info.size.height, stride),
                               PipeWirePods::headerMeta(builder.get()), PipeWirePods::busyMeta(builder.get())};
    pw_stream_update_params(state.stream, params, 3);
}

// Buffers are ours to make: a memfd per buffer, its pages reserved before the first write. A buffer
// whose memory cannot be reserved still travels (one reserved page), but no frame is written to it.
void onAddBuffer(void* data, pw_buffer* buffer)
{
    auto& state = *static_cast<State*>(data);
    if (buffer->buffer->n_datas < 1) {
        return;
    }
    spa_data& plane = buffer->buffer->datas[0];
    std::size_t wanted = std::size_t{state.formatWidth} * 4 * state.formatHeight;
    auto memory = ReservedMemory::make(wanted);
    if (!memory) {
        state.memoryError = "cannot reserve " + std::to_string(wanted) + " bytes for a " +
                            std::to_string(state.formatWidth) + "x" + std::to_string(state.formatHeight) +
                            " frame: " + memory.error();
        memory = ReservedMemory::make(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    }
    plane.type = SPA_DATA_MemFd;
    plane.flags = SPA_DATA_FLAG_READWRITE;
    plane.mapoffset = 0;
    plane.fd = memory.fd();
    plane.maxsize = static_cast<std::uint32_t>(memory.size());
    plane.data = memory.data();
    memory.release(); // the buffer owns it now, until onRemoveBuffer
    state.noFreeBufferSinceNs = 0;
    if (state.streaming && state.options.onConsumerReady) {
        state.options.onConsumerReady(); // a new size agreed while streaming
    }
}

void onRemoveBuffer(void* data, pw_buffer* buffer)
{
    auto& state = *static_cast<State*>(data);
    state.heldAside.erase(buffer);
    state.buffersOut.erase(buffer);
    if (buffer->buffer->n_datas < 1) {
        return;
    }
    spa_data& plane = buffer->buffer->datas[0];
    ReservedMemory::unmapAndClose(static_cast<int>(plane.fd), plane.data, plane.maxsize);
    plane.data = nullptr;
    plane.fd = -1;
}

// Far longer than any consumer that keeps up holds every buffer.
constexpr std::uint64_t poolRenewalAfterNs = 2 * SPA_NSEC_PER_SEC;
constexpr std::size_t maxBuffers = 8; // the most the buffer parameters ask for

std::uint64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return SPA_TIMESPEC_TO_NSEC(&now);
}

// Half a frame's time at the offered rate: room for the consumers' part of a cycle, and a steady
// stream at that rate never waits.
std::uint64_t minCycleSpacingNs(const State& state)
{
    return SPA_NSEC_PER_SEC / std::max<std::uint32_t>(state.options.maxFps, 1) / 2;
}

// Under the loop's lock: a cycle for the oldest frame waiting for one.
void startCycle(State& state)
{
    state.lastCycleNs = nowNs();
    state.framesAwaitingCycle = state.framesAwaitingCycle > 0 ? state.framesAwaitingCycle - 1 : 0;
    pw_stream_trigger_process(state.stream);
}

void armCycleTimer(State& state, std::uint64_t now)
{
    auto remaining =
        state.lastCycleNs + minCycleSpacingNs(state) > now ? state.lastCycleNs + minCycleSpacingNs(state) - now : 1;
    timespec wait{static_cast<time_t>(remaining / SPA_NSEC_PER_SEC), static_cast<long>(remaining % SPA_NSEC_PER_SEC)};
    pw_loop_update_timer(pw_thread_loop_get_loop(state.loop), state.cycleTimer, &wait, nullptr, false);
    state.cycleTimerArmed = true;
}

// Under the loop's lock: a cycle without a new frame, when the spacing allows one. It lets the
// stream take back what the consumers released and send frames still waiting.
void kickCycle(State& state)
{
    if (!state.cycleTimerArmed && nowNs() - state.lastCycleNs >= minCycleSpacingNs(state)) {
        startCycle(state);
    }
}

// Under the loop's lock: a frame was queued; its cycle starts now or once the spacing allows.
void requestCycle(State& state)
{
    ++state.framesAwaitingCycle;
    if (state.cycleTimerArmed) {
        return; // the timer's cycles take this frame in its turn
    }
    auto now = nowNs();
    if (state.cycleTimer == nullptr || now - state.lastCycleNs >= minCycleSpacingNs(state)) {
        startCycle(state);
    } else {
        armCycleTimer(state, now);
    }
}

void onCycleTimer(void* data, std::uint64_t)
{
    auto& state = *static_cast<State*>(data);
    state.cycleTimerArmed = false;
    if (!state.streaming || state.framesAwaitingCycle == 0) {
        state.framesAwaitingCycle = 0;
        return;
    }
    startCycle(state);
    if (state.framesAwaitingCycle > 0) {
        armCycleTimer(state, nowNs());
    }
}

// Under the loop's lock: a buffer no consumer holds, or nothing. One that a consumer still reads
// (PipeWire counts them in the buffer's busy mark) is passed over.
pw_buffer* takeFreeBuffer(State& state)
{
    for (std::size_t tries = 0; tries < maxBuffers; ++tries) { // a busy one goes to the queue's end
        if (auto* buffer = pw_stream_dequeue_buffer(state.stream)) {
            if (state.buffersOut.erase(buffer) > 0) {
                ++state.framesDelivered;
            }
            state.noFreeBufferSinceNs = 0;
            return buffer;
        }
        if (errno != EBUSY) {
            break;
        }
    }
    auto now = nowNs();
    if (state.noFreeBufferSinceNs == 0) {
        state.noFreeBufferSinceNs = now;
    } else if (now - state.noFreeBufferSinceNs >= poolRenewalAfterNs) {
        state.noFreeBufferSinceNs = now; // the next renewal, if this one brings none, after as long again
        renewPool(state);
    }
    return nullptr;
}

const pw_stream_events& streamEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.param_changed = onParamChanged;
        e.add_buffer = onAddBuffer;
        e.remove_buffer = onRemoveBuffer;
        return e;
    }();
    return events;
}

// Waits (the loop locked) until the stream has left "connecting": true when it is usable.
bool waitUntilConnected(State& state)
{
    timespec deadline{};
    pw_thread_loop_get_time(state.loop, &deadline, 5 * SPA_NSEC_PER_SEC);
    while (state.streamState == PW_STREAM_STATE_UNCONNECTED || state.streamState == PW_STREAM_STATE_CONNECTING) {
        if (pw_thread_loop_timed_wait_full(state.loop, &deadline) != 0) {
            return false;
        }
    }
    return state.streamState != PW_STREAM_STATE_ERROR;
}

// A text the PipeWire thread writes, read from another thread.
std::string textUnderLock(const State& state, std::string State::*field)
{
    pw_thread_loop_lock(state.loop);
    auto text = state.*field;
    pw_thread_loop_unlock(state.loop);
    return text;
}

} // namespace

std::string PipeWireVideoSource::nodeNameFor(std::string_view sourceName)
{
    std::string name;
    for (char c : sourceName) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        name += kept ? c : '_';
    }
    return name.empty() ? "TAZU" : name;
}

std::string PipeWireVideoSource::descriptionFor(std::string_view sourceName)
{
    return std::string(descriptionPrefix) + std::string(sourceName);
}

std::optional<std::string> PipeWireVideoSource::sourceNameFromDescription(std::string_view description)
{
    if (!description.starts_with(descriptionPrefix)) {
        return std::nullopt;
    }
    return std::string(description.substr(descriptionPrefix.size()));
}

std::unique_ptr<PipeWireVideoSource> PipeWireVideoSource::create(Options options, std::string& error)
{
    ensurePipeWireInitialised();
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    state->nodeName = nodeNameFor(state->options.sourceName);
    state->loop = pw_thread_loop_new("tazu-pipewire", nullptr);
    if (state->loop == nullptr) {
        error = "cannot make a PipeWire thread";
        return nullptr;
    }
    state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
    if (state->context == nullptr || pw_thread_loop_start(state->loop) != 0) {
        error = "cannot start a PipeWire thread";
        return nullptr;
    }
    pw_thread_loop_lock(state->loop);
    state->core = pw_context_connect(state->context, nullptr, 0);
    if (state->core == nullptr) {
        error = std::string("no PipeWire daemon answers (") + std::strerror(errno) + ")";
        pw_thread_loop_unlock(state->loop);
        return nullptr;
    }
    const auto& name = state->options.sourceName;
    auto* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, state->nodeName.c_str(),
                                    PW_KEY_NODE_DESCRIPTION, descriptionFor(name).c_str(), PW_KEY_MEDIA_NAME,
                                    name.c_str(), PW_KEY_APP_NAME, applicationName, nullptr);
    state->stream = pw_stream_new(state->core, state->nodeName.c_str(), props);
    if (state->stream == nullptr) {
        error = "cannot make a PipeWire stream";
        pw_thread_loop_unlock(state->loop);
        return nullptr;
    }
    pw_core_add_listener(state->core, &state->coreListener, &coreEvents(), state.get());
    pw_stream_add_listener(state->stream, &state->streamListener, &streamEvents(), state.get());
    state->cycleTimer = pw_loop_add_timer(pw_thread_loop_get_loop(state->loop), onCycleTimer, state.get());
    std::uint8_t storage[1024];
    PodBuilder builder(storage, sizeof storage);
    state->offeredWidth = state->options.width;
    state->offeredHeight = state->options.height;
    const spa_pod* params[] = {PipeWirePods::fixedVideoFormat(builder.get(), state->offeredWidth, state->offeredHeight,
                                                              state->options.maxFps)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
    bool connected = pw_stream_connect(state->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) == 0 &&
                     waitUntilConnected(*state);
    if (!connected) {
        error = "the PipeWire stream did not connect" + (state->streamError.empty() ? "" : ": " + state->streamError);
        pw_thread_loop_unlock(state->loop);
        return nullptr;
    }
    state->connected = true;
    pw_thread_loop_unlock(state->loop);
    return std::unique_ptr<PipeWireVideoSource>(new PipeWireVideoSource(std::move(state)));
}

PipeWireVideoSource::PipeWireVideoSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireVideoSource::~PipeWireVideoSource() = default;

const std::string& PipeWireVideoSource::name() const
{
    return state_->options.sourceName;
}

const std::string& PipeWireVideoSource::nodeName() const
{
    return state_->nodeName;
}

bool PipeWireVideoSource::hasClients() const
{
    return state_->streaming;
}

std::string PipeWireVideoSource::memoryError() const
{
    return textUnderLock(*state_, &State::memoryError);
}

std::uint64_t PipeWireVideoSource::framesDelivered() const
{
    return state_->framesDelivered;
}

std::string PipeWireVideoSource::lostReason() const
{
    return textUnderLock(*state_, &State::lostReason);
}

FramePublishOutcome PipeWireVideoSource::publish(std::uint32_t width, std::uint32_t height,
                                                 const std::function<void(std::uint8_t* bgra)>& fill)
{
    auto& state = *state_;
    // Held while the frame is written: a renegotiation cannot take the buffer away meanwhile.
    pw_thread_loop_lock(state.loop);
    struct Unlock {
        pw_thread_loop* loop;
        ~Unlock() { pw_thread_loop_unlock(loop); }
    } unlock{state.loop};

    if (width != state.offeredWidth || height != state.offeredHeight) {
        offerSize(state, width, height);
    }
    if (!state.streaming) {
        return FramePublishOutcome::noConsumer;
    }
    if (width != state.formatWidth || height != state.formatHeight) {
        return FramePublishOutcome::awaitingFormat;
    }
    pw_buffer* buffer = takeFreeBuffer(state);
    if (buffer == nullptr) {
        kickCycle(state);
        return state.heldAside.empty() ? FramePublishOutcome::noFreeBuffer : FramePublishOutcome::noMemory;
    }
    if (buffer->buffer->n_datas < 1) {
        state.heldAside.insert(buffer);
        return FramePublishOutcome::noMemory;
    }
    spa_data& plane = buffer->buffer->datas[0];
    std::uint32_t stride = width * 4;
    std::uint64_t bytes = std::uint64_t{stride} * height;
    if (plane.data == nullptr || plane.maxsize < bytes || plane.chunk == nullptr) {
        state.heldAside.insert(buffer); // never queued: a consumer must not read memory we could not reserve
        return FramePublishOutcome::noMemory;
    }
    fill(static_cast<std::uint8_t*>(plane.data));
    plane.chunk->offset = 0;
    plane.chunk->size = static_cast<std::uint32_t>(bytes);
    plane.chunk->stride = static_cast<std::int32_t>(stride);
    plane.chunk->flags = SPA_CHUNK_FLAG_NONE;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        header->pts = SPA_TIMESPEC_TO_NSEC(&now);
        header->flags = 0;
        header->seq = ++state.sequence;
        header->dts_offset = 0;
    }
    pw_stream_queue_buffer(state.stream, buffer);
    state.buffersOut.insert(buffer);
    requestCycle(state);
    return FramePublishOutcome::published;
}

} // namespace tazu
