/*
 * Accepts WebSocket connections on a plain and an encrypted TCP port and OSC datagrams on UDP, and
 * passes what arrives to the hub, whose answers come back as lists of deliveries that are sent on.
 * After each message and each send, flow control is told and returns decisions: pause or resume
 * reading, log, or set timers. Connections, hub and flow control are shared state and are touched
 * on the serial queue, which outside callers enter through a blocking call. A pairing token that
 * is still loading holds back the encrypted listener, a pairing reset and the Bonjour record until
 * it arrives.
 */
#include "app/relay/RelayServer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <malloc.h>

#include "app/AppLog.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/discovery/BonjourAdvertiser.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/net/DatagramSocket.hpp"
#include "platform/net/StreamListener.hpp"
#include "platform/websocket/ByteStream.hpp"
#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/http/OriginPolicy.hpp"
#include "tazu/kit/relay/Bonjour.hpp"
#include "tazu/kit/relay/RemoteProtocolVersion.hpp"
#include "tazu/kit/text/UTF8.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {
namespace {

// 4,194,304 bytes, given to the hub when it is built. The marks by which flow control judges a
// display are separate and come from the limits.
constexpr std::int64_t highWater = 4 * 1024 * 1024;
// Shared by both listeners and counted together with the attempts a caller says it has already
// made.
constexpr int maxAttempts = 10;
constexpr auto retryDelay = std::chrono::milliseconds(400);
// In seconds, like the two delays below: the time between a close frame going out and the
// connection being ended.
constexpr double closeDelay = 0.25;
// At most about 62 batches a second (1 / 0.016), however many touches the crowd sends.
constexpr double crowdFlushDelay = 0.016;
// Displays that stay caught up this long end a flow-control episode in the log.
constexpr double episodeQuiet = 1.0;
constexpr std::size_t maxReasonCharacters = 120;

void log(const std::string& line)
{
    AppLog::log(line);
}

bool isAddressInUse(const asio::error_code& ec)
{
    return ec == asio::error::address_in_use;
}

// Seconds on the monotonic clock: the crowd's token buckets must not jump with the wall clock.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Header text comes from the client, so it is cut to 80 characters to bound the log line. A
// missing header shows as "-", while an empty one shows as nothing.
std::string headerOrDash(const WebSocketHandshakeRequest& request, std::string_view name)
{
    auto value = request.header(name);
    return value ? UTF8::firstCharacters(*value, 80) : std::string("-");
}

} // namespace

std::shared_ptr<RelayServer> RelayServer::create(AppConfig config, std::shared_ptr<PairingTokenVault> vault)
{
    return create(std::move(config), std::move(vault), Bundle::main().info());
}

std::shared_ptr<RelayServer> RelayServer::create(AppConfig config, std::shared_ptr<PairingTokenVault> vault,
                                                 const Json& bundleInfo)
{
    return create(std::move(config), std::move(vault), bundleInfo, Limits{});
}

// The other overloads end here. The vault callback is set up after construction because it needs a
// weak pointer to an object that a shared pointer already owns.
std::shared_ptr<RelayServer> RelayServer::create(AppConfig config, std::shared_ptr<PairingTokenVault> vault,
                                                 const Json& bundleInfo, Limits limits)
{
    auto relay = std::shared_ptr<RelayServer>(new RelayServer(std::move(config), std::move(vault), bundleInfo, limits));
    std::weak_ptr<RelayServer> weak = relay;
    // The callback holds only weak pointers, so a vault that outlives the relay neither keeps it
    // alive nor calls into a dead one. It moves to the queue before touching the hub and checks
    // again there, since the relay may go away in between.
    relay->vault_->whenLoaded([weak] {
        if (auto self = weak.lock()) {
            self->queue_.async([weak] {
                if (auto s = weak.lock()) {
                    s->onPairingLoaded();
                }
            });
        }
    });
    return relay;
}

// Opens no socket and starts no timer. Listening begins with listen, startEncrypted and startOSC,
// which need the object to be owned by a shared pointer already, as they hand out weak pointers to
// it.
RelayServer::RelayServer(AppConfig config, std::shared_ptr<PairingTokenVault> vault, const Json& bundleInfo,
                         Limits limits)
    : config_(std::move(config)), limits_(limits), hub_(highWater), oscPolicy_(config_.oscMode, config_.oscAllow),
      flow_(RelayFlowControl::Marks{limits.displayHighWater, limits.displayLowWater, limits.readingWindow,
                                    limits.stalledDisplay}),
      vault_(std::move(vault))
{
    auto computer = BonjourAdvertiser::computerName();
    // A computer named "studio" is announced as "TAZU on studio"; a missing or empty name gives
    // "TAZU on Mac".
    serviceName_ = "TAZU on " + (computer && !computer->empty() ? *computer : std::string("Mac"));
    // A vault still reading its store leaves the token checks waiting (see onPairingLoaded).
    if (vault_->loaded()) {
        hub_.pairingToken = vault_->token();
    } else {
        hub_.pairingTokenPending = true;
    }
    hub_.requirePairingToken = config_.requireRemotePairing;
    // Encryption is demanded only when there is an encrypted port on which to meet the demand;
    // with relayTLSPort 0 the setting has no effect.
    hub_.requireEncryption = config_.requireEncryptedRemotes && config_.relayTLSPort != 0;
    hub_.oscMode = std::string(rawValue(oscPolicy_.mode));
    // Kept in a member as well as in the hub's sessions, because the Bonjour record carries the
    // same number.
    protocolVersion_ = RemoteProtocolVersion::current(bundleInfo);
    hub_.sessions().protocolVersion = protocolVersion_;
    hub_.sessions().releaseVersion = AppReleaseVersion::current(bundleInfo);
}

RelayServer::~RelayServer()
{
    // Sockets, connections and timers belong to the queue's thread: end them there first.
    queue_.sync([this] {
        // Running on the queue, stop leaves the advertiser alone, so it is still there to be
        // released below. After an earlier stop only the clearing remains.
        if (!stopped_) {
            stop();
        }
        conns_.clear();
        oscSockets_.clear();
        wsListener_.reset();
        tlsListener_.reset();
    });
    // Outside the queue on purpose: releasing the advertiser waits for another thread, which must
    // not happen while the relay's queue is held.
    advertiser_.reset();
}

// Runs the work on the queue and waits for its result. Calls nest (resetPairing calls
// startEncrypted from inside its own work), so the code relies on sync running the work directly
// when it is already on the queue.
template <typename F> auto RelayServer::onQueue(F&& work)
{
    return queue_.sync(std::forward<F>(work));
}

// ---- WebSocket listeners ----

WebSocketConnection::Options RelayServer::makeWebSocketOptions(const std::string& label)
{
    WebSocketConnection::Options options;
    // 16 MiB, or 16,777,216 bytes, for one message.
    options.maxMessage = 16 * 1024 * 1024;
    options.handshakeDeadline = limits_.handshakeDeadline;
    options.frameDeadline = limits_.frameDeadline;
    std::weak_ptr<RelayServer> weak = weak_from_this();
    std::int64_t appPort = config_.httpPort;
    // Returning nothing lets the handshake through; a returned text is the reason for refusing it.
    // The port of the HTTP server is part of the check, so the verdict depends on the configured
    // httpPort.
    options.checkHandshake = [weak, label,
                              appPort](const WebSocketHandshakeRequest& request) -> std::optional<std::string> {
        // The request path is not looked at.
        auto verdict = OriginPolicy::checkWebSocket(request.headers, appPort);
        if (verdict.isAllowed()) {
            return std::nullopt;
        }
        // The relay's existence decides only whether the refusal is logged. The verdict itself
        // needs nothing from the relay, so a handshake is still refused while the relay is going
        // away.
        if (weak.lock()) {
            log(label + ": rejected handshake (" + *verdict.rejectReason + ") host=" + headerOrDash(request, "Host") +
                " origin=" + headerOrDash(request, "Origin"));
        }
        return verdict.rejectReason;
    };
    return options;
}

// Shared by both ports; call it on the queue. A start that fails at once throws std::system_error,
// which the two callers treat differently, while later success or failure arrives through the
// state callback.
std::shared_ptr<StreamListener> RelayServer::startListener(bool encrypted, int attempt)
{
    const std::uint16_t port = encrypted ? config_.relayTLSPort : config_.relayPort;
    const std::string label = encrypted ? "relay-tls" : "relay";
    // Attempts already made before this call count against the ten.
    auto listener = std::make_shared<StreamListener>(
        queue_.context(), StreamListener::Options{port, maxAttempts - attempt, retryDelay, true});
    std::weak_ptr<RelayServer> weak = weak_from_this();
    StreamListener::Events events;
    if (!encrypted) { // the encrypted listener retries without a word
        // The number continues the caller's count: with 3 attempts already made the listener gets
        // 7 more, and its second retry is logged as "retry 5/10".
        events.retrying = [weak, attempt, port](int retry, const asio::error_code&) {
            if (weak.lock()) {
                log("relay: port " + std::to_string(port) + " in use, retry " + std::to_string(attempt + retry) + "/" +
                    std::to_string(maxAttempts));
            }
        };
    }
    events.acceptResumed = [weak, label](const std::error_code& error, std::uint64_t failures) {
        if (weak.lock()) {
            log(label + ": accept paused: " + error.message() + " (" + std::to_string(failures) +
                " failed), accepting again");
        }
    };
    // The listener keeps these callbacks, so it is captured weakly; a strong pointer would make it
    // own itself. It is passed on to the state handlers so that they can tell which listener is
    // reporting, as a restart may have replaced it.
    listener->start(
        [weak, encrypted](asio::ip::tcp::socket socket) {
            if (auto self = weak.lock()) {
                self->acceptTCP(std::move(socket), encrypted);
            }
        },
        [weak, encrypted, weakListener = std::weak_ptr<StreamListener>(listener)](const asio::error_code& ec) {
            auto self = weak.lock();
            auto listener = weakListener.lock();
            if (!self || !listener) {
                return;
            }
            if (encrypted) {
                self->onEncryptedState(listener, ec);
            } else {
                self->onListenerState(listener, ec);
            }
        },
        std::move(events));
    return listener;
}

// Starts or restarts the plain listener. Returning without an exception does not yet mean that it
// listens: that is known once onListenerState runs.
void RelayServer::listen(int attempt)
{
    onQueue([&] {
        // The earlier listener lets go before a new one asks for the same port.
        if (wsListener_) {
            wsListener_->cancel();
            wsListener_.reset();
        }
        try {
            wsListener_ = startListener(false, attempt);
        } catch (const std::system_error& e) {
            // The state is recorded before the error goes on, so that wsState can still tell why
            // nothing listens. A failed encrypted start, by contrast, is only recorded and logged.
            wsState_ = "FAILED on port " + std::to_string(config_.relayPort) + ": " + e.code().message();
            throw;
        }
    });
}

void RelayServer::onListenerState(const std::shared_ptr<StreamListener>& listener, const asio::error_code& ec)
{
    std::string port = std::to_string(config_.relayPort);
    if (!ec) {
        wsState_ = "listening on ws://0.0.0.0:" + port;
        // Set before advertise, which does nothing until the port is open. Should the token still
        // be loading, advertise returns early and onPairingLoaded calls it again.
        wsListening_ = true;
        log("relay: " + wsState_);
        notify();
        advertise();
        return;
    }
    listener->cancel();
    wsState_ = "FAILED on port " + port + ": " + ec.message();
    log("relay: " + wsState_);
    notify();
}

// Can be called again at will: a port of 0 only sets the state text, a pending token defers the
// start, and a running listener is replaced. A failure leaves the plain listener as it is.
void RelayServer::startEncrypted(int attempt)
{
    onQueue([&] {
        if (config_.relayTLSPort == 0) {
            tlsState_ = "off (relayTLSPort 0)";
            return;
        }
        // Its key is the token: the listener starts once the vault has it.
        if (hub_.pairingTokenPending) {
            // Only remembered. onPairingLoaded takes this flag and starts over from attempt 0,
            // whatever attempt was given here.
            encryptedWaiting_ = true;
            return;
        }
        if (tlsListener_) {
            tlsListener_->cancel();
            tlsListener_.reset();
        }
        // The key comes from the token current now; later handshakes read the key afresh, so a
        // pairing reset only swaps it.
        if (!tlsKey_) {
            tlsKey_ = std::make_shared<EncryptedRelayKey>(vault_->token());
            tlsContext_ = EncryptedRelayContexts::server(tlsKey_);
        } else {
            tlsKey_->setToken(vault_->token());
        }
        try {
            tlsListener_ = startListener(true, attempt);
        } catch (const std::system_error& e) {
            tlsState_ = "OFF — " + e.code().message();
            log("relay-tls: " + tlsState_);
        }
    });
}

void RelayServer::acceptTCP(asio::ip::tcp::socket socket, bool encrypted)
{
    if (!encrypted) {
        // The second argument says whether the connection counts as paired. A plain one has proved
        // nothing yet, while an encrypted one got through a handshake whose key is the token.
        acceptWS(makeTcpByteStream(std::move(socket)), false);
        return;
    }
    // The context exists by now: startEncrypted makes it before it starts the listener whose
    // sockets arrive here.
    auto stream = makeTlsByteStream(std::move(socket), tlsContext_.get());
    log("relay-tls: connection from " + UTF8::firstCharacters(stream->peerAddress(), 60));
    acceptWS(std::move(stream), true);
}

void RelayServer::onEncryptedState(const std::shared_ptr<StreamListener>& listener, const asio::error_code& ec)
{
    if (!ec) {
        tlsState_ = "listening on wss+psk://0.0.0.0:" + std::to_string(config_.relayTLSPort);
    } else {
        listener->cancel();
        // A late report from a listener that was since replaced must not clear its successor. Once
        // the member is empty, the next pairing reset tries to start the encrypted listener again.
        if (tlsListener_ == listener) {
            tlsListener_.reset();
        }
        tlsState_ = "OFF — " + ec.message();
    }
    log("relay-tls: " + tlsState_);
    notify();
}

// ---- Connections ----

void RelayServer::acceptWS(std::unique_ptr<ByteStream> stream, bool paired)
{
    // A socket may still arrive after stop; returning here destroys its stream.
    if (stopped_) {
        return;
    }
    // Numbers only go up and are not used again, so a late callback of an ended connection cannot
    // hit a newer one.
    std::int64_t id = nextId_++;
    auto conn =
        std::make_shared<WebSocketConnection>(std::move(stream), makeWebSocketOptions(paired ? "relay-tls" : "relay"));
    conns_[id] = conn;
    peakConnections_ = std::max(peakConnections_, conns_.size());
    // Taken once from the peer's address and told to the hub together with the pairing, before any
    // message is handled.
    bool loopback = HelperSecurity::isLoopbackAddress(conn->peerAddress());
    hub_.open(id, loopback, paired);

    std::weak_ptr<RelayServer> weak = weak_from_this();
    // The connection's own handlers must not hold it strongly, or it could never be freed.
    std::weak_ptr<WebSocketConnection> weakConn = conn;
    WebSocketConnection::Handlers handlers;
    handlers.message = [weak, id](WebSocketOpcode opcode, std::string&& data) {
        if (auto self = weak.lock()) {
            self->receive(id, opcode, std::move(data));
        }
    };
    handlers.peerClosed = [weakConn](std::uint16_t, const std::string&) {
        if (auto c = weakConn.lock()) {
            c->cancel();
        }
    };
    handlers.receiveError = [weak, weakConn, id](const std::string& error) {
        if (weak.lock()) {
            log("relay rx " + std::to_string(id) + ": " + error);
        }
        if (auto c = weakConn.lock()) {
            c->cancel();
        }
    };
    handlers.written = [weak, id](std::size_t) {
        if (auto self = weak.lock()) {
            self->noteWritten(id);
        }
    };
    // The normal way out of the maps. When the server closed the connection itself, the entry is
    // already gone and drop does nothing.
    handlers.ended = [weak, id] {
        if (auto self = weak.lock()) {
            self->drop(id);
        }
    };
    conn->start(std::move(handlers));
    notify();
}

// Text may change roles and counts, so it is followed by the roster work; binary goes straight to
// its receivers. In both cases flow control hears of the message last, with a roster that already
// reflects it.
void RelayServer::receive(std::int64_t id, WebSocketOpcode opcode, std::string&& data)
{
    // A connection the server already closed is not heard any more.
    if (!conns_.count(id)) {
        return;
    }
    if (opcode == WebSocketOpcode::text) {
        // Comparing the three counts around the message detects that someone took or lost a role.
        // When a connection becomes a display, say, the first count goes from 1 to 2, and the
        // hold, the shell and the read pacing are brought up to date. Ordinary messages skip that
        // work.
        auto before = std::make_tuple(hub_.displayCount(), hub_.remoteCount(), hub_.crowdCount());
        deliver(hub_.text(id, data, monotonicSeconds()));
        if (before != std::make_tuple(hub_.displayCount(), hub_.remoteCount(), hub_.crowdCount())) {
            // A new display may take what the others are behind on.
            updateHold();
            notify();
            paceAudience(id);
        }
        // Touches do not go out with the message that brought them: the hub collects them and one
        // timer sends the batch.
        if (hub_.crowdTouchesPending()) {
            scheduleCrowdFlush();
        }
        carryOut(flow_.received(id, roster()));
        return;
    }
    // The connection's own count of unsent bytes is the one record of them.
    auto unsent = [this](std::int64_t x) -> std::int64_t {
        auto it = conns_.find(x);
        return it == conns_.end() ? 0 : static_cast<std::int64_t>(it->second->unsentBytes());
    };
    // The message is moved into a shared payload, so several receivers can use one buffer without
    // a copy for each.
    deliver(hub_.binary(id, RelayPayload::share(std::move(data)), unsent));
    carryOut(flow_.received(id, roster()));
}

// Sends in list order. An earlier delivery can remove connections that later ones name, so each
// target is looked up afresh and skipped when gone.
void RelayServer::deliver(const RelayDeliveries& deliveries)
{
    for (const auto& d : deliveries) {
        auto it = conns_.find(d.to);
        if (it == conns_.end()) {
            continue;
        }
        const RelayPayload& payload = d.payload;
        if (payload.kind() == RelayPayload::Kind::close) {
            // A close travels in the same list as the messages, so what was listed before it for
            // that connection is sent first. Its data is the reason text.
            closeConnection(d.to, payload.data());
            continue;
        }
        auto opcode = payload.kind() == RelayPayload::Kind::text ? WebSocketOpcode::text : WebSocketOpcode::binary;
        auto conn = it->second;
        auto outcome = payload.pieces() ? conn->send(opcode, payload.pieces()) : conn->send(opcode, payload.shared());
        // A dropped message is not reported to flow control as sent. Unless the connection
        // overflowed, it stays open and only this message is lost.
        if (outcome == WebSocketConnection::SendOutcome::dropped) {
            if (conn->overflowed()) {
                // Over the unsent bound: the connection is closing itself with 1013.
                log("relay close " + std::to_string(d.to) + ": too far behind (1013)");
                forgetConnection(d.to);
            }
            continue;
        }
        noteSent(d.to, *conn);
    }
}

// The id must be in conns_, as deliver has checked: the lookup by brackets would otherwise add an
// empty entry. The relay forgets the connection at once, though the socket lives a little longer.
void RelayServer::closeConnection(std::int64_t id, const std::string& reason)
{
    log("relay close " + std::to_string(id) + ": " + reason);
    auto conn = conns_[id];
    std::weak_ptr<RelayServer> weak = weak_from_this();
    // The callback holds the connection strongly because conns_ is about to let go of it. That
    // keeps it alive until the close frame is written and the 0.25 seconds have passed; if the
    // relay is gone by then, it is ended without the wait.
    conn->close(WebSocketCloseCode::relay, UTF8::firstCharacters(reason, maxReasonCharacters), [weak, conn] {
        // The close frame is out: give the peer a moment to read it, then end the connection.
        if (auto self = weak.lock()) {
            self->queue_.after(seconds(closeDelay), [conn] { conn->cancel(); });
        } else {
            conn->cancel();
        }
    });
    forgetConnection(id);
}

void RelayServer::drop(std::int64_t id)
{
    if (conns_.count(id)) {
        forgetConnection(id);
    }
}

// The server is done with the connection: the hub hears no more of it, flow control lets go of it.
void RelayServer::forgetConnection(std::int64_t id)
{
    // Erased first, so that deliveries still naming this id are skipped and the memory check sees
    // the smaller count. The hub must close it before updateHold, which reads the roster from the
    // hub.
    conns_.erase(id);
    carryOut(flow_.forgotten(id));
    trimMemoryLater();
    auto more = hub_.close(id);
    // One display fewer may leave only displays that are behind.
    updateHold();
    notify();
    // Closing one connection can produce messages for others, and sending those can lead back here
    // for another one. Each round removes a connection, so this ends.
    deliver(more);
}

// ---- Flow control ----

RelayFlowControl::Roster RelayServer::roster() const
{
    return {hub_.idsOf(RelayRole::display), hub_.idsOf(RelayRole::remote), hub_.idsOf(RelayRole::crowd)};
}

// Called after a successful send, when the unsent count already includes the new message. The
// acknowledged count is passed as a function, so it is fetched only if flow control asks for it.
void RelayServer::noteSent(std::int64_t id, WebSocketConnection& conn)
{
    auto acknowledged = [&conn] { return conn.bytesAcknowledged(); };
    carryOut(
        flow_.sent(id, conn.unsentBytes(), acknowledged, hub_.oscDropped, roster(), std::chrono::steady_clock::now()));
}

void RelayServer::noteWritten(std::int64_t id)
{
    // Stays empty when the connection is gone, which flow control can tell apart from a connection
    // with 0 bytes unsent.
    std::optional<std::size_t> unsent;
    if (auto it = conns_.find(id); it != conns_.end()) {
        unsent = it->second->unsentBytes();
    }
    carryOut(flow_.written(id, unsent, roster(), std::chrono::steady_clock::now()));
}

// An audience phone's touches wait up to 16 ms for their batch anyway and nothing else it sends is
// timed to the frame, so it is heard a few milliseconds late, together with the rest of the crowd:
// a crowd then wakes the relay a few hundred times a second instead of once or twice per message.
void RelayServer::paceAudience(std::int64_t id)
{
    // Runs after any change of the counts, so the role is checked: the sender may have become a
    // display or a remote, whose reads are not delayed.
    auto it = conns_.find(id);
    if (it != conns_.end() && hub_.role(id) == RelayRole::crowd) {
        it->second->paceReads();
    }
}

void RelayServer::updateHold()
{
    carryOut(flow_.rosterChanged(roster(), std::chrono::steady_clock::now()));
}

// The one place where flow control's decisions take effect; it only decides and does not touch
// connections or timers itself. They are carried out in the order given.
void RelayServer::carryOut(const RelayFlowDecisions& decisions)
{
    using Kind = RelayFlowDecision::Kind;
    for (const auto& decision : decisions) {
        switch (decision.kind) {
        case Kind::pauseReading:
        case Kind::resumeReading:
            // The decision may concern a connection that has since been forgotten; it then has no
            // effect.
            if (auto it = conns_.find(decision.id); it != conns_.end()) {
                if (decision.kind == Kind::pauseReading) {
                    it->second->pauseReading();
                } else {
                    it->second->resumeReading();
                }
            }
            break;
        case Kind::log: log(decision.text); break;
        case Kind::scheduleProgressCheck: scheduleProgressCheck(); break;
        case Kind::cancelProgressCheck: cancel(progressCheck_); break;
        case Kind::scheduleEpisodeEnd: scheduleEpisodeEnd(); break;
        case Kind::cancelEpisodeEnd: cancel(episodeEnd_); break;
        }
    }
}

// Clears the handle too, so that an empty member means no timer is waiting.
void RelayServer::cancel(std::shared_ptr<WorkItem>& work)
{
    if (work) {
        work->cancel();
        work.reset();
    }
}

void RelayServer::checkProgress()
{
    // Cleared before the decisions are carried out, because one of them may schedule the next
    // check; clearing afterwards would lose the handle of that new timer.
    progressCheck_.reset();
    std::map<std::int64_t, std::optional<std::uint64_t>> acknowledged;
    // Only displays that are behind are measured. One without a connection is left out of the map,
    // which is different from an entry without a value.
    for (auto id : flow_.behindDisplays()) {
        if (auto it = conns_.find(id); it != conns_.end()) {
            acknowledged[id] = it->second->bytesAcknowledged();
        }
    }
    carryOut(flow_.progressChecked(acknowledged, roster(), std::chrono::steady_clock::now()));
}

void RelayServer::scheduleProgressCheck()
{
    std::weak_ptr<RelayServer> weak = weak_from_this();
    progressCheck_ = queue_.after(flow_.progressPeriod(), [weak] {
        if (auto self = weak.lock()) {
            self->checkProgress();
        }
    });
}

// Displays that stay caught up for a moment end the episode with one line.
void RelayServer::scheduleEpisodeEnd()
{
    std::weak_ptr<RelayServer> weak = weak_from_this();
    episodeEnd_ = queue_.after(seconds(episodeQuiet), [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->episodeEnd_.reset();
        log(self->flow_.episodeEnded(self->hub_.oscDropped));
    });
}

// After a burst of connections the allocator keeps their memory; hand it back once many are gone.
void RelayServer::trimMemoryLater()
{
    // One trim at a time, and only after enough connections have gone since the peak. Were the
    // limit 50, a peak of 120 would bring a trim once 70 are left, as 120 is no longer below 70 +
    // 50.
    if (trim_ || peakConnections_ < conns_.size() + limits_.trimAfterClosed) {
        return;
    }
    std::weak_ptr<RelayServer> weak = weak_from_this();
    trim_ = queue_.after(seconds(1.0), [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->trim_.reset();
        // The peak starts again from the present count, otherwise the next closed connection would
        // trigger another trim.
        self->peakConnections_ = self->conns_.size();
        ::malloc_trim(0);
    });
}

void RelayServer::scheduleCrowdFlush()
{
    // A waiting timer also covers touches that arrive later, so the first touch of a batch sets
    // the time and later ones do not push it back.
    if (crowdFlush_ && !crowdFlush_->isCancelled()) {
        return;
    }
    std::weak_ptr<RelayServer> weak = weak_from_this();
    crowdFlush_ = queue_.after(seconds(crowdFlushDelay), [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Cleared before the batch goes out, so that new touches can start the next timer. The
        // flush is queued once more and so runs after work already waiting in the queue, whose
        // touches can still join it.
        self->crowdFlush_.reset();
        self->queue_.async([weak] {
            if (auto s = weak.lock()) {
                s->deliver(s->hub_.flushCrowdTouches());
            }
        });
    });
}

// ---- OSC ----

void RelayServer::startOSC()
{
    onQueue([&] {
        if (config_.oscPort == 0) {
            oscState_ = "off (oscPort 0)";
            queue_.async([weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->hub_.oscPort = 0;
                }
            });
            return;
        }
        // Entries the policy could not use do not stop OSC; they are named in one log line of at
        // most 200 characters of entries.
        if (!oscPolicy_.rejectedEntries.empty()) {
            std::string joined;
            for (const auto& entry : oscPolicy_.rejectedEntries) {
                joined += (joined.empty() ? "" : ", ") + entry;
            }
            log("osc: ignored invalid -oscAllow entries: " + UTF8::firstCharacters(joined, 200));
        }
        openOSCSockets();
    });
}

void RelayServer::openOSCSockets()
{
    // "local" listens on both loopback addresses; the other modes on every interface, where the
    // policy then judges each sender.
    const bool local = oscPolicy_.bindLoopbackOnly();
    const std::uint16_t port = config_.oscPort;
    // The old sockets are closed first, as the new ones need the same port.
    closeOSCSockets();
    auto primary = std::make_shared<DatagramSocket>(queue_.context());
    asio::error_code ec = primary->bind(local ? asio::ip::address(asio::ip::address_v4::loopback())
                                              : asio::ip::address(asio::ip::address_v6::any()),
                                        port);
    // Kept even when the bind failed: the queued report below recognises its own attempt by this
    // first socket.
    oscSockets_ = {primary};
    std::shared_ptr<DatagramSocket> second;
    asio::error_code secondError;
    // Only tried when the IPv4 loopback bind worked. If IPv6 fails, OSC goes on with IPv4 alone
    // and the failure is just logged.
    if (!ec && local) {
        second = std::make_shared<DatagramSocket>(queue_.context());
        secondError = second->bind(asio::ip::address_v6::loopback(), port);
        if (!secondError) {
            oscSockets_.push_back(second);
        }
    }
    // The listener's state is reported from the queue.
    queue_.async([weak = weak_from_this(), ec, secondError, local, primary] {
        auto self = weak.lock();
        // Another call may have replaced the sockets before this report runs; the older attempt
        // must then not overwrite the newer one's state.
        if (!self || self->oscSockets_.empty() || self->oscSockets_.front() != primary) {
            return;
        }
        std::string port = std::to_string(self->config_.oscPort);
        if (ec) {
            self->hub_.oscPort = 0;
            self->hub_.oscError = isAddressInUse(ec) ? "UDP " + port + " is in use by another app" : ec.message();
            self->oscState_ = "OFF — " + self->hub_.oscError;
            self->closeOSCSockets();
        } else {
            self->hub_.oscPort = self->config_.oscPort;
            self->hub_.oscError.clear();
            self->oscState_ = "listening on udp://" + std::string(local ? "127.0.0.1" : "0.0.0.0") + ":" + port + " (" +
                              std::string(rawValue(self->oscPolicy_.mode)) + ")";
            if (secondError) {
                log("osc: not listening on [::1]:" + port + ": " + secondError.message());
            }
            // Receiving starts only here, after the hub has its port and the state text is set, so
            // no datagram is handled before that.
            for (const auto& socket : self->oscSockets_) {
                socket->receive([weak](std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& sender) {
                    if (auto s = weak.lock()) {
                        s->onDatagram(bytes, sender);
                    }
                });
            }
        }
        log("osc: " + self->oscState_);
        self->notify();
    });
}

void RelayServer::closeOSCSockets()
{
    // The closed sockets stay in the list until openOSCSockets replaces it or the destructor
    // clears it.
    for (const auto& socket : oscSockets_) {
        socket->close();
    }
}

void RelayServer::onDatagram(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& sender)
{
    std::string address = ByteStream::addressText(sender.address());
    // The sender is judged before the content is looked at, so even an empty datagram from a
    // refused address is counted. Refusals are logged at 1, 100, 200 and so on, which keeps a
    // flood from filling the log.
    if (!oscPolicy_.allows(address)) {
        hub_.oscRejected += 1;
        if (hub_.oscRejected == 1 || hub_.oscRejected % 100 == 0) {
            log("osc: dropped packets from " + UTF8::firstCharacters(address, 60) + " (mode " +
                std::string(rawValue(oscPolicy_.mode)) + ", " + std::to_string(hub_.oscRejected) + " total)");
        }
        return;
    }
    if (bytes.empty()) {
        return;
    }
    if (flow_.dropsEveryDatagram(hub_.idsOf(RelayRole::display))) {
        // No display could take it: not even decoded.
        hub_.oscDropped += static_cast<std::int64_t>(hub_.idsOf(RelayRole::display).size());
        return;
    }
    bool v6 = address.find(':') != std::string::npos;
    // An IPv6 address contains colons itself, so it is put in brackets to set the port apart.
    std::string peer = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(sender.port());
    auto deliveries = hub_.oscPacket(bytes, peer);
    // The copies for displays that are behind are dropped and counted, one per display.
    hub_.oscDropped += flow_.dropCopiesToBehind(deliveries);
    deliver(deliveries);
}

// ---- Bonjour ----

std::vector<std::pair<std::string, std::string>> RelayServer::txtRecord() const
{
    std::vector<std::pair<std::string, std::string>> txt = {
        {std::string(Bonjour::txtHTTP), std::to_string(config_.httpPort)},
        {std::string(Bonjour::txtRelay), std::to_string(config_.relayPort)},
        {std::string(Bonjour::txtOSC), std::to_string(config_.oscPort)},
        {std::string(Bonjour::txtVersion), std::to_string(protocolVersion_)},
    };
    // Left out altogether when there is no encrypted port, whereas the OSC port is listed even
    // when it is 0.
    if (config_.relayTLSPort != 0) {
        txt.emplace_back(std::string(Bonjour::txtRelayTLS), std::to_string(config_.relayTLSPort));
    }
    txt.emplace_back(std::string(Bonjour::txtMacId), vault_->macId());
    return txt;
}

void RelayServer::advertise()
{
    // The record carries this machine's id, which the vault may still be reading.
    if (advertiser_ || !wsListener_ || !wsListening_ || hub_.pairingTokenPending) {
        return;
    }
    BonjourAdvertiser::Service service{serviceName_, std::string(Bonjour::serviceType), wsListener_->port(),
                                       txtRecord()};
    std::weak_ptr<RelayServer> weak = weak_from_this();
    advertiser_ = std::make_unique<BonjourAdvertiser>(std::move(service),
                                                      [weak](BonjourAdvertiser::Event event, const std::string& text) {
                                                          if (auto self = weak.lock()) {
                                                              // The event is moved to the relay's queue, which
                                                              // owns the state text, and the relay's existence is
                                                              // checked again there.
                                                              self->queue_.async([weak, event, text] {
                                                                  if (auto s = weak.lock()) {
                                                                      s->onAdvertisement(static_cast<int>(event), text);
                                                                  }
                                                              });
                                                          }
                                                      });
}

void RelayServer::onAdvertisement(int event, const std::string& text)
{
    switch (static_cast<BonjourAdvertiser::Event>(event)) {
    case BonjourAdvertiser::Event::added: bonjourState_ = "advertised " + text; break;
    case BonjourAdvertiser::Event::removed: bonjourState_ = "removed"; break;
    case BonjourAdvertiser::Event::failed:
        // No daemon (or one that refuses): the relay runs on without the advertisement.
        bonjourState_ = "OFF — " + text;
        break;
    }
    log("bonjour: " + bonjourState_);
    notify();
}

// ---- Shell entry points ----

void RelayServer::stop()
{
    onQueue([&] {
        // Set first: a socket accepted later is turned away by acceptWS, and a token that loads
        // later is ignored by onPairingLoaded.
        stopped_ = true;
        if (wsListener_) {
            wsListener_->cancel();
        }
        if (tlsListener_) {
            tlsListener_->cancel();
        }
        closeOSCSockets();
        if (crowdFlush_) {
            crowdFlush_->cancel();
        }
        if (trim_) {
            trim_->cancel();
        }
        if (episodeEnd_) {
            episodeEnd_->cancel();
        }
        if (progressCheck_) {
            progressCheck_->cancel();
        }
        // In the order the connections were opened.
        std::vector<std::int64_t> ids;
        ids.reserve(conns_.size());
        for (const auto& entry : conns_) {
            ids.push_back(entry.first);
        }
        std::sort(ids.begin(), ids.end());
        for (auto id : ids) {
            conns_.at(id)->cancel();
        }
    });
    // Withdrawing the service waits for Avahi's thread; never do that on the relay queue.
    if (!queue_.isCurrent()) {
        // The pointer is taken out on the queue, where advertise may use it, and the advertiser is
        // destroyed on the caller's thread.
        auto advertiser = onQueue([&] { return std::move(advertiser_); });
        advertiser.reset();
    }
}

void RelayServer::onPairingLoaded()
{
    if (stopped_) {
        return;
    }
    hub_.pairingToken = vault_->token();
    // Must be cleared before the calls below: resetPairing and startEncrypted would otherwise put
    // themselves off again, and advertise would return early.
    hub_.pairingTokenPending = false;
    // Both flags are taken and cleared together. When a reset was waiting as well, it alone is
    // run, so the encrypted listener is not started twice.
    const bool startEncryptedNow = std::exchange(encryptedWaiting_, false);
    if (std::exchange(resetWaiting_, false)) {
        resetPairing(); // also starts the encrypted listener
    } else if (startEncryptedNow) {
        startEncrypted(0);
    }
    advertise();
    notify();
}

// Returns the new token, or an empty text when the reset has to wait for the stored one;
// onPairingLoaded then carries it out and the caller does not get the token from this call.
std::string RelayServer::resetPairing()
{
    return onQueue([&] {
        if (hub_.pairingTokenPending) {
            // Rotating now would race the token the store is still giving; the reset follows the read.
            resetWaiting_ = true;
            log("pairing: reset pairing waits for the keyring");
            return std::string();
        }
        // The vault changes first, and the hub then takes the same token and names the connections
        // to close. startEncrypted below reads its key from the vault, so it too gets the new
        // token.
        std::string token = vault_->rotate();
        auto closes = hub_.rotatePairingToken(token);
        log("pairing: token rotated (reset pairing), closing " + std::to_string(closes.size()) +
            " connection(s), persisted=" + (vault_->persisted() ? "true" : "false"));
        deliver(closes);
        if (tlsListener_ && tlsKey_) {
            // The encrypted listener keeps its socket; new handshakes need the new key.
            tlsKey_->setToken(token);
        } else {
            startEncrypted(0);
        }
        notify();
        return token;
    });
}

RelayServer::Counts RelayServer::counts()
{
    // Read in one piece of work, so the numbers belong to the same moment. Like the other getters
    // below, it waits for the queue to finish what it is doing.
    return onQueue([&] {
        return Counts{hub_.displayCount(), hub_.remoteCount(), hub_.crowdCount(), hub_.crowdEnabled()};
    });
}

std::size_t RelayServer::connectionCount()
{
    return onQueue([&] { return conns_.size(); });
}

std::int64_t RelayServer::oscDropped()
{
    return onQueue([&] { return hub_.oscDropped; });
}

std::string RelayServer::wsState()
{
    return onQueue([&] { return wsState_; });
}

std::string RelayServer::oscState()
{
    return onQueue([&] { return oscState_; });
}

std::string RelayServer::bonjourState()
{
    return onQueue([&] { return bonjourState_; });
}

std::string RelayServer::tlsState()
{
    return onQueue([&] { return tlsState_; });
}

// Can be called from the queue without waiting: the callback runs later on the main queue and
// carries no data, so the listener fetches the counts and states it wants. It is looked up only at
// that point, and nothing happens if none is set or the relay is gone.
void RelayServer::notify()
{
    MainQueue::async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->onState) {
            self->onState();
        }
    });
}

} // namespace tazu
