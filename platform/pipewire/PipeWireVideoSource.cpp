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
#include <utility>

#include "platform/pipewire/PipeWireLinkWatcher.hpp"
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
    // Every buffer of the pool, and those handed to the stream that have not come back through a
    // dequeue. A consumer may read a buffer for as long as its busy mark counts it, so none is
    // written before the mark is clear. One left with a consumer that is gone stays marked for
    // good: when a consumer's link goes, or when every buffer but the one being written is held,
    // the whole pool is replaced by new memory. A consumer still holding old buffers keeps them as
    // they are; they are never written again.
    std::vector<pw_buffer*> pool;
    std::set<pw_buffer*> buffersOut;
    bool renewing = false;        // a new pool was asked for and has not arrived
    bool renewOnNextLink = false; // the pool kept buffers that consumers now gone still hold
    std::size_t links = 0;        // from this node to consumers
    std::unique_ptr<PipeWireLinkWatcher> linkWatcher;
    std::atomic<std::uint64_t> framesDelivered{0};     // frames whose buffer the consumers gave back
    std::atomic<std::uint64_t> framesOffered{0};       // frames published while a consumer was linked
    std::atomic<std::uint64_t> framesWithoutBuffer{0}; // of those, frames no buffer was free for
    std::atomic<std::uint64_t> framesAwaitingPool{0};  // and of those, frames a new pool was on its way for
    std::atomic<std::uint64_t> poolRenewals{0};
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
        linkWatcher.reset(); // its events take the loop's lock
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
// hold keep their memory, which is not written again. Once asked, the new pool is awaited.
void renewPool(State& state)
{
    if (state.renewing) {
        return;
    }
    state.renewing = true;
    ++state.poolRenewals;
    offerSize(state, state.offeredWidth, state.offeredHeight);
}

// A consumer has the buffer: its busy mark counts the consumers that took it and have not given
// it back, and never goes down for one that is gone.
bool heldByConsumers(pw_buffer* buffer)
{
    auto* busy =
        static_cast<spa_meta_busy*>(spa_buffer_find_meta_data(buffer->buffer, SPA_META_Busy, sizeof(spa_meta_busy)));
    return busy != nullptr && __atomic_load_n(&busy->count, __ATOMIC_SEQ_CST) > 0;
}

bool anyHeld(const State& state)
{
    return std::any_of(state.pool.begin(), state.pool.end(), heldByConsumers);
}

// Every buffer of the pool but `except` is held: the next frame would find none.
bool allOthersHeld(const State& state, pw_buffer* except)
{
    return !state.pool.empty() && std::all_of(state.pool.begin(), state.pool.end(), [&](pw_buffer* buffer) {
        return buffer == except || heldByConsumers(buffer);
    });
}

// Under the loop's lock: a consumer's link went. What it held it holds for good, so the pool is
// replaced at once when any buffer is held. Without a link a new pool is not made: the next
// consumer would be handed the old one, so it gets a new one as it links.
void onLinkGone(State& state)
{
    state.links = state.links > 0 ? state.links - 1 : 0;
    bool stale = state.renewing || anyHeld(state);
    if (state.links == 0) {
        state.renewing = false; // nobody is left to agree it
        state.renewOnNextLink = stale;
    } else if (stale) {
        renewPool(state);
    }
}

void onLinkMade(State& state)
{
    ++state.links;
    if (std::exchange(state.renewOnNextLink, false)) {
        renewPool(state);
    }
}

// The watcher's events, taken under the loop's lock like everything else of the state.
PipeWireLinkWatcher::Events linkEvents(State& state)
{
    auto locked = [&state](void (*handle)(State&)) {
        return [&state, handle] {
            pw_thread_loop_lock(state.loop);
            handle(state);
            pw_thread_loop_unlock(state.loop);
        };
    };
    return {locked(onLinkMade), locked(onLinkGone)};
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

// Under the loop's lock: the frames queued for cycles are gone, dropped with their buffers or
// taken back. No cycle is started for them: a cycle without a frame would hand each consumer the
// buffer its link last named, which may be on its way to being written again.
void forgetQueuedFrames(State& state)
{
    state.framesAwaitingCycle = 0;
    if (state.cycleTimerArmed) {
        timespec never{};
        pw_loop_update_timer(pw_thread_loop_get_loop(state.loop), state.cycleTimer, &never, nullptr, false);
        state.cycleTimerArmed = false;
    }
}

// Under the loop's lock, once the stream stops: frames queued for cycles that will not come come
// back as free buffers. They are stale: a consumer that links later gets the newest frame first.
void takeBackUndelivered(State& state)
{
    pw_stream_flush(state.stream, false);
    forgetQueuedFrames(state);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state now, const char* error)
{
    auto& state = *static_cast<State*>(data);
    state.streamState = now;
    if (now == PW_STREAM_STATE_ERROR && error != nullptr) {
        state.streamError = error;
    }
    bool wasStreaming = state.streaming;
    state.streaming = now == PW_STREAM_STATE_STREAMING;
    if (!state.streaming && wasStreaming) {
        takeBackUndelivered(state); // a flush while streaming would pause the stream
    }
    pw_thread_loop_signal(state.loop, false);
    if (state.connected && (now == PW_STREAM_STATE_ERROR || now == PW_STREAM_STATE_UNCONNECTED)) {
        markLost(state, "the PipeWire stream ended" + (error != nullptr ? std::string(": ") + error : ""));
        return;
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
    state.pool.push_back(buffer);
    state.renewing = false;
    if (state.streaming && state.options.onConsumerReady) {
        state.options.onConsumerReady(); // a new size agreed while streaming
    }
}

void onRemoveBuffer(void* data, pw_buffer* buffer)
{
    auto& state = *static_cast<State*>(data);
    forgetQueuedFrames(state);
    state.heldAside.erase(buffer);
    state.buffersOut.erase(buffer);
    state.pool.erase(std::remove(state.pool.begin(), state.pool.end(), buffer), state.pool.end());
    if (buffer->buffer->n_datas < 1) {
        return;
    }
    spa_data& plane = buffer->buffer->datas[0];
    ReservedMemory::unmapAndClose(static_cast<int>(plane.fd), plane.data, plane.maxsize);
    plane.data = nullptr;
    plane.fd = -1;
}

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

// Under the loop's lock: the first buffer of the stream's free ones that no consumer holds.
pw_buffer* dequeueFree(State& state)
{
    for (std::size_t tries = 0; tries < maxBuffers; ++tries) { // a busy one goes to the queue's end
        if (auto* buffer = pw_stream_dequeue_buffer(state.stream)) {
            if (state.buffersOut.erase(buffer) > 0) {
                ++state.framesDelivered;
            }
            return buffer;
        }
        if (errno != EBUSY) {
            break;
        }
    }
    return nullptr;
}

// Under the loop's lock: a buffer no consumer holds, or nothing. One that a consumer still reads
// (PipeWire counts them in the buffer's busy mark) is passed over.
pw_buffer* takeFreeBuffer(State& state)
{
    if (auto* buffer = dequeueFree(state)) {
        return buffer;
    }
    if (allOthersHeld(state, nullptr)) {
        renewPool(state); // the consumers hold them all: only new memory is free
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

// Under the loop's lock: the frame written into a free buffer and queued for the next cycle.
FramePublishOutcome handOver(State& state, std::uint32_t width, std::uint32_t height,
                             const std::function<void(std::uint8_t* bgra)>& fill)
{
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
    bool lastFree = allOthersHeld(state, buffer);
    pw_stream_queue_buffer(state.stream, buffer);
    state.buffersOut.insert(buffer);
    requestCycle(state);
    if (lastFree) {
        renewPool(state); // no consumer keeps the others from every frame after this one
    }
    return FramePublishOutcome::published;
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
    auto nodeId = pw_stream_get_node_id(state->stream);
    pw_thread_loop_unlock(state->loop);
    state->linkWatcher = PipeWireLinkWatcher::start(nodeId, linkEvents(*state));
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

PipeWireVideoSource::Sharing PipeWireVideoSource::sharing() const
{
    return {state_->framesOffered, state_->framesWithoutBuffer, state_->framesAwaitingPool, state_->poolRenewals};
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

    bool poolOnItsWay = state.renewing;
    auto outcome = handOver(state, width, height, fill);
    if (state.links > 0) {
        ++state.framesOffered;
        bool withoutBuffer = outcome == FramePublishOutcome::noFreeBuffer;
        state.framesWithoutBuffer += withoutBuffer ? 1 : 0;
        state.framesAwaitingPool += withoutBuffer && poolOnItsWay ? 1 : 0;
    }
    return outcome;
}

} // namespace tazu
