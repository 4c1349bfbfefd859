#pragma once
// The ALSA sequencer behind the MIDI bridge: client "TAZU", the input port "TAZU In" (subscribed
// to the sources the bridge connects and to System:Announce) and the destination "TAZU Cues In"
// that other programs can send to. One reader thread reads every event, converts each to MIDI 1.0
// bytes with its age and hands each batch to the hooks. Without a sequencer device opening fails
// with the system's status and alsa-lib prints nothing.
#include <memory>
#include <mutex>
#include <thread>

#include "platform/midi/MIDIBackend.hpp"

typedef struct _snd_seq snd_seq_t;

namespace tazu {

class AlsaSequencer : public MIDIBackend {
public:
    AlsaSequencer();
    ~AlsaSequencer() override;
    AlsaSequencer(const AlsaSequencer&) = delete;
    AlsaSequencer& operator=(const AlsaSequencer&) = delete;

    int openClient(Hooks hooks) override;
    int openInputPort() override;
    int openCuesDestination() override;
    std::vector<MIDISource> sources() override;
    void connect(const std::string& sourceId) override;
    void disconnect(const std::string& sourceId) override;

    // The client number, -1 before the client is open.
    int clientId() const { return client_; }

private:
    struct SeqCloser {
        void operator()(snd_seq_t* seq) const;
    };
    void readLoop();
    // Reads what is waiting; true when clients or ports came or went.
    bool drain(std::vector<MIDIDelivery>& batch);
    void subscription(const std::string& sourceId, bool subscribe);

    std::mutex mutex_; // the handle is shared by the reader thread and the bridge's calls
    std::unique_ptr<snd_seq_t, SeqCloser> seq_;
    Hooks hooks_;
    int client_ = -1;
    int inPort_ = -1;
    int cuesPort_ = -1;
    int queue_ = -1; // stamps subscribed events with the time they arrived
    int wake_ = -1;  // eventfd that ends the reader
    std::thread reader_;
};

} // namespace tazu
