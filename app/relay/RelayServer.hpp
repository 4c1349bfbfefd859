#pragma once
// The network front end of the remote relay: the plain WebSocket listener (advertised over
// Bonjour), the encrypted WebSocket listener (TLS 1.2 with the pairing key) and the OSC listener
// on UDP. It numbers every WebSocket connection, hands what arrives to the relay hub, carries out
// the hub's deliveries in order, and keeps the state texts and counts for the status display.
//
// Flow control, per display: a display with more unsent than the high-water mark (until it is under
// the low-water mark again) has its own OSC datagrams dropped and counted. While such a display
// still reads, the remotes and crowd members that feed every display are not read (TCP holds them
// back), so flat-out remotes never overrun it. One that has stopped reading holds nobody back: the
// others get every message, and its own text queues up to the unsent bound, which closes it (1013).
//
// Everything runs on the serial queue "tazu.relay". The shell's calls hop onto it synchronously;
// `onState` is raised on the main queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "app/AppConfig.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/StreamListener.hpp"
#include "platform/tls/EncryptedRelayContexts.hpp"
#include "platform/websocket/WebSocketConnection.hpp"
#include "tazu/kit/osc/OSCPolicy.hpp"
#include "tazu/kit/pairing/PairingTokenVault.hpp"
#include "tazu/kit/relay/IdMap.hpp"
#include "tazu/kit/relay/RelayFlowControl.hpp"
#include "tazu/kit/relay/RelayHub.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class BonjourAdvertiser;
class DatagramSocket;

class RelayServer : public std::enable_shared_from_this<RelayServer> {
public:
    struct Counts {
        std::int64_t displays = 0;
        std::int64_t remotes = 0;
        std::int64_t crowd = 0;
        bool crowdEnabled = false;
    };

    // Fixed limits (no setting); tests shorten them.
    struct Limits {
        // A connection must be through its TLS and WebSocket handshakes within this time.
        std::chrono::milliseconds handshakeDeadline{10'000};
        // A frame that has begun must be whole within the same time.
        std::chrono::milliseconds frameDeadline{10'000};
        // Flow control marks of a display's unsent bytes.
        std::size_t displayHighWater = 1024 * 1024;
        std::size_t displayLowWater = 256 * 1024;
        // A display past the mark whose peer reads nothing for this long no longer holds the remotes
        // back while another display could take their messages...
        std::chrono::milliseconds readingWindow{500};
        // ...and after this long not even when every display is behind (a page busy for a moment
        // keeps what it is sent).
        std::chrono::milliseconds stalledDisplay{10'000};
        // Memory is handed back to the system once this many connections have gone since the peak.
        std::size_t trimAfterClosed = 256;
    };

    // Builds the server; starts nothing. `bundleInfo` is the bundle's information (protocol and
    // release versions); by default the main bundle's.
    static std::shared_ptr<RelayServer> create(AppConfig config, std::shared_ptr<PairingTokenVault> vault);
    static std::shared_ptr<RelayServer> create(AppConfig config, std::shared_ptr<PairingTokenVault> vault,
                                               const Json& bundleInfo);
    static std::shared_ptr<RelayServer> create(AppConfig config, std::shared_ptr<PairingTokenVault> vault,
                                               const Json& bundleInfo, Limits limits);
    ~RelayServer();

    // Starts the plain listener and its advertisement. Throws std::system_error when the listener
    // cannot be created; a busy port is retried 0.4 s apart, at most 10 attempts in all.
    void listen(int attempt = 0);
    // Starts the OSC listener, or records that it is off.
    void startOSC();
    // Starts the encrypted listener, or records that it is off.
    void startEncrypted(int attempt = 0);
    // Cancels the three listeners and every connection.
    void stop();
    // Rotates the pairing token, closes the connections that depended on it, and gives the
    // encrypted listener the new key. Returns the new token. While the vault is still reading its
    // store, the reset is made once it has read it, and the text returned is empty.
    std::string resetPairing();

    Counts counts();
    std::string wsState();
    std::string oscState();
    std::string bonjourState();
    std::string tlsState();

    const std::string& serviceName() const { return serviceName_; }

    // Set by the shell before listen(); run on the main queue after state changes.
    std::function<void()> onState;

    // The queue everything runs on (tests wait on it).
    SerialQueue& queue() { return queue_; }

    // The TXT record of the advertisement, in the order written.
    std::vector<std::pair<std::string, std::string>> txtRecord() const;

    // Open WebSocket connections and the datagrams dropped by flow control (tests read them).
    std::size_t connectionCount();
    std::int64_t oscDropped();

private:
    RelayServer(AppConfig config, std::shared_ptr<PairingTokenVault> vault, const Json& bundleInfo, Limits limits);

    WebSocketConnection::Options makeWebSocketOptions(const std::string& label);
    void acceptWS(std::unique_ptr<ByteStream> stream, bool paired);
    void receive(std::int64_t id, WebSocketOpcode opcode, std::string&& data);
    void deliver(const RelayDeliveries& deliveries);
    void closeConnection(std::int64_t id, const std::string& reason);
    void drop(std::int64_t id);
    std::shared_ptr<StreamListener> startListener(bool encrypted, int attempt);
    void acceptTCP(asio::ip::tcp::socket socket, bool encrypted);
    void onListenerState(const std::shared_ptr<StreamListener>& listener, const asio::error_code& ec);
    void onEncryptedState(const std::shared_ptr<StreamListener>& listener, const asio::error_code& ec);
    void forgetConnection(std::int64_t id);
    RelayFlowControl::Roster roster() const;
    void noteSent(std::int64_t id, WebSocketConnection& conn);
    void noteWritten(std::int64_t id);
    void updateHold();
    void paceAudience(std::int64_t id);
    void carryOut(const RelayFlowDecisions& decisions);
    static void cancel(std::shared_ptr<WorkItem>& work);
    void checkProgress();
    void scheduleProgressCheck();
    void scheduleEpisodeEnd();
    void trimMemoryLater();
    void advertise();
    // The vault has read its store: the token checks, the encrypted listener and the advertisement
    // that waited for it go ahead.
    void onPairingLoaded();
    void onAdvertisement(int event, const std::string& text);
    void openOSCSockets();
    void closeOSCSockets();
    void onDatagram(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& sender);
    void scheduleCrowdFlush();
    void notify();
    template <typename F> auto onQueue(F&& work);

    AppConfig config_;
    Limits limits_;
    RelayHub hub_;
    SerialQueue queue_{"tazu.relay"};
    std::shared_ptr<StreamListener> wsListener_;
    std::shared_ptr<StreamListener> tlsListener_;
    std::vector<std::shared_ptr<DatagramSocket>> oscSockets_; // the first one decides the state
    OSCSourcePolicy oscPolicy_;
    // Looked up for every message and every delivery.
    IdMap<std::shared_ptr<WebSocketConnection>> conns_;
    RelayFlowControl flow_;
    // The timers flow control asks for: the look at the displays' progress, and the quiet moment
    // that ends an episode in the log.
    std::shared_ptr<WorkItem> progressCheck_;
    std::shared_ptr<WorkItem> episodeEnd_;
    std::size_t peakConnections_ = 0;
    std::shared_ptr<WorkItem> trim_;
    std::int64_t nextId_ = 1;
    std::string wsState_ = "starting";
    std::string oscState_ = "starting";
    std::string bonjourState_ = "starting";
    std::string tlsState_ = "starting";
    std::string serviceName_;
    std::int64_t protocolVersion_ = 1;
    std::shared_ptr<PairingTokenVault> vault_;
    std::shared_ptr<EncryptedRelayKey> tlsKey_;
    SslContextPtr tlsContext_;
    std::unique_ptr<BonjourAdvertiser> advertiser_;
    std::shared_ptr<WorkItem> crowdFlush_;
    bool stopped_ = false;
    bool wsListening_ = false;
    bool encryptedWaiting_ = false;
    bool resetWaiting_ = false;
};

} // namespace tazu
