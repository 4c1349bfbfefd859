/*
 * Finds this program's shared video sources in PipeWire and receives frames from one of them.
 * list() and open() both begin with a short-lived connection that collects the matching nodes;
 * open() then makes a second, lasting connection with an input stream aimed at the chosen node. On
 * that connection's loop thread the stream callbacks settle the buffers and copy each frame into a
 * single latest slot. next() and the counters read the same State from the caller's thread, under
 * the loop's lock. Frames do not queue up: a slow caller gets the newest one.
 */
#include "platform/pipewire/PipeWireVideoReader.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <cstring>

#include "platform/pipewire/PipeWireConnection.hpp"
#include "platform/pipewire/PipeWirePods.hpp"
#include "platform/pipewire/PipeWireVideoSource.hpp"

namespace tazu {
namespace {

// What the registry callbacks gather. sources[i] and serials[i] describe the same node, so both
// must grow together.
struct Listing {
    PipeWireConnection* connection = nullptr;
    std::vector<SharedSource> sources;
    std::vector<std::string> serials;
    int syncSeq = -1;
    bool done = false;
};

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props)
{
    auto& listing = *static_cast<Listing*>(data);
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
        return;
    }
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* application = spa_dict_lookup(props, PW_KEY_APP_NAME);
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    // Only video sources published under this program's application name count, and of those only
    // the ones whose description yields a source name.
    if (mediaClass == nullptr || std::strcmp(mediaClass, "Video/Source") != 0 || application == nullptr ||
        std::strcmp(application, PipeWireVideoSource::applicationName) != 0 || description == nullptr) {
        return;
    }
    auto sourceName = PipeWireVideoSource::sourceNameFromDescription(description);
    if (!sourceName) {
        return;
    }
    const char* nodeName = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    listing.sources.push_back({*sourceName, nodeName ? nodeName : "", id});
    // A node without a serial still gets an entry, to keep the two lists in step.
    listing.serials.push_back(serial ? serial : "");
}

void onCoreDone(void* data, std::uint32_t id, int seq)
{
    auto& listing = *static_cast<Listing*>(data);
    // Compares the sequence number so that the answer to some other sync does not end the listing
    // early.
    if (id == PW_ID_CORE && seq == listing.syncSeq) {
        listing.done = true;
        pw_thread_loop_signal(listing.connection->loop, false);
    }
}

// The sources, with each one's object serial (the stream's link target) beside it.
std::optional<Listing> listSources(std::chrono::milliseconds limit)
{
    PipeWireConnection connection;
    if (!connection.open("tazu-pipewire-reader")) {
        connection.close();
        return std::nullopt;
    }
    Listing listing;
    listing.connection = &connection;
    pw_registry_events registryEvents{};
    registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents.global = onGlobal;
    pw_core_events coreEvents{};
    coreEvents.version = PW_VERSION_CORE_EVENTS;
    coreEvents.done = onCoreDone;
    spa_hook registryHook{}, coreHook{};

    pw_thread_loop_lock(connection.loop);
    auto* registry = pw_core_get_registry(connection.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryHook, &registryEvents, &listing);
    pw_core_add_listener(connection.core, &coreHook, &coreEvents, &listing);
    // The daemon answers in order, so the reply to this sync comes after the nodes that already
    // exist have been announced. That is how the end of the listing is known.
    listing.syncSeq = pw_core_sync(connection.core, PW_ID_CORE, 0);
    bool complete = connection.waitFor([&] { return listing.done; }, limit);
    // The hooks and event tables are locals, so they are detached, still under the lock, before
    // the function returns.
    spa_hook_remove(&coreHook);
    spa_hook_remove(&registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    pw_thread_loop_unlock(connection.loop);
    // Done after unlocking: close() waits for the loop's thread, which may itself need the lock to
    // finish.
    connection.close();
    if (!complete) {
        return std::nullopt;
    }
    // The connection is a local of this function; the returned copy must not keep pointing at it.
    listing.connection = nullptr;
    return listing;
}

} // namespace

struct PipeWireVideoReader::State {
    PipeWireConnection connection;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    // Under the loop's lock.
    bool streaming = false;
    std::uint32_t width = 0, height = 0;
    // Overwritten by each new frame; next() hands out copies.
    SharedFrame latest;
    std::uint64_t received = 0;
    std::uint64_t returned = 0;
    std::uint64_t missed = 0;     // frames the source numbered and this side never saw
    std::uint64_t lastNumber = 0; // the source's number of the last frame received; 0 before the first

    // The stream goes first, under the lock, while its core and loop still exist. close() copes
    // with a connection that was opened only partly.
    ~State()
    {
        if (stream != nullptr) {
            pw_thread_loop_lock(connection.loop);
            pw_stream_destroy(stream);
            pw_thread_loop_unlock(connection.loop);
        }
        connection.close();
    }
};

namespace {

using ReaderState = PipeWireVideoReader::State;

void onReaderState(void* data, pw_stream_state, pw_stream_state now, const char*)
{
    auto& state = *static_cast<ReaderState*>(data);
    // Leaving the streaming state, by a pause or an error, clears the flag again. The signal wakes
    // open(), which waits for it.
    state.streaming = now == PW_STREAM_STATE_STREAMING;
    pw_thread_loop_signal(state.connection.loop, false);
}

// Once the format is settled, answers with the buffers wanted for it. At 1920 × 1080 a row is 7680
// bytes and a frame 8294400. A null param means the format was withdrawn, and the last size then
// stays.
void onReaderParam(void* data, std::uint32_t id, const spa_pod* param)
{
    auto& state = *static_cast<ReaderState*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    state.width = info.size.width;
    state.height = info.size.height;
    std::uint8_t storage[1024];
    PodBuilder builder(storage, sizeof storage);
    const spa_pod* params[] = {
        PipeWirePods::mappableBuffers(builder.get(), state.width * 4 * state.height, state.width * 4),
        PipeWirePods::headerMeta(builder.get())};
    pw_stream_update_params(state.stream, params, 2);
}

// Copies a whole frame out of the buffer when the buffer holds one of the agreed size.
bool copyFrame(ReaderState& state, const spa_buffer& buffer)
{
    if (buffer.n_datas < 1) {
        return false;
    }
    const spa_data& plane = buffer.datas[0];
    if (plane.data == nullptr || plane.chunk == nullptr || plane.chunk->size == 0 || plane.maxsize == 0 ||
        state.width == 0 || state.height == 0) {
        return false;
    }
    // Worked out in 64 bits so that the products below cannot wrap before they are compared with
    // the plane's size.
    std::uint64_t row = std::uint64_t{state.width} * 4;
    // The producer may pad its rows; without a positive stride they are taken as packed.
    std::uint64_t stride = plane.chunk->stride > 0 ? static_cast<std::uint64_t>(plane.chunk->stride) : row;
    std::uint64_t offset = plane.chunk->offset % plane.maxsize;
    // The last row needs only its pixels, not its padding. With 1920 × 1080 and a stride of 7744
    // the plane must hold 7744 × 1079 + 7680 = 8363456 bytes from the offset on.
    if (stride < row || offset + stride * (state.height - 1) + row > plane.maxsize) {
        return false;
    }
    // Into the latest frame's own storage: a new allocation for every frame would cost more than
    // the copy.
    SharedFrame& frame = state.latest;
    frame.width = state.width;
    frame.height = state.height;
    frame.frameNumber = 0;
    frame.bgra.resize(row * state.height);
    const auto* source = static_cast<const std::uint8_t*>(plane.data) + offset;
    // Goes row by row because the copy is packed while the source may have padding.
    for (std::uint32_t y = 0; y < state.height; ++y) {
        std::memcpy(frame.bgra.data() + y * row, source + y * stride, row);
    }
    if (auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        frame.frameNumber = header->seq;
        // A jump in the numbers is a gap: after 7, a frame numbered 10 adds 10 - 7 - 1 = 2 for
        // frames 8 and 9. A number that repeats or goes back adds nothing, and a frame without a
        // header leaves lastNumber as it was.
        if (state.lastNumber != 0 && header->seq > state.lastNumber + 1) {
            state.missed += header->seq - state.lastNumber - 1;
        }
        state.lastNumber = header->seq;
    }
    return true;
}

// Empties the stream's queue, so when several buffers wait, the last one copied stays in latest
// while received counts each. A buffer goes back even if its frame was refused, or the stream
// would run out of them.
void onReaderProcess(void* data)
{
    auto& state = *static_cast<ReaderState*>(data);
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(state.stream)) {
        if (copyFrame(state, *buffer->buffer)) {
            ++state.received;
        }
        pw_stream_queue_buffer(state.stream, buffer);
    }
    pw_thread_loop_signal(state.connection.loop, false);
}

const pw_stream_events& readerEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onReaderState;
        e.param_changed = onReaderParam;
        e.process = onReaderProcess;
        return e;
    }();
    return events;
}

} // namespace

// Nothing means no connection or no complete answer in time; an empty list means the daemon
// answered and has no such source.
std::optional<std::vector<SharedSource>> PipeWireVideoReader::list(std::chrono::milliseconds limit)
{
    auto listing = listSources(limit);
    if (!listing) {
        return std::nullopt;
    }
    return std::move(listing->sources);
}

// The limit applies to the listing and again to the wait for streaming, so a call can take about
// twice as long.
std::unique_ptr<PipeWireVideoReader> PipeWireVideoReader::open(const std::string& source,
                                                               std::chrono::milliseconds limit)
{
    auto listing = listSources(limit);
    if (!listing) {
        return nullptr;
    }
    std::string target;
    // Matches either the source name or the node name, and the first match wins. The serial is
    // preferred as the target; the node name stands in when there is none.
    for (std::size_t i = 0; i < listing->sources.size() && target.empty(); ++i) {
        const auto& s = listing->sources[i];
        if (s.sourceName == source || s.nodeName == source) {
            target = listing->serials[i].empty() ? s.nodeName : listing->serials[i];
        }
    }
    if (target.empty()) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    if (!state->connection.open("tazu-pipewire-reader")) {
        return nullptr;
    }
    auto& loop = *state->connection.loop;
    pw_thread_loop_lock(&loop);
    // Only the named source: when it ends, the session manager must not move this reader to another.
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                    "Camera", PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
                                    PW_KEY_APP_NAME, "tazu-frame-reader", nullptr);
    state->stream = pw_stream_new(state->connection.core, "tazu-frame-reader", props);
    bool linked = false;
    if (state->stream != nullptr) {
        pw_stream_add_listener(state->stream, &state->streamListener, &readerEvents(), state.get());
        std::uint8_t storage[1024];
        PodBuilder builder(storage, sizeof storage);
        const spa_pod* params[] = {PipeWirePods::anyVideoFormat(builder.get())};
        // MAP_BUFFERS makes the planes readable through their data pointer, which copyFrame needs.
        // Real-time processing is not asked for, so onReaderProcess runs on the loop's thread with
        // the lock held.
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        // Waiting gives up the lock for the time being, which lets the callbacks run and set
        // streaming.
        linked = pw_stream_connect(state->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) == 0 &&
                 state->connection.waitFor([&] { return state->streaming; }, limit);
    }
    pw_thread_loop_unlock(&loop);
    // Checked after unlocking, because returning destroys the state, and that stops the loop and
    // waits for its thread.
    if (!linked) {
        return nullptr;
    }
    return std::unique_ptr<PipeWireVideoReader>(new PipeWireVideoReader(std::move(state)));
}

PipeWireVideoReader::PipeWireVideoReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireVideoReader::~PipeWireVideoReader() = default;

// Waits for a frame newer than the last one handed out and gives nothing when the time is up.
std::optional<SharedFrame> PipeWireVideoReader::next(std::chrono::milliseconds limit)
{
    auto& state = *state_;
    pw_thread_loop_lock(state.connection.loop);
    bool arrived = state.connection.waitFor([&] { return state.received > state.returned; }, limit);
    std::optional<SharedFrame> frame;
    if (arrived) {
        // Marks skipped frames as handed out too: with 5 received and 2 returned, the caller gets
        // the fifth, and the next call waits for a sixth.
        state.returned = state.received;
        frame = state.latest;
    }
    pw_thread_loop_unlock(state.connection.loop);
    return frame;
}

// The lock is needed even for a plain read, as the loop's thread changes the counter.
std::uint64_t PipeWireVideoReader::framesReceived() const
{
    pw_thread_loop_lock(state_->connection.loop);
    auto received = state_->received;
    pw_thread_loop_unlock(state_->connection.loop);
    return received;
}

// Counts gaps in the source's numbering only; frames that arrived but were overwritten before
// next() took them are not included.
std::uint64_t PipeWireVideoReader::framesMissed() const
{
    pw_thread_loop_lock(state_->connection.loop);
    auto missed = state_->missed;
    pw_thread_loop_unlock(state_->connection.loop);
    return missed;
}

// Tells the state at this moment; it may change as soon as the lock is released.
bool PipeWireVideoReader::streaming() const
{
    pw_thread_loop_lock(state_->connection.loop);
    bool streaming = state_->streaming;
    pw_thread_loop_unlock(state_->connection.loop);
    return streaming;
}

} // namespace tazu
