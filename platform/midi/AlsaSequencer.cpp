/*
 * Runs an ALSA sequencer client whose reader thread turns incoming events into batches of MIDI
 * bytes. openClient comes first, because ports, source lists and subscriptions all need the handle
 * it stores; openInputPort then starts the thread. The thread sleeps in poll without the mutex,
 * takes it while draining events, and releases it before calling the hooks, so a hook can call
 * methods such as sources() or connect() without deadlock. The destructor ends the thread through
 * an eventfd before the handle is closed.
 */
#include "platform/midi/AlsaSequencer.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <iterator>
#include <optional>
#include <utility>

#include "tazu/kit/midi/SequencerEvent.hpp"

namespace tazu {
namespace {

// The kit names the sequencer's own event numbers.
constexpr std::pair<int, int> eventNumbers[] = {
    {SequencerEvent::noteOn, SND_SEQ_EVENT_NOTEON},
    {SequencerEvent::noteOff, SND_SEQ_EVENT_NOTEOFF},
    {SequencerEvent::keyPressure, SND_SEQ_EVENT_KEYPRESS},
    {SequencerEvent::controller, SND_SEQ_EVENT_CONTROLLER},
    {SequencerEvent::programChange, SND_SEQ_EVENT_PGMCHANGE},
    {SequencerEvent::channelPressure, SND_SEQ_EVENT_CHANPRESS},
    {SequencerEvent::pitchBend, SND_SEQ_EVENT_PITCHBEND},
    {SequencerEvent::songPosition, SND_SEQ_EVENT_SONGPOS},
    {SequencerEvent::songSelect, SND_SEQ_EVENT_SONGSEL},
    {SequencerEvent::quarterFrame, SND_SEQ_EVENT_QFRAME},
    {SequencerEvent::start, SND_SEQ_EVENT_START},
    {SequencerEvent::continueEvent, SND_SEQ_EVENT_CONTINUE},
    {SequencerEvent::stop, SND_SEQ_EVENT_STOP},
    {SequencerEvent::clock, SND_SEQ_EVENT_CLOCK},
    {SequencerEvent::tick, SND_SEQ_EVENT_TICK},
    {SequencerEvent::tuneRequest, SND_SEQ_EVENT_TUNE_REQUEST},
    {SequencerEvent::reset, SND_SEQ_EVENT_RESET},
    {SequencerEvent::sensing, SND_SEQ_EVENT_SENSING},
    {SequencerEvent::systemExclusive, SND_SEQ_EVENT_SYSEX},
};
// plainEvent copies the ALSA type number without a lookup, which is right only while both sides of
// each pair are equal; a mismatch stops the build.
static_assert(std::all_of(std::begin(eventNumbers), std::end(eventNumbers),
                          [](const auto& pair) { return pair.first == pair.second; }));

// alsa-lib writes its own complaints to stderr (a missing /dev/snd/seq); the bridge logs the status.
void silentErrors(const char*, int, const char*, int, const char*, ...) {}

std::string sourceIdOf(int client, int port)
{
    return "alsa-" + std::to_string(client) + ":" + std::to_string(port);
}

// The strict inverse of sourceIdOf: "alsa-20:0" gives {20, 0}, while "alsa-20", "alsa-20:" and
// "alsa-20:0x" give nothing.
std::optional<std::pair<int, int>> addressOf(const std::string& sourceId)
{
    constexpr std::string_view prefix = "alsa-";
    if (!sourceId.starts_with(prefix)) {
        return std::nullopt;
    }
    const char* p = sourceId.data() + prefix.size();
    const char* end = sourceId.data() + sourceId.size();
    int client = 0, port = 0;
    auto [afterClient, e1] = std::from_chars(p, end, client);
    if (e1 != std::errc() || afterClient == end || *afterClient != ':') {
        return std::nullopt;
    }
    auto [afterPort, e2] = std::from_chars(afterClient + 1, end, port);
    if (e2 != std::errc() || afterPort != end) {
        return std::nullopt;
    }
    return std::pair{client, port};
}

// The event's data is a union, so the type decides which member may be read: note for the first
// group, control for the second. Types in neither group pass on their number alone.
SequencerEvent plainEvent(const snd_seq_event_t& ev)
{
    SequencerEvent e;
    e.type = ev.type;
    switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS:
        e.channel = ev.data.note.channel;
        e.note = ev.data.note.note;
        e.velocity = ev.data.note.velocity;
        break;
    case SND_SEQ_EVENT_CONTROLLER:
    case SND_SEQ_EVENT_PGMCHANGE:
    case SND_SEQ_EVENT_CHANPRESS:
    case SND_SEQ_EVENT_PITCHBEND:
    case SND_SEQ_EVENT_SONGPOS:
    case SND_SEQ_EVENT_SONGSEL:
    case SND_SEQ_EVENT_QFRAME:
        e.channel = ev.data.control.channel;
        e.param = ev.data.control.param;
        e.value = ev.data.control.value;
        break;
    default: break;
    }
    return e;
}

// The range test relies on ALSA numbering the client and port start, exit and change events
// consecutively. Subscription notices come after that range, so our own connects do not count as a
// setup change.
bool isSetupChange(const snd_seq_event_t& ev)
{
    return ev.source.client == SND_SEQ_CLIENT_SYSTEM && ev.source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE &&
           ev.type >= SND_SEQ_EVENT_CLIENT_START && ev.type <= SND_SEQ_EVENT_PORT_CHANGE;
}

// Widened to 64 bits before multiplying, since 5 seconds is already 5,000,000,000 and would not
// fit in 32 bits.
std::int64_t nanoseconds(const snd_seq_real_time_t& t)
{
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

} // namespace

void AlsaSequencer::SeqCloser::operator()(snd_seq_t* seq) const
{
    snd_seq_close(seq);
}

AlsaSequencer::AlsaSequencer() = default;

AlsaSequencer::~AlsaSequencer()
{
    // The thread uses the handle, the hooks and wake_, so it has to be joined before any of them
    // goes away. It is not joinable when openInputPort never got as far as starting it.
    if (reader_.joinable()) {
        // An eventfd takes writes of exactly eight bytes; a count above zero makes it readable,
        // which wakes the poll in readLoop.
        std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        reader_.join();
    }
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

int AlsaSequencer::openClient(Hooks hooks)
{
    // The handler is global to alsa-lib, and it is set before the open so that a failed open is
    // silent too.
    snd_lib_error_set_handler(silentErrors);
    snd_seq_t* seq = nullptr;
    // Non-blocking mode is what lets drain stop: reading an empty queue returns an error instead
    // of waiting with the mutex held.
    if (int status = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); status < 0) {
        return status;
    }
    std::lock_guard lock(mutex_);
    seq_.reset(seq);
    hooks_ = std::move(hooks);
    snd_seq_set_client_name(seq, "TAZU");
    client_ = snd_seq_client_id(seq);
    queue_ = snd_seq_alloc_named_queue(seq, "TAZU");
    // The queue is optional. Without one, events still arrive and their age stays 0.
    if (queue_ >= 0) {
        snd_seq_start_queue(seq, queue_, nullptr);
        // Starting a queue only puts an event in the output buffer; until it is drained the
        // queue's clock stands still.
        snd_seq_drain_output(seq);
    }
    return 0;
}

int AlsaSequencer::openInputPort()
{
    std::lock_guard lock(mutex_);
    if (!seq_) {
        return -EBADF;
    }
    // Only we connect sources to it: other programs do not see it as a destination.
    int port = snd_seq_create_simple_port(seq_.get(), "TAZU In", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        return port;
    }
    inPort_ = port;
    // Announcements arrive at the same port as the music, and drain separates them with
    // isSetupChange.
    snd_seq_connect_from(seq_.get(), inPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        return -errno;
    }
    // Started last, because readLoop needs the handle and wake_. Its first lock waits until this
    // method has returned.
    reader_ = std::thread([this] { readLoop(); });
    return 0;
}

// Needs no reader of its own: events for this port arrive on the same handle, and drain recognises
// them by their destination port. They are read once openInputPort has started the thread.
int AlsaSequencer::openCuesDestination()
{
    std::lock_guard lock(mutex_);
    if (!seq_) {
        return -EBADF;
    }
    int port =
        snd_seq_create_simple_port(seq_.get(), "TAZU Cues In", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        return port;
    }
    cuesPort_ = port;
    return 0;
}

std::vector<MIDISource> AlsaSequencer::sources()
{
    std::vector<MIDISource> found;
    std::lock_guard lock(mutex_);
    if (!seq_) {
        return found;
    }
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    if (snd_seq_client_info_malloc(&client) < 0 || snd_seq_port_info_malloc(&port) < 0) {
        snd_seq_client_info_free(client);
        return found;
    }
    constexpr unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    // The query returns the next number above the one given, so -1 begins at client 0. The port
    // number is set back to -1 for each client for the same reason.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_.get(), client) >= 0) {
        int number = snd_seq_client_info_get_client(client);
        if (number == SND_SEQ_CLIENT_SYSTEM || number == client_) {
            continue;
        }
        snd_seq_port_info_set_client(port, number);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq_.get(), port) >= 0) {
            unsigned caps = snd_seq_port_info_get_capability(port);
            // Both capability bits are required, since a port that can be read but not subscribed
            // to could not be connected. Ports marked no-export ask to be left out of outside
            // routing.
            if ((caps & readable) != readable || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) {
                continue;
            }
            // The names are copied into strings here, because the next query overwrites the info
            // records. The client's name serves as the manufacturer.
            found.push_back({sourceIdOf(number, snd_seq_port_info_get_port(port)), snd_seq_port_info_get_name(port),
                             snd_seq_client_info_get_name(client)});
        }
    }
    snd_seq_port_info_free(port);
    snd_seq_client_info_free(client);
    return found;
}

void AlsaSequencer::connect(const std::string& sourceId)
{
    subscription(sourceId, true);
}

void AlsaSequencer::disconnect(const std::string& sourceId)
{
    subscription(sourceId, false);
}

// Connecting and disconnecting build the same record, as ALSA identifies a subscription by its
// sender and destination. An id that does not parse, or a call before the input port is open, is
// silently ignored.
void AlsaSequencer::subscription(const std::string& sourceId, bool subscribe)
{
    auto address = addressOf(sourceId);
    std::lock_guard lock(mutex_);
    if (!seq_ || inPort_ < 0 || !address) {
        return;
    }
    snd_seq_port_subscribe_t* sub = nullptr;
    if (snd_seq_port_subscribe_malloc(&sub) < 0) {
        return;
    }
    snd_seq_addr_t sender{static_cast<unsigned char>(address->first), static_cast<unsigned char>(address->second)};
    snd_seq_addr_t dest{static_cast<unsigned char>(client_), static_cast<unsigned char>(inPort_)};
    snd_seq_port_subscribe_set_sender(sub, &sender);
    snd_seq_port_subscribe_set_dest(sub, &dest);
    if (queue_ >= 0) {
        // The sequencer stamps each event with our queue's real time as it arrives.
        snd_seq_port_subscribe_set_queue(sub, queue_);
        snd_seq_port_subscribe_set_time_update(sub, 1);
        // Real time rather than ticks: drain computes an age only for real-time stamps.
        snd_seq_port_subscribe_set_time_real(sub, 1);
    }
    // A source that has gone is already unsubscribed; its error changes nothing.
    if (subscribe) {
        snd_seq_subscribe_port(seq_.get(), sub);
    } else {
        snd_seq_unsubscribe_port(seq_.get(), sub);
    }
    snd_seq_port_subscribe_free(sub);
}

void AlsaSequencer::readLoop()
{
    std::vector<pollfd> fds;
    {
        std::lock_guard lock(mutex_);
        int count = snd_seq_poll_descriptors_count(seq_.get(), POLLIN);
        fds.resize(static_cast<std::size_t>(count > 0 ? count : 0));
        snd_seq_poll_descriptors(seq_.get(), fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    }
    // Appended after the sequencer's own descriptors, so fds.back() is the wake descriptor
    // whatever their number.
    fds.push_back(pollfd{wake_, POLLIN, 0});
    while (true) {
        // Waits without a time limit and without the mutex; holding it would block connect() and
        // sources() until the next event. An interrupted wait goes on to a drain that may find
        // nothing.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        // Checked before draining, so once the destructor has signalled, waiting events are
        // dropped and no further hook is called.
        if ((fds.back().revents & POLLIN) != 0) {
            return;
        }
        std::vector<MIDIDelivery> batch;
        bool changed = drain(batch);
        if (!batch.empty() && hooks_.onMessages) {
            hooks_.onMessages(std::move(batch));
        }
        // However many announcements one drain met, the hook runs once, after the messages of the
        // same batch.
        if (changed && hooks_.onSetupChanged) {
            hooks_.onSetupChanged();
        }
    }
}

bool AlsaSequencer::drain(std::vector<MIDIDelivery>& batch)
{
    std::lock_guard lock(mutex_);
    std::int64_t now = 0; // the queue's real time, read once for the batch
    // If there is no queue or its status cannot be read, now stays 0 and the test on the stamp
    // below gives every event an age of 0.
    if (queue_ >= 0) {
        snd_seq_queue_status_t* status = nullptr;
        if (snd_seq_queue_status_malloc(&status) >= 0) {
            if (snd_seq_get_queue_status(seq_.get(), queue_, status) >= 0) {
                now = nanoseconds(*snd_seq_queue_status_get_real_time(status));
            }
            snd_seq_queue_status_free(status);
        }
    }
    bool changed = false;
    while (true) {
        snd_seq_event_t* ev = nullptr;
        int result = snd_seq_event_input(seq_.get(), &ev);
        if (result == -ENOSPC) {
            continue; // the input buffer overran; what follows is still read
        }
        if (result < 0 || ev == nullptr) {
            break;
        }
        if (isSetupChange(*ev)) {
            changed = true;
            continue;
        }
        auto bytes = SequencerEvent::midi1Bytes(plainEvent(*ev));
        if (!bytes) {
            continue;
        }
        double age = 0;
        // An event not stamped by our queue, such as one sent directly to the cues port, has no
        // comparable time and keeps age 0.
        if (ev->queue == queue_ && snd_seq_ev_is_real(ev)) {
            auto stamp = nanoseconds(ev->time.time);
            // An event can arrive after now was read; its later stamp then gives 0 instead of a
            // negative age. With now at 2,000,000,000 and a stamp of 1,997,500,000 the age is 2.5
            // ms.
            if (stamp > 0 && stamp <= now) {
                age = static_cast<double>(now - stamp) / 1e6;
            }
        }
        // Cues share one fixed id whoever sent them. Until that port is open cuesPort_ is -1,
        // which no event's unsigned port number can equal.
        auto source =
            ev->dest.port == cuesPort_ ? std::string("tazu-cues-in") : sourceIdOf(ev->source.client, ev->source.port);
        batch.push_back({std::move(source), std::move(*bytes), age});
    }
    return changed;
}

} // namespace tazu
