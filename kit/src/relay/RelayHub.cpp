/*
 * Sorts connections into displays, remotes and crowd members, and turns each connection event,
 * text, binary frame or OSC packet into a list of deliveries; nothing here writes to a socket. A
 * connection is opened without a role, gets one through a "register" text, and from then on its
 * role decides where its texts go: remotes pass the gate of the session table, crowd members the
 * crowd channel, and displays speak to both groups. roles_ holds the connections that are heard,
 * and members_ mirrors it as one id set per known role for fan-out. The session table answers with
 * addressed outputs, which resolve() turns into deliveries after the table has changed. A closed
 * connection is forgotten by the hub first and then removed from the table.
 */
#include "tazu/kit/relay/RelayHub.hpp"

#include <algorithm>

#include "relay/TypedMessage.hpp"
#include "tazu/kit/osc/OSC.hpp"
#include "tazu/kit/text/Characters.hpp"
#include "tazu/kit/text/TokenCompare.hpp"

namespace tazu {
namespace {

using relaymessage::typed;

} // namespace

std::string_view relayRoleText(RelayRole role)
{
    // There is no default branch, so a compiler can warn when a role is added without a text.
    switch (role) {
    case RelayRole::display: return "display";
    case RelayRole::remote: return "remote";
    case RelayRole::crowd: return "crowd";
    case RelayRole::unknown: break;
    }
    return "unknown";
}

// highWater is the backlog above which binary() leaves a display out; a display exactly at the
// mark still gets the frame.
RelayHub::RelayHub(std::int64_t highWater) : highWater_(highWater) {}

// --- Roles and fan-out ---------------------------------------------------------------------------

RelayRole RelayHub::role(std::int64_t id) const
{
    // An id that is not open reads as unknown, just like an open one that has not registered.
    // Where the difference matters, look in roles_ itself, as text() does.
    auto it = roles_.find(id);
    return it == roles_.end() ? RelayRole::unknown : it->second;
}

const std::set<std::int64_t>& RelayHub::idsOf(RelayRole role) const
{
    static const std::set<std::int64_t> none;
    // The enum value is the index into members_, so unknown is turned away before the lookup. The
    // returned reference is the live set: setRole() and forget() change it under a caller that is
    // still walking it.
    return role == RelayRole::unknown ? none : members_[static_cast<int>(role)];
}

std::int64_t RelayHub::count(RelayRole role) const
{
    return static_cast<std::int64_t>(idsOf(role).size());
}

// A connection that stops being a display stops being an administrator too.
void RelayHub::setRole(std::int64_t id, RelayRole role)
{
    auto it = roles_.find(id);
    // Only an open connection can take a role, so a late call for a forgotten id does not bring it
    // back.
    if (it == roles_.end()) {
        return;
    }
    if (it->second == RelayRole::display && role != RelayRole::display) {
        sessions_.removeDisplay(id);
    }
    // The id leaves its old set before it enters the new one, so that a connection with a known
    // role is in exactly one set, also when the same role is set twice.
    if (it->second != RelayRole::unknown) {
        members_[static_cast<int>(it->second)].erase(id);
    }
    if (role != RelayRole::unknown) {
        members_[static_cast<int>(role)].insert(id);
    }
    it->second = role;
}

// The connection is no longer heard: no role, no buckets.
void RelayHub::forget(std::int64_t id)
{
    auto it = roles_.find(id);
    if (it == roles_.end()) {
        return;
    }
    // it->second names the set to clean, so this has to happen before the entry is erased. Unlike
    // setRole(id, unknown), which leaves the connection open to register again, this makes text()
    // ignore it altogether.
    if (it->second != RelayRole::unknown) {
        members_[static_cast<int>(it->second)].erase(id);
    }
    roles_.erase(it);
    crowd_.forget(id);
}

RelayPayload RelayPayload::text(PieceText message)
{
    // The pieces sit behind a shared pointer, so a payload copied for many recipients does not
    // copy the text.
    return RelayPayload(std::make_shared<const PieceText>(std::move(message)));
}

const std::string& RelayPayload::data() const
{
    // A payload made from pieces is joined only when somebody asks for one string, and the result
    // is kept for later calls. The method is const but may write joined_ the first time. The
    // reference points to storage the payload holds, so it must not outlive the payload.
    if (!pieces_) {
        return *data_;
    }
    if (!joined_) {
        joined_ = share(pieces_->joined());
    }
    return *joined_;
}

void RelayHub::sendTo(RelayDeliveries& out, const std::vector<std::int64_t>& ids, const RelayPayload& text) const
{
    for (auto id : ids) {
        out.push_back({id, text});
    }
}

void RelayHub::sendToRole(RelayDeliveries& out, RelayRole role, const RelayPayload& text) const
{
    for (auto id : idsOf(role)) { // ascending id
        out.push_back({id, text});
    }
}

RelayBytes RelayHub::json(const Json& object)
{
    return RelayPayload::share(JSON::sortedEscaped(object));
}

// Texts the table already wrote are sent as they are, not copied.
RelayDeliveries RelayHub::resolve(SessionOuts outs)
{
    // Deliveries keep the order of the table's outputs. Groups are looked up here, after the
    // table's change, so a list sent because a lead changed reaches the new lead and no longer the
    // old one.
    RelayDeliveries out;
    for (auto& item : outs) {
        if (item.kind == SessionOut::Kind::close) {
            // The role goes at once, so later outputs in the same list that are addressed to the
            // displays pass this connection by.
            setRole(item.conn, RelayRole::unknown);
            out.push_back({item.conn, RelayPayload::close(item.reason)});
            continue;
        }
        // An empty written text means the output came as a JSON object. Either way the text is
        // built once and shared by all recipients of the item.
        auto text =
            item.written.empty() ? RelayPayload::text(json(item.object)) : RelayPayload::text(std::move(item.written));
        // Displays come from the hub's own sets; admins, leads and crowds come from the session
        // table, which knows the tiers.
        switch (item.target.kind) {
        case SessionTarget::Kind::conn: out.push_back({item.target.id, text}); break;
        case SessionTarget::Kind::displays: sendToRole(out, RelayRole::display, text); break;
        case SessionTarget::Kind::admins: sendTo(out, sessions_.adminConns(), text); break;
        case SessionTarget::Kind::leads: sendTo(out, sessions_.leadConns(), text); break;
        case SessionTarget::Kind::crowds: sendTo(out, sessions_.crowdConns(), text); break;
        }
    }
    return out;
}

// --- Connection events ---------------------------------------------------------------------------

void RelayHub::open(std::int64_t id, bool loopback, bool paired)
{
    // An id that is opened again is first taken out of its old role's set; assigning roles_[id]
    // alone would leave it there and keep sending it that role's messages.
    if (roles_.count(id)) {
        setRole(id, RelayRole::unknown);
    }
    roles_[id] = RelayRole::unknown;
    // Both peer sets are written either way, so a reused id does not inherit the loopback or
    // paired standing of the connection before it.
    if (loopback) {
        loopbackPeers_.insert(id);
    } else {
        loopbackPeers_.erase(id);
    }
    if (paired) {
        pairedPeers_.insert(id);
    } else {
        pairedPeers_.erase(id);
    }
}

// A crowd member's text is offered to the crowd channel unparsed; one it does not take is parsed
// and goes on like any other. A text that is no JSON object is dropped without a reply.
RelayDeliveries RelayHub::text(std::int64_t from, std::string_view text, double now)
{
    // Most texts come from the audience, in a few plain shapes the crowd channel reads itself.
    if (auto it = roles_.find(from); it != roles_.end() && it->second == RelayRole::crowd) {
        auto read = crowd_.receiveText(from, text, now, sessions_);
        if (read.taken) {
            RelayDeliveries out;
            // Taken without a forward means the channel has dealt with the text and there is
            // nothing for the displays yet.
            if (read.forward) {
                sendToRole(out, RelayRole::display, RelayPayload::text(std::move(*read.forward)));
            }
            return out;
        }
    }
    auto message = JSON::parseObject(text);
    if (!message) {
        return {};
    }
    auto it = roles_.find(from);
    if (it == roles_.end()) {
        // Not open, closed, or removed from the crowd: nothing it says counts, "register" included.
        return {};
    }
    // Tested before the role is looked at, so a connection can change its role by registering
    // again. For one without a role this is the only message that has an effect.
    if (RemoteCaps::messageType(*message) == "register") {
        return registration(from, *message);
    }
    switch (it->second) {
    case RelayRole::display: return fromDisplay(from, text, *message);
    case RelayRole::remote: return fromRemote(from, std::move(*message));
    case RelayRole::crowd: {
        RelayDeliveries out;
        if (auto forward = crowd_.receive(from, *message, now, sessions_)) {
            sendToRole(out, RelayRole::display, RelayPayload::text(std::move(*forward)));
        }
        return out;
    }
    case RelayRole::unknown: break;
    }
    return {};
}

RelayDeliveries RelayHub::fromDisplay(std::int64_t id, std::string_view text, const Json& message)
{
    // Three types are meant for the relay and stop here. The rest is passed on: "crowdState" to
    // the crowd, everything else to the remotes.
    std::string_view type = RemoteCaps::messageType(message);
    if (type == "crowdAdmin") {
        return applyCrowdAdmin(message);
    }
    if (type == "remoteAdmin") {
        return resolve(sessions_.admin(id, message));
    }
    if (type == "crowdStatus") {
        const Json* data = JSON::member(message, "data");
        return resolve(sessions_.setCrowdStatus(data && data->is_object() ? *data : Json::object()));
    }
    RelayDeliveries out;
    // The received text goes out as it came, not written anew from the parsed message, so number
    // formats and key order survive.
    sendToRole(out, type == "crowdState" ? RelayRole::crowd : RelayRole::remote, RelayPayload::text(std::string(text)));
    return out;
}

RelayDeliveries RelayHub::fromRemote(std::int64_t id, Json&& message)
{
    // The table's own outputs go first: after a "hello" with a new version the admins get the
    // fresh client list before the displays get the "hello". For a refused message there is no
    // forward, and the reason in the verdict is not sent back.
    GateResult verdict = sessions_.gateRemote(id, std::move(message));
    RelayDeliveries out = resolve(std::move(verdict.out));
    if (verdict.forward) {
        sendToRole(out, RelayRole::display, RelayPayload::text(json(*verdict.forward)));
    }
    return out;
}

RelayDeliveries RelayHub::binary(std::int64_t from, RelayBytes bytes,
                                 const std::function<std::int64_t(std::int64_t)>& queued)
{
    if (role(from) != RelayRole::remote || !sessions_.gateBinary(from)) {
        return {};
    }
    // A missing buffer counts as an empty frame; the size below and the payloads need a real one.
    if (!bytes) {
        bytes = RelayPayload::share({});
    }
    // Frames and bytes count once per accepted frame, drops once per display left out: one frame
    // with two of three displays backed up adds 1 to frames and 2 to dropped.
    bin_.frames += 1;
    bin_.bytes += static_cast<std::int64_t>(bytes->size());
    RelayDeliveries out;
    for (auto id : idsOf(RelayRole::display)) {
        // Without a queued function there is no limit. The skipped display just misses this frame;
        // the others still get it.
        if (queued && queued(id) > highWater_) {
            bin_.dropped += 1;
            continue;
        }
        out.push_back({id, RelayPayload::binary(bytes)});
    }
    return out;
}

RelayDeliveries RelayHub::oscPacket(std::span<const std::uint8_t> packet, std::string_view from)
{
    // Counted before decoding, so a packet that cannot be decoded shows up in both packets and
    // errors.
    osc_.packets += 1;
    std::vector<OSCMessage> messages;
    try {
        // The whole packet is decoded before anything is sent, so one that fails halfway delivers
        // none of its messages.
        messages = OSC::decode(packet, 0);
    } catch (const OSCError&) {
        osc_.errors += 1;
        return {};
    }
    RelayDeliveries out;
    for (const auto& message : messages) {
        osc_.messages += 1;
        osc_.lastAddress = message.address;
        osc_.lastFrom = std::string(from);
        sendToRole(out, RelayRole::display, RelayPayload::text(message.relayJSON()));
    }
    // True for packets 1, 51, 101 and so on. A failed packet has already returned above, so if
    // number 51 fails the next status comes with number 101.
    if (osc_.packets % 50 == 1) {
        sendToRole(out, RelayRole::display, RelayPayload::text(relayInfoJSON()));
    }
    return out;
}

RelayDeliveries RelayHub::close(std::int64_t id)
{
    // Read before forget(), after which the role is always unknown. A member kicked by
    // closeCrowd() was forgotten then, so its later close sends no second crowd info.
    bool wasCrowd = role(id) == RelayRole::crowd;
    forget(id);
    loopbackPeers_.erase(id);
    pairedPeers_.erase(id);
    RelayDeliveries out = resolve(sessions_.close(id));
    if (wasCrowd) {
        auto info = crowdInfoToDisplays();
        out.insert(out.end(), info.begin(), info.end());
    }
    return out;
}

RelayDeliveries RelayHub::rotatePairingToken(std::string token)
{
    // The new token is in place before the closes go out, so a client that comes back is measured
    // against it. The connections keep their role until close() arrives for them.
    pairingToken = std::move(token);
    std::vector<std::int64_t> ids;
    for (const auto& entry : roles_) {
        ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end()); // closed in the order they opened
    RelayDeliveries out;
    for (auto id : ids) {
        // Only a loopback connection that is not paired stays; a paired one is closed even if it
        // is on loopback.
        bool enginePage = loopbackPeers_.count(id) && !pairedPeers_.count(id);
        if (!enginePage) {
            out.push_back({id, RelayPayload::close("pairing-reset")});
        }
    }
    return out;
}

// --- Registration ------------------------------------------------------------------------------------

RelayDeliveries RelayHub::registration(std::int64_t id, const Json& message)
{
    std::string roleText = JSON::stringMember(message, "role").value_or("unknown");
    std::string token = JSON::stringMember(message, "token").value_or("");
    if (roleText == "crowd") {
        return registerCrowd(id, token);
    }
    if (roleText == "remote") {
        return registerRemote(id, token, message);
    }
    if (roleText == "display") {
        return registerDisplay(id, token);
    }
    // A missing or unlisted role takes the present one away but keeps the connection open, so it
    // can still register properly.
    setRole(id, RelayRole::unknown);
    return {};
}

RelayDeliveries RelayHub::registerCrowd(std::int64_t id, const std::string& token)
{
    // Checked before the token, so while the crowd is off even the right token is answered with
    // "crowd-off".
    if (!crowd_.enabled()) {
        return {{id, RelayPayload::close("crowd-off")}};
    }
    // The length is tested on its own, so a 15-character token is refused even if it equals the
    // crowd's, and an empty one can never match.
    if (Characters::count(token) < 16 || !tokensEqual(token, crowd_.token())) {
        return {{id, RelayPayload::close("bad-token")}};
    }
    // The role is set before the info is built, so the count the displays get includes this
    // member.
    setRole(id, RelayRole::crowd);
    RelayDeliveries out = resolve(sessions_.registerCrowd(id));
    auto info = crowdInfoToDisplays();
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

RelayDeliveries RelayHub::registerRemote(std::int64_t id, const std::string& token, const Json& message)
{
    // Loopback and paired peers count as local, which spares them the encryption rule and the need
    // to show a token. Each refusal below returns before the role or the table is touched.
    bool local = loopbackPeers_.count(id) || pairedPeers_.count(id);
    if (requireEncryption && !local) {
        return {{id, RelayPayload::close("encryption-required")}};
    }
    // While the pairing token is still pending there is nothing to compare with, so only a local
    // peer that shows no token gets through.
    if (pairingTokenPending && (!local || !token.empty())) {
        return {{id, RelayPayload::close(token.empty() ? "token-required" : "bad-token")}};
    }
    // A wrong token is refused even from a local peer. A missing one passes here and is judged
    // next: with a token set and required, a local peer gets in without it and another is told
    // "token-required".
    if (!pairingToken.empty() && !token.empty() && !tokensEqual(token, pairingToken)) {
        return {{id, RelayPayload::close("bad-token")}};
    }
    if (requirePairingToken && !local && !pairingToken.empty() && token.empty()) {
        return {{id, RelayPayload::close("token-required")}};
    }
    setRole(id, RelayRole::remote);
    return resolve(sessions_.registerRemote(id, message));
}

RelayDeliveries RelayHub::registerDisplay(std::int64_t id, const std::string& token)
{
    bool local = loopbackPeers_.count(id) || pairedPeers_.count(id);
    // From elsewhere a display needs the pairing token, and one must be set: without the empty
    // test an empty token could match an unset one.
    if (!local && (pairingToken.empty() || !tokensEqual(token, pairingToken))) {
        return {{id, RelayPayload::close("display-not-local")}};
    }
    setRole(id, RelayRole::display);
    // A new display gets relay info, then the client list, then crowd info if there is a crowd to
    // speak of. setRole() only ever takes a connection out of the table's displays; addDisplay()
    // is what puts it in and gives it admin rights.
    RelayDeliveries out{{id, RelayPayload::text(relayInfoJSON())}};
    auto list = resolve(sessions_.addDisplay(id));
    out.insert(out.end(), list.begin(), list.end());
    if (crowd_.enabled() || crowdCount() > 0) {
        out.push_back({id, RelayPayload::text(crowdInfoJSON())});
    }
    return out;
}

// --- Status messages -----------------------------------------------------------------------------

std::string RelayHub::relayInfoJSON() const
{
    Json oscInfo = Json::object();
    oscInfo["port"] = oscPort;
    oscInfo["packets"] = osc_.packets;
    oscInfo["messages"] = osc_.messages;
    oscInfo["errors"] = osc_.errors;
    oscInfo["lastAddress"] = osc_.lastAddress;
    oscInfo["lastFrom"] = osc_.lastFrom;
    oscInfo["mode"] = oscMode;
    oscInfo["rejected"] = oscRejected;
    // "error" and "dropped" are left out when there is nothing to tell, so a reader has to take
    // their absence as none.
    if (!oscError.empty()) {
        oscInfo["error"] = oscError;
    }
    if (oscDropped > 0) {
        oscInfo["dropped"] = oscDropped;
    }
    Json binaryInfo = Json::object();
    binaryInfo["frames"] = bin_.frames;
    binaryInfo["bytes"] = bin_.bytes;
    binaryInfo["dropped"] = bin_.dropped;
    Json data = Json::object();
    data["osc"] = std::move(oscInfo);
    data["binary"] = std::move(binaryInfo);
    data["host"] = "TAZU.app";
    return JSON::sortedEscaped(typed("relayInfo", std::move(data)));
}

std::string RelayHub::crowdInfoJSON() const
{
    return crowd_.infoJSON(crowdCount());
}

// --- The crowd channel ---------------------------------------------------------------------------

RelayDeliveries RelayHub::flushCrowdTouches()
{
    RelayDeliveries out;
    if (auto batch = crowd_.flushTouches()) {
        sendToRole(out, RelayRole::display, RelayPayload::text(std::move(*batch)));
    }
    return out;
}

// Kicked members leave the hub at once: nothing they send later counts, "register" included.
RelayDeliveries RelayHub::closeCrowd()
{
    RelayDeliveries out;
    // A copy, because forget() erases from the very set that would be walked. Only the hub forgets
    // the members here; their sessions leave the table when close() comes.
    std::vector<std::int64_t> members(idsOf(RelayRole::crowd).begin(), idsOf(RelayRole::crowd).end());
    for (auto id : members) {
        forget(id);
        out.push_back({id, RelayPayload::close("crowd-kick")});
    }
    return out;
}

RelayDeliveries RelayHub::applyCrowdAdmin(const Json& message)
{
    RelayDeliveries out;
    // True means the members have to go. They are forgotten before the info is built, so it then
    // reports a crowd of 0.
    if (crowd_.applyAdmin(message)) {
        out = closeCrowd();
    }
    auto info = crowdInfoToDisplays();
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

RelayDeliveries RelayHub::crowdInfoToDisplays() const
{
    RelayDeliveries out;
    sendToRole(out, RelayRole::display, RelayPayload::text(crowdInfoJSON()));
    return out;
}

} // namespace tazu
