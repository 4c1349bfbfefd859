#pragma once
// The routing core of the remote relay: it knows the role of every relay connection, checks each
// registration, and routes JSON texts between displays (engine pages), remotes (phones, web
// remotes) and crowd members (audience phones), binary media frames from remotes to displays, and
// OSC input to displays.
//
// No locks, no I/O: every operation runs to completion on the relay queue and returns the ordered
// list of deliveries (send a text, send binary bytes, close with a reason word) that the relay
// server carries out in that order.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "tazu/kit/relay/CrowdChannel.hpp"
#include "tazu/kit/relay/IdMap.hpp"
#include "tazu/kit/relay/RemoteSessions.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/text/PieceText.hpp"

namespace tazu {

enum class RelayRole { display, remote, crowd, unknown };

std::string_view relayRoleText(RelayRole role);

// Message bytes shared by every connection they go to: a fan-out never copies them.
using RelayBytes = std::shared_ptr<const std::string>;

class RelayPayload {
public:
    enum class Kind { text, binary, close };

    static RelayPayload text(RelayBytes message) { return {Kind::text, std::move(message)}; }
    static RelayPayload text(std::string message) { return text(share(std::move(message))); }
    // A text sent as its pieces, never joined on the way out.
    static RelayPayload text(PieceText message);
    static RelayPayload binary(RelayBytes bytes) { return {Kind::binary, std::move(bytes)}; }
    static RelayPayload close(std::string reason) { return {Kind::close, share(std::move(reason))}; }

    Kind kind() const { return kind_; }
    // The text message, the binary bytes, or the close reason word (a text in pieces is joined).
    const std::string& data() const;
    // The bytes to send: one block, or (null) the pieces of a text.
    const RelayBytes& shared() const { return data_; }
    const std::shared_ptr<const PieceText>& pieces() const { return pieces_; }

    bool operator==(const RelayPayload& other) const { return kind_ == other.kind_ && data() == other.data(); }

    static RelayBytes share(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

private:
    RelayPayload(Kind kind, RelayBytes data) : kind_(kind), data_(data ? std::move(data) : share({})) {}
    explicit RelayPayload(std::shared_ptr<const PieceText> pieces) : kind_(Kind::text), pieces_(std::move(pieces)) {}
    Kind kind_;
    RelayBytes data_;
    std::shared_ptr<const PieceText> pieces_;
    mutable RelayBytes joined_; // the pieces joined, once asked for
};

struct RelayDelivery {
    std::int64_t to = 0;
    RelayPayload payload = RelayPayload::text(std::string());
    bool operator==(const RelayDelivery&) const = default;
};

using RelayDeliveries = std::vector<RelayDelivery>;

class RelayHub {
public:
    // The relay server passes 4 MiB.
    static constexpr std::int64_t defaultHighWater = 4 * 1024 * 1024;

    // Per-second rates of the crowd token buckets, their capacity in seconds of rate, and limits.
    static constexpr double lookRate = CrowdChannel::lookRate;
    static constexpr double touchRate = CrowdChannel::touchRate;
    static constexpr double nudgeRate = CrowdChannel::nudgeRate;
    static constexpr double msgRate = CrowdChannel::msgRate;
    static constexpr double burst = CrowdChannel::burst;
    static constexpr std::size_t maxPoints = CrowdChannel::maxPoints;
    static constexpr std::size_t maxEnds = CrowdChannel::maxEnds;
    static constexpr std::size_t maxGestures = CrowdChannel::maxGestures;
    static constexpr std::size_t maxLook = CrowdChannel::maxLook;

    struct OSCCounters {
        std::int64_t packets = 0;
        std::int64_t messages = 0;
        std::int64_t errors = 0;
        std::string lastAddress;
        std::string lastFrom;
    };
    struct BinaryCounters {
        std::int64_t frames = 0;
        std::int64_t bytes = 0;
        std::int64_t dropped = 0;
    };

    explicit RelayHub(std::int64_t highWater = defaultHighWater);

    // Set by the relay server.
    std::int64_t oscPort = 0;
    std::string oscError;
    std::string oscMode = "lan";
    std::int64_t oscRejected = 0;
    // Datagrams dropped while a display was too far behind; shown once there is one.
    std::int64_t oscDropped = 0;
    std::string pairingToken; // at construction; later only through rotatePairingToken
    // While the token is still being read from the secret store nothing can be checked against it:
    // remotes from the network are refused and so is a token presented from this machine.
    bool pairingTokenPending = false;
    bool requirePairingToken = false; // LAN remotes must present the token when one is set
    bool requireEncryption = false;   // LAN remotes must come over the encrypted listener

    // Connection events.
    void open(std::int64_t id, bool loopback, bool paired);
    RelayDeliveries text(std::int64_t from, std::string_view text, double now);
    // `queued` answers the bytes already queued to a connection and not yet sent.
    RelayDeliveries binary(std::int64_t from, RelayBytes bytes,
                           const std::function<std::int64_t(std::int64_t)>& queued);
    // One UDP datagram of the OSC input; `from` is the sender as "host:port".
    RelayDeliveries oscPacket(std::span<const std::uint8_t> packet, std::string_view from);
    RelayDeliveries close(std::int64_t id);
    RelayDeliveries rotatePairingToken(std::string token);
    // The batched crowd touches; the server calls it 16 ms after crowdTouchesPending() became true.
    RelayDeliveries flushCrowdTouches();

    RelayRole role(std::int64_t id) const;
    // Kept as running totals: a message never walks every connection.
    std::int64_t displayCount() const { return count(RelayRole::display); }
    std::int64_t remoteCount() const { return count(RelayRole::remote); }
    std::int64_t crowdCount() const { return count(RelayRole::crowd); }
    // The connections of one role (not "unknown"), ascending.
    const std::set<std::int64_t>& idsOf(RelayRole role) const;
    std::string relayInfoJSON() const;
    std::string crowdInfoJSON() const;

    std::int64_t highWater() const { return highWater_; }
    const OSCCounters& osc() const { return osc_; }
    const BinaryCounters& bin() const { return bin_; }
    bool crowdEnabled() const { return crowd_.enabled(); }
    const std::string& crowdToken() const { return crowd_.token(); }
    bool crowdTouchesPending() const { return crowd_.touchesPending(); }
    RemoteSessions& sessions() { return sessions_; }
    const RemoteSessions& sessions() const { return sessions_; }

private:
    std::int64_t count(RelayRole role) const;
    void setRole(std::int64_t id, RelayRole role);
    void forget(std::int64_t id);
    void sendTo(RelayDeliveries& out, const std::vector<std::int64_t>& ids, const RelayPayload& text) const;
    void sendToRole(RelayDeliveries& out, RelayRole role, const RelayPayload& text) const;
    RelayDeliveries resolve(SessionOuts outs);
    RelayDeliveries crowdInfoToDisplays() const;
    static RelayBytes json(const Json& object);

    RelayDeliveries registration(std::int64_t id, const Json& message);
    RelayDeliveries registerCrowd(std::int64_t id, const std::string& token);
    RelayDeliveries registerRemote(std::int64_t id, const std::string& token, const Json& message);
    RelayDeliveries registerDisplay(std::int64_t id, const std::string& token);
    RelayDeliveries fromDisplay(std::int64_t id, std::string_view text, const Json& message);
    RelayDeliveries fromRemote(std::int64_t id, Json&& message);
    RelayDeliveries applyCrowdAdmin(const Json& message);
    RelayDeliveries closeCrowd();

    IdMap<RelayRole> roles_; // looked up for every message
    // The same connections by role: displays, remotes, crowd members.
    std::set<std::int64_t> members_[3];
    std::int64_t highWater_;
    OSCCounters osc_;
    BinaryCounters bin_;
    std::set<std::int64_t> loopbackPeers_;
    std::set<std::int64_t> pairedPeers_;
    RemoteSessions sessions_;
    CrowdChannel crowd_;
};

} // namespace tazu
