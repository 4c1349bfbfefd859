// The ALSA sequencer client: the real one where a sequencer device exists, else its clean failure.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/midi/AlsaSequencer.hpp"
#include "support/Files.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// Looks only for the device node, not for permission to open it. Both tests ask it and skip on
// opposite answers, so on a given machine one runs and the other is skipped.
bool haveSequencer()
{
    return std::filesystem::exists("/dev/snd/seq");
}

// Everything written to the standard error while the work runs.
template <typename F> std::string stderrOf(F&& work)
{
    test::TempDir folder("alsa-stderr");
    auto file = folder.path() / "stderr";
    // Descriptor 2 itself is swapped, not a C++ stream, so text written from C code such as the
    // ALSA library is caught too. The duplicate keeps the real standard error reachable for the
    // way back.
    int saved = ::dup(2);
    int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(into, 2);
    // The flush that follows the work has to come before descriptor 2 is put back, or text still
    // buffered would go to the real standard error and be missing from the file.
    work();
    ::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(into);
    return test::readFile(file);
}

TEST(AlsaSequencer, WithoutASequencerDeviceOpeningFailsWithItsStatusAndPrintsNothing)
{
    if (haveSequencer()) {
        GTEST_SKIP() << "a sequencer device exists; the real client is tested instead";
    }
    int status = 0;
    auto printed = stderrOf([&] {
        // Built and destroyed inside the capture, so output from the constructor, the failed open
        // or the destructor would count.
        AlsaSequencer sequencer;
        status = sequencer.openClient({});
    });
    EXPECT_LT(status, 0);
    EXPECT_EQ(printed, "");
}

TEST(AlsaSequencer, TheClientIsListedAndANoteToTheCuesDestinationArrives)
{
    if (!haveSequencer()) {
        GTEST_SKIP() << "no /dev/snd/seq here";
    }
    // Declared before the sequencer so that they outlive it, since its callback refers to them.
    // The test thread later just blocks, so messages have to come in on another thread, hence the
    // mutex.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<MIDIDelivery> received;
    AlsaSequencer sequencer;
    MIDIBackend::Hooks hooks;
    hooks.onMessages = [&](std::vector<MIDIDelivery> batch) {
        std::lock_guard lock(mutex);
        received.insert(received.end(), batch.begin(), batch.end());
        arrived.notify_all();
    };
    ASSERT_EQ(sequencer.openClient(hooks), 0);
    ASSERT_EQ(sequencer.openInputPort(), 0);
    ASSERT_EQ(sequencer.openCuesDestination(), 0);

    // Another client: it sees "TAZU" and sends a note to the cues destination.
    snd_seq_t* peer = nullptr;
    ASSERT_EQ(snd_seq_open(&peer, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_malloc(&info);
    ASSERT_EQ(snd_seq_get_any_client_info(peer, sequencer.clientId(), info), 0);
    EXPECT_STREQ(snd_seq_client_info_get_name(info), "TAZU");
    snd_seq_client_info_free(info);

    int out = snd_seq_create_simple_port(peer, "test out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    ASSERT_GE(out, 0);
    snd_seq_port_info_t* cues = nullptr;
    snd_seq_port_info_malloc(&cues);
    int cuesPort = -1;
    snd_seq_port_info_set_client(cues, sequencer.clientId());
    // The query looks for the next port above the number stored here, so -1 lets port 0 be found.
    // Each hit is written back into the same record, and a negative result ends the walk.
    snd_seq_port_info_set_port(cues, -1);
    while (snd_seq_query_next_port(peer, cues) >= 0) {
        if (std::string(snd_seq_port_info_get_name(cues)) == "TAZU Cues In") {
            cuesPort = snd_seq_port_info_get_port(cues);
        }
    }
    snd_seq_port_info_free(cues);
    ASSERT_GE(cuesPort, 0);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, out);
    // Naming one client and port reaches the destination without a subscription. The direct mark
    // bypasses the queues, and the direct output call needs no drain afterwards.
    snd_seq_ev_set_dest(&ev, sequencer.clientId(), cuesPort);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, 60, 100);
    snd_seq_event_output_direct(peer, &ev);

    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so a note that arrived before this point is not
    // missed.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].sourceId, "tazu-cues-in");
    // Note on is 0x90 plus the channel, here 0, followed by the note 60 and the velocity 100 set
    // on the event.
    EXPECT_EQ(received[0].bytes, (std::vector<std::uint8_t>{0x90, 60, 100}));
    lock.unlock();
    snd_seq_close(peer);
}

} // namespace
