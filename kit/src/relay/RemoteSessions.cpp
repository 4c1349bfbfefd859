/*
 * Keeps one session per connection and one policy per client id, and decides from the two what a
 * remote or crowd member may do. Registering stores the session, makes sure a policy exists and
 * answers the newcomer, with a new client list for the admins. After that the gates check each
 * message against blocks and caps and stamp what may pass with cid, tier and gain, while admin()
 * lets displays and the lead change policies, the lead and the crowd's rules. Nothing is sent from
 * here: the methods return addressed outputs in the order they should go out. Changes that bear on
 * rights raise revision_, which is how the cached crowd rights notice that they are out of date.
 */
#include "tazu/kit/relay/RemoteSessions.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "relay/TypedMessage.hpp"
#include "tazu/kit/text/Characters.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

using relaymessage::typed;

const std::string tierLead = "lead";
const std::string tierSecondary = "secondary";
const std::string tierCrowd = "crowd";
const std::string kindIOS = "ios";
const std::string kindWeb = "web";
const std::string kindCrowd = "crowd";

// The start value of now. The client list is ordered by these times, and the system clock can be
// set back, so a later connection may then sort before an earlier one.
double wallClockMilliseconds()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// A member of the wrong kind is treated like a missing one, so callers have a single case to
// handle.
const Json* memberOfKind(const Json& object, std::string_view key, bool (Json::*isKind)() const noexcept)
{
    const Json* value = JSON::member(object, key);
    return value && (value->*isKind)() ? value : nullptr;
}

// Absent is kept apart from false because callers differ in what absence means: "on" defaults to
// false for lockLeadOnly and to true for remotesEnabled.
std::optional<bool> boolArgument(const Json& args, std::string_view key)
{
    const Json* value = memberOfKind(args, key, &Json::is_boolean);
    return value ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<double> finiteNumber(const Json* value)
{
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    double v = value->get<double>();
    // A NaN would slip through the min/max limits that callers apply, because every comparison
    // with it is false; it counts as absent instead.
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// "enabled", "muted", "gain", "caps" and "preset" of a policy, as welcome, row and notice show them.
void setPolicyFields(Json& object, const RemoteSessions::Policy& p)
{
    object["enabled"] = p.enabled;
    object["muted"] = p.muted;
    object["gain"] = p.gain;
    object["caps"] = p.caps;
    object["preset"] = p.preset;
}

// One cid's new policy, for the displays.
Json remoteSessionMessage(const std::string& cid, const std::string& tier, const RemoteSessions::Policy& p)
{
    Json data = Json::object();
    data["cid"] = cid;
    data["tier"] = tier;
    setPolicyFields(data, p);
    return typed("remoteSession", std::move(data));
}

// Text a remote sends that the table keeps and repeats in welcomes and client rows; longer counts
// as absent (the client id has the same bound).
constexpr std::size_t maxKeptTextCharacters = 64;

double roundTo(double value, double scale)
{
    // With scale 10000, 0.123456 becomes 1234.56, then 1235, then 0.1235.
    return std::round(value * scale) / scale;
}

} // namespace

// --- Construction, cleaning -----------------------------------------------------------------

RemoteSessions::RemoteSessions()
    : now(wallClockMilliseconds), crowdCaps_(RemoteCaps::caps("Crowd Safe")), crowdControls_{{"glow", true},
                                                                                             {"warp", true},
                                                                                             {"width", true},
                                                                                             {"fade", true}},
      crowdControlDefaults_(RemoteCaps::crowdControlDefaults())
{
}

// A bad id is refused, not repaired, so two different ids cannot end up as the same one. The 64
// are bytes, which here equal characters since only ASCII is allowed.
std::optional<std::string> RemoteSessions::sanitizeCid(const Json* value)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    for (char c : text) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == ':' || c == '-';
        if (!allowed) {
            return std::nullopt;
        }
    }
    return text;
}

bool RemoteSessions::isAudienceCid(std::string_view cid)
{
    // The shape registerCrowd() gives out: "c12" matches; "c", "C12" and "c1a" do not.
    return cid.size() >= 2 && cid[0] == 'c' && cid.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

std::string RemoteSessions::sanitizeName(const Json* value, std::string_view fallback)
{
    std::string_view raw = value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : "";
    std::string kept;
    kept.reserve(raw.size());
    // Goes by whole scalars so that no multi-byte character is cut. Control characters and angle
    // brackets are left out: "<b>Ann</b>" becomes "bAnn/b".
    for (std::size_t at = 0; at < raw.size();) {
        Characters::Scalar s = Characters::scalarAt(raw, at);
        if (s.value >= 0x20 && s.value != '<' && s.value != '>') {
            kept.append(raw.substr(at, s.length));
        }
        at += s.length;
    }
    // Trimmed after the filtering, so a name made only of dropped characters and spaces ends up
    // empty and gets the fallback.
    std::string_view trimmed = Whitespace::trimmedSpaces(kept);
    if (trimmed.empty()) {
        return std::string(fallback);
    }
    return std::string(Characters::prefix(trimmed, 40));
}

// --- Sessions, policies and the offline bound --------------------------------------------------

bool RemoteSessions::hasSessionWithCid(std::string_view cid) const
{
    // The counts stand in for a walk over all sessions. storeSession() and removeSession() keep
    // them in step, so sessions_ should not be changed around those two.
    auto it = sessionsPerCid_.find(cid);
    return it != sessionsPerCid_.end() && it->second > 0;
}

void RemoteSessions::storeSession(Session session)
{
    ++revision_;
    // A connection that registers again under another cid gives up the old one first: if 5 moves
    // from "a" to "b", the count of "a" drops and "a" may go offline. Under the same cid the
    // session is just replaced below and the count stays.
    if (auto it = sessions_.find(session.conn); it != sessions_.end() && it->second.cid != session.cid) {
        removeSession(session.conn);
    }
    // Copied first, because the session is moved away on the next line.
    std::string cid = session.cid;
    auto [it, inserted] = sessions_.insert_or_assign(session.conn, std::move(session));
    if (inserted) {
        ++sessionsPerCid_[cid];
    }
    markOnline(cid);
}

// Takes the session out and gives it back, so that close() can tell whether there was one. The
// count is lowered before hasSessionWithCid() is asked, so the cid goes offline only with its last
// connection.
std::optional<RemoteSessions::Session> RemoteSessions::removeSession(std::int64_t conn)
{
    ++revision_;
    auto it = sessions_.find(conn);
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    Session session = std::move(it->second);
    sessions_.erase(it);
    auto count = sessionsPerCid_.find(session.cid);
    if (count != sessionsPerCid_.end() && --count->second <= 0) {
        sessionsPerCid_.erase(count);
    }
    if (session.kind == kindCrowd) {
        // Audience cids are per connection and never come back.
        policies_.erase(session.cid);
        markOnline(session.cid);
    } else if (!hasSessionWithCid(session.cid)) {
        markOffline(session.cid);
    }
    return session;
}

void RemoteSessions::storePolicy(const std::string& cid, Policy policy)
{
    ++revision_;
    // second is true only for a new entry. A policy made for a client that is not connected starts
    // offline at once, or the bound would not count it.
    bool created = policies_.insert_or_assign(cid, std::move(policy)).second;
    if (created && !hasSessionWithCid(cid)) {
        markOffline(cid);
    }
}

void RemoteSessions::markOnline(const std::string& cid)
{
    // offlineSince_ maps cid to tick and offlineOrder_ maps tick to cid; an entry has to leave
    // both together.
    auto it = offlineSince_.find(cid);
    if (it != offlineSince_.end()) {
        offlineOrder_.erase(it->second);
        offlineSince_.erase(it);
    }
}

// Keeps the policies of clients that went away bounded: the oldest offline cid goes first; the
// lead's policy stays while it is the lead.
void RemoteSessions::markOffline(const std::string& cid)
{
    ++revision_;
    // Without a policy there is nothing to bound, and a cid that is already offline keeps its
    // place in the queue.
    if (!policies_.count(cid) || offlineSince_.count(cid)) {
        return;
    }
    // Ticks only grow, so the first entry of offlineOrder_ is the client that has been away
    // longest. One that returns and leaves again gets a new tick at the end.
    offlineSince_[cid] = offlineTick_;
    offlineOrder_[offlineTick_++] = cid;
    while (offlineOrder_.size() > maxOfflinePolicies) {
        auto oldest = offlineOrder_.begin();
        // With a bound of 3 and lead, a, b, c offline in that order, the lead is passed over and a
        // goes.
        if (leadCid_ && oldest->second == *leadCid_) {
            oldest = std::next(oldest);
        }
        // The order entry goes last, because the two erases before it still read the cid from it.
        policies_.erase(oldest->second);
        offlineSince_.erase(oldest->second);
        offlineOrder_.erase(oldest);
    }
}

// A copy, for callers that change it or go on to calls that may store or drop policies; the
// reference from storedPolicy() would not survive those.
RemoteSessions::Policy RemoteSessions::policy(const std::string& cid, std::string_view tier)
{
    return storedPolicy(cid, tier);
}

// The gates read the policy of every message: read it in place instead of copying its caps.
const RemoteSessions::Policy& RemoteSessions::storedPolicy(const std::string& cid, std::string_view tier)
{
    if (auto it = policies_.find(cid); it != policies_.end()) {
        return it->second;
    }
    // The first time a cid is seen its tier sets the policy: the crowd's present gain and caps for
    // a member, "Full" for the lead, "Co-VJ" for other remotes. Later changes of the crowd's rules
    // do not reach stored policies by themselves; crowdPolicyChange() writes them.
    Policy created;
    if (tier == tierCrowd) {
        created = Policy{true, false, crowdGain_, crowdCaps_, "Crowd Safe"};
    } else {
        std::string preset = tier == tierLead ? "Full" : "Co-VJ";
        created = Policy{true, false, 1.0, RemoteCaps::caps(preset), preset};
    }
    storePolicy(cid, created);
    // Looked up again, because storing a policy for an offline client can push entries out over
    // the bound, this one included.
    if (auto it = policies_.find(cid); it != policies_.end()) {
        return it->second;
    }
    // Keeps the returned reference valid when the policy was not kept. The next such case
    // overwrites it, so use it at once.
    unstoredPolicy_ = std::move(created);
    return unstoredPolicy_;
}

void RemoteSessions::retier(const std::string& cid)
{
    ++revision_;
    // Compares with leadCid_, so the caller has to set that first.
    bool isLead = leadCid_ && *leadCid_ == cid;
    for (auto& [conn, session] : sessions_) {
        if (session.cid == cid && session.kind != kindCrowd) {
            session.tier = isLead ? tierLead : tierSecondary;
        }
    }
    if (isLead) {
        if (auto it = policies_.find(cid); it != policies_.end()) {
            // A new lead is enabled, unmuted and given all caps, but keeps its gain. Taking caps
            // from a former lead is left to changeLead().
            it->second = Policy{true, false, it->second.gain, RemoteCaps::caps("Full"), "Full"};
        }
    }
}

std::optional<std::string> RemoteSessions::blocked(const Session& session)
{
    // The lead is answered before its policy is looked up, so asking about it does not create one.
    if (session.tier == tierLead) {
        return std::nullopt;
    }
    return blocked(session, storedPolicy(session.cid, session.tier));
}

// `p` is the session's policy.
std::optional<std::string> RemoteSessions::blocked(const Session& session, const Policy& p) const
{
    if (session.tier == tierLead) {
        return std::nullopt;
    }
    // The first reason that holds is the one reported. The lead lock also stops the crowd.
    if (!p.enabled) {
        return "disabled";
    }
    if (p.muted) {
        return "muted";
    }
    if (lockLeadOnly_) {
        return "locked";
    }
    // remotesEnabled_ concerns secondary remotes only, so crowd members are through at this point.
    if (session.tier != tierSecondary) {
        return std::nullopt;
    }
    if (!remotesEnabled_) {
        return "remotes-off";
    }
    return std::nullopt;
}

// --- Registration and leaving -----------------------------------------------------------------

bool RemoteSessions::releaseRule(Session& session, const Json& message)
{
    // The version may stand at the top level or inside "data"; the top level wins.
    auto identity = AppReleaseVersion::parse(message);
    if (!identity) {
        const Json* data = JSON::member(message, "data");
        if (data && data->is_object()) {
            identity = AppReleaseVersion::parse(*data);
        }
    }
    // A version no release could have is not kept: the table repeats it to every display.
    if (!identity || Characters::count(identity->marketingVersion) > maxKeptTextCharacters) {
        return false;
    }
    // Compared before the fields are overwritten. gateRemote() writes a new client list only when
    // this is true, so a repeated "hello" with the same version causes none.
    bool changed = !session.marketingVersion || *session.marketingVersion != identity->marketingVersion ||
                   session.macBuild != identity->macBuild || session.iosBuild != identity->iosBuild;
    session.marketingVersion = identity->marketingVersion;
    session.macBuild = identity->macBuild;
    session.iosBuild = identity->iosBuild;
    return changed;
}

SessionOuts RemoteSessions::registerRemote(std::int64_t conn, const Json& message)
{
    ++revision_;
    std::string number = std::to_string(conn);
    auto cleaned = sanitizeCid(JSON::member(message, "cid"));
    // A remote may not pose as an audience member.
    std::string cid = cleaned && !isAudienceCid(*cleaned) ? *cleaned : "anon-" + number;
    // Whatever is not "ios" counts as web, a missing kind included.
    std::string kind = JSON::stringMember(message, "kind") == kindIOS ? kindIOS : kindWeb;
    // The first iOS client becomes lead if there is none. leadCid_ stays when that client leaves,
    // so it is the lead again when it comes back under the same cid.
    if (kind == kindIOS && !leadCid_) {
        leadCid_ = cid;
    }
    Session session;
    session.conn = conn;
    session.cid = cid;
    session.name = sanitizeName(JSON::member(message, "name"), kind == kindIOS ? "iPhone" : "Web " + number);
    session.kind = kind;
    session.tier = leadCid_ == cid ? tierLead : tierSecondary;
    session.connectedAt = now();
    releaseRule(session, message);
    std::string tier = session.tier;
    // Stored before the retiering and the welcome below, which both read the session from the
    // table.
    storeSession(session);
    if (tier == tierLead) {
        retier(cid);
    }
    // Called for its effect: it creates the policy if the cid has none yet.
    policy(cid, tier);

    SessionOuts out;
    out.push_back(SessionOut::send(SessionTarget::conn(conn), welcome(sessions_.at(conn))));
    appendClientList(out);
    // The last crowd status is repeated to a lead that joins after it was sent.
    if (tier == tierLead && crowdStatus_) {
        out.push_back(SessionOut::send(SessionTarget::conn(conn), *crowdStatus_));
    }
    return out;
}

SessionOuts RemoteSessions::registerCrowd(std::int64_t conn)
{
    ++revision_;
    std::string number = std::to_string(conn);
    Session session;
    session.conn = conn;
    // Connection 12 becomes "c12" with the name "Crowd 12"; nothing the member says about itself
    // is used. Since the cid follows from the connection, no two members share a policy.
    session.cid = "c" + number;
    session.name = "Crowd " + number;
    session.kind = kindCrowd;
    session.tier = tierCrowd;
    session.connectedAt = now();
    std::string cid = session.cid;
    storeSession(std::move(session));
    policy(cid, tierCrowd);
    SessionOuts out;
    out.push_back(SessionOut::send(SessionTarget::conn(conn), crowdPolicyMessage()));
    appendClientList(out);
    return out;
}

SessionOuts RemoteSessions::addDisplay(std::int64_t conn)
{
    // A display gets no session and no row in the list. It alone is sent the list, as nothing
    // changed for the others.
    displays_.insert(conn);
    return {SessionOut::sendWritten(SessionTarget::conn(conn), clientListPieces())};
}

void RemoteSessions::removeDisplay(std::int64_t conn)
{
    displays_.erase(conn);
}

SessionOuts RemoteSessions::close(std::int64_t conn)
{
    ++revision_;
    displays_.erase(conn);
    // Without a session, as for a display or a client already kicked, the list has not changed and
    // none is sent.
    if (!removeSession(conn)) {
        return {};
    }
    SessionOuts out;
    appendClientList(out);
    return out;
}

Json RemoteSessions::welcome(const Session& session)
{
    Policy p = policy(session.cid, session.tier);
    auto reason = blocked(session);
    Json data = Json::object();
    data["cid"] = session.cid;
    data["tier"] = session.tier;
    data["kind"] = session.kind;
    setPolicyFields(data, p);
    // "leadCid" and "blocked" are always present and null when there is nothing to name; the two
    // versions below appear only when set.
    data["leadCid"] = leadCid_ ? Json(*leadCid_) : Json(nullptr);
    data["lockLeadOnly"] = lockLeadOnly_;
    data["remotesEnabled"] = remotesEnabled_;
    data["blocked"] = reason ? Json(*reason) : Json(nullptr);
    if (protocolVersion) {
        data["protocolVersion"] = *protocolVersion;
    }
    if (releaseVersion) {
        data.update(releaseVersion->payload());
    }
    return typed("sessionWelcome", std::move(data));
}

// --- Client list and address lists ------------------------------------------------------------

std::optional<std::string> RemoteSessions::macUpdateNotice(const Session& session) const
{
    if (session.kind != kindIOS || !releaseVersion || !session.marketingVersion) {
        return std::nullopt;
    }
    AppReleaseVersion peer(*session.marketingVersion, session.macBuild, session.iosBuild);
    auto notice = UpdateNoticePolicy::notice(*releaseVersion, peer, std::nullopt, UpdateNoticePolicy::Role::mac);
    return notice ? std::optional<std::string>(notice->message) : std::nullopt;
}

Json RemoteSessions::clientRow(const Session& session, std::int64_t conns)
{
    // One row stands for all connections of a cid: conns is their number, and name, kind, time and
    // version come from the session chosen to represent them.
    Policy p = policy(session.cid, session.tier);
    Json row = Json::object();
    row["cid"] = session.cid;
    row["name"] = session.name;
    row["kind"] = session.kind;
    row["tier"] = session.tier;
    row["conns"] = conns;
    setPolicyFields(row, p);
    row["connectedAt"] = session.connectedAt;
    if (session.marketingVersion) {
        row["marketingVersion"] = *session.marketingVersion;
    }
    if (session.macBuild) {
        row["macBuild"] = *session.macBuild;
    }
    if (session.iosBuild) {
        row["iosBuild"] = *session.iosBuild;
    }
    if (auto notice = macUpdateNotice(session)) {
        row["updateNotice"] = *notice;
    }
    return row;
}

// The list is written as it is sent; this is that text read back.
Json RemoteSessions::clientList()
{
    return JSON::parse(clientListText()).value_or(Json());
}

// Puts the list together from a fixed head, one kept text per row and a freshly written tail, so
// that a change to one client does not write every other row again. Rows are one per cid, the lead
// first, the rest by connection time.
PieceText RemoteSessions::clientListPieces()
{
    struct Group {
        const Session* representative;
        std::int64_t count;
    };
    std::vector<Group> groups;
    groups.reserve(sessionsPerCid_.size());
    // With one session per cid (an audience) every session is a group of its own.
    const bool oneEach = sessionsPerCid_.size() == sessions_.size();
    // The keys are views of cids inside sessions_, which is not changed during the walk.
    std::map<std::string_view, std::size_t> groupOf;
    for (const auto& [conn, session] : sessions_) { // ascending connection number
        if (oneEach) {
            groups.push_back({&session, 1});
            continue;
        }
        // The value is the position in groups. With connections 3 and 9 under "a" and 5 under "b",
        // "a" is group 0 with a count of 2 and "b" is group 1.
        auto [it, inserted] = groupOf.try_emplace(session.cid, groups.size());
        if (inserted) {
            groups.push_back({&session, 1});
            continue;
        }
        Group& group = groups[it->second];
        ++group.count;
        // An iOS connection speaks for its cid even if a web one came first; of several, the one
        // with the highest number does.
        if (session.kind == kindIOS) {
            group.representative = &session;
        }
    }
    // Stable, so that equal times keep the order of the connection numbers.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        bool aLead = a.representative->tier == tierLead;
        bool bLead = b.representative->tier == tierLead;
        if (aLead != bLead) {
            return aLead;
        }
        return a.representative->connectedAt < b.representative->connectedAt;
    });
    // Raised before any row is fetched: writtenRow() stamps the rows it hands out with this
    // number, and the sweep after the loop drops those with an older stamp.
    ++listsWritten_;
    // "clients" sorts before every other key of the data.
    static const auto head = std::make_shared<const std::string>(R"({"data":{"clients":[)");
    PieceText text;
    text.append(head);
    bool first = true;
    for (const auto& group : groups) {
        // Kept rows start with a comma, so ",{A}" and ",{B}" join to "{A},{B}" once the first
        // comma is skipped, and a row can move in the list without being rewritten.
        text.append(writtenRow(*group.representative, group.count), first ? 1 : 0); // the first without its comma
        first = false;
    }
    std::erase_if(writtenRows_, [this](const auto& entry) { return entry.second.list != listsWritten_; });
    Json data = Json::object();
    data["leadCid"] = leadCid_ ? Json(*leadCid_) : Json(nullptr);
    data["leadConnected"] = leadCid_ && hasSessionWithCid(*leadCid_);
    data["lockLeadOnly"] = lockLeadOnly_;
    data["remotesEnabled"] = remotesEnabled_;
    data["presets"] = RemoteCaps::presetOrder();
    data["crowd"] = crowdPolicyInfo();
    // rest is the object {"crowd":…}. Without its first character it continues the "data" object
    // opened in head, and its last brace closes it. A key that sorts before "clients" would break
    // the sorted order, since these all come after the rows.
    std::string rest = JSON::sortedEscaped(data);
    std::string tail = "],";
    tail.append(rest, 1); // its keys, after the opening brace
    tail += R"(,"type":"clientList"})";
    text.append(std::move(tail));
    return text;
}

// A row is written again only when something it shows changed.
const std::shared_ptr<const std::string>& RemoteSessions::writtenRow(const Session& session, std::int64_t conns)
{
    const Policy& policy = storedPolicy(session.cid, session.tier);
    auto notice = macUpdateNotice(session);
    // Creates an empty row for a new connection; its list number 0 makes the test below write it.
    WrittenRow& row = writtenRows_[session.conn];
    // Everything clientRow() shows has to be compared here, or a change stays hidden behind the
    // kept text. The notice is compared separately because it also depends on releaseVersion,
    // which is not part of the session.
    if (row.list == 0 || row.conns != conns || row.session != session || row.policy != policy || row.notice != notice) {
        row.session = session;
        row.conns = conns;
        row.policy = policy;
        row.notice = std::move(notice);
        row.text = std::make_shared<const std::string>("," + JSON::sortedEscaped(clientRow(session, conns)));
    }
    // Stamped also when the old text is reused, otherwise the sweep in clientListPieces() would
    // throw it away.
    row.list = listsWritten_;
    return row.text;
}

void RemoteSessions::appendClientList(SessionOuts& out)
{
    out.push_back(SessionOut::sendWritten(SessionTarget::admins(), clientListPieces()));
}

std::vector<std::int64_t> RemoteSessions::adminConns() const
{
    // Displays and leads are merged in a set, so a connection found in both gets each message
    // once.
    std::set<std::int64_t> conns(displays_.begin(), displays_.end());
    for (auto conn : leadConns()) {
        conns.insert(conn);
    }
    return {conns.begin(), conns.end()};
}

std::vector<std::int64_t> RemoteSessions::connsWhere(const std::function<bool(const Session&)>& condition) const
{
    std::vector<std::int64_t> conns;
    for (const auto& [conn, session] : sessions_) { // ascending connection number
        if (condition(session)) {
            conns.push_back(conn);
        }
    }
    return conns;
}

std::vector<std::int64_t> RemoteSessions::leadConns() const
{
    return connsWhere([](const Session& s) { return s.tier == tierLead; });
}

std::vector<std::int64_t> RemoteSessions::crowdConns() const
{
    return connsWhere([](const Session& s) { return s.tier == tierCrowd; });
}

bool RemoteSessions::applyRelease(std::int64_t conn, const Json& message)
{
    auto it = sessions_.find(conn);
    return it != sessions_.end() && releaseRule(it->second, message);
}

// --- The gates ----------------------------------------------------------------------------------

Json RemoteSessions::tag(const Session& session, Json message)
{
    // Overwrites any "cid", "tier" or "gain" the remote put in itself, so displays can rely on
    // these three. The message has to be an object.
    message["cid"] = session.cid;
    message["tier"] = session.tier;
    message["gain"] = storedPolicy(session.cid, session.tier).gain;
    return message;
}

// Gives back the message to forward, the table's own outputs and the reason for a refusal. A
// blocked client or a missing cap yields only the reason.
GateResult RemoteSessions::gateRemote(std::int64_t conn, Json message)
{
    auto it = sessions_.find(conn);
    if (it == sessions_.end()) {
        return {std::nullopt, {}, "unknown"};
    }
    std::string_view type = RemoteCaps::messageType(message);
    if (type == "remoteAdmin") {
        // An admin request is never forwarded, and skips the block and cap checks here because
        // admin() has its own.
        return {std::nullopt, admin(conn, message), std::nullopt};
    }
    auto required = RemoteCaps::required(message);
    // A "hello" passes even from a blocked client, and may bring a version that changes its row.
    if (!required) {
        SessionOuts out;
        if (applyRelease(conn, message)) {
            appendClientList(out);
        }
        return {tag(sessions_.at(conn), std::move(message)), std::move(out), std::nullopt};
    }
    const Session& session = it->second;
    if (auto reason = blocked(session)) {
        return {std::nullopt, {}, reason};
    }
    const Policy& p = storedPolicy(session.cid, session.tier);
    // One missing cap refuses the whole message. An empty list passes, which is the case for a
    // touch with nothing but "g".
    for (const auto& cap : *required) {
        if (!RemoteCaps::contains(p.caps, cap)) {
            return {std::nullopt, {}, "cap"};
        }
    }
    const Json* data = JSON::member(message, "data");
    if (type == "touch" && data && data->is_object() && !data->empty() && data->contains("g") &&
        !RemoteCaps::contains(p.caps, "touch.warp")) {
        // Here the message is trimmed instead of refused: a client with touch.draw but not
        // touch.warp that sends "p" and "g" has its "p" forwarded.
        message["data"].erase("g");
    }
    // The message itself is stamped and forwarded: no copy of it on the way to the displays.
    return {tag(session, std::move(message)), {}, std::nullopt};
}

bool RemoteSessions::gateBinary(std::int64_t conn)
{
    auto it = sessions_.find(conn);
    if (it == sessions_.end() || it->second.kind == kindCrowd || blocked(it->second)) {
        return false;
    }
    // The lead is not blocked but still needs the cap, which "Full" contains.
    return RemoteCaps::contains(storedPolicy(it->second.cid, it->second.tier).caps, "media.stream");
}

// --- The audience ---------------------------------------------------------------------------------

// Every touch asks: the answer is kept per member until the table changes.
RemoteSessions::CrowdRights RemoteSessions::crowdMemberRights(std::int64_t conn)
{
    // The kept rights point at caps inside policies_, so they must not outlive a change there. Any
    // new code that changes sessions, tiers or policies has to raise revision_ as well.
    if (crowdCapsRevision_ != revision_) {
        crowdRightsSeen_.clear();
        crowdCapsRevision_ = revision_;
    }
    if (auto seen = crowdRightsSeen_.find(conn); seen != crowdRightsSeen_.end()) {
        return seen->second;
    }
    CrowdRights rights = readCrowdMemberRights(conn);
    // Reading may have stored a policy, a change like any other.
    if (crowdCapsRevision_ == revision_) {
        crowdRightsSeen_.emplace(conn, rights);
    }
    return rights;
}

RemoteSessions::CrowdRights RemoteSessions::readCrowdMemberRights(std::int64_t conn)
{
    // The empty result, without caps and with both rights false, means that nothing is allowed. It
    // covers unknown connections, remotes and blocked members alike.
    auto it = sessions_.find(conn);
    if (it == sessions_.end() || it->second.kind != kindCrowd) {
        return {};
    }
    // An audience member's tier is always the crowd's.
    const Policy& p = storedPolicy(it->second.cid, tierCrowd);
    if (blocked(it->second, p)) {
        return {};
    }
    // Points into the stored policy without a copy; valid until that policy is changed or dropped.
    return {&p.caps, RemoteCaps::contains(p.caps, "touch.draw"), RemoteCaps::contains(p.caps, "touch.warp")};
}

bool RemoteSessions::crowdAllows(std::int64_t conn, std::string_view cap)
{
    const RemoteCaps::CapList* caps = crowdMemberRights(conn).caps;
    return caps && RemoteCaps::contains(*caps, cap);
}

bool RemoteSessions::crowdControlAllowed(std::int64_t conn, std::string_view key)
{
    auto it = crowdControls_.find(key);
    // A control needs the draw right as well as its own switch, and an unknown key is refused.
    return crowdMemberRights(conn).draw && it != crowdControls_.end() && it->second;
}

std::optional<CrowdGesture> RemoteSessions::crowdGesture(const Json* value)
{
    // Four elements are needed and further ones are ignored.
    if (!value || !value->is_array() || value->size() < 4) {
        return std::nullopt;
    }
    std::array<double, 4> numbers{};
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& element = (*value)[i];
        // Booleans count as numbers: [true, 2, 0.5, 0.5] reads as 1, 2, 0.5, 0.5.
        if (element.is_boolean()) {
            numbers[i] = element.get<bool>() ? 1.0 : 0.0;
        } else if (element.is_number()) {
            numbers[i] = element.get<double>();
        } else {
            return std::nullopt;
        }
    }
    return crowdGesture(numbers);
}

std::optional<CrowdGesture> RemoteSessions::crowdGesture(const std::array<double, 4>& numbers)
{
    for (double number : numbers) {
        // Has to come before the clamping, which lets a NaN through.
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
    }
    // Zero or less is refused, while a small positive value is raised to crowdMinScale below.
    if (numbers[1] <= 0) {
        return std::nullopt;
    }
    auto round4 = [](double v) { return roundTo(v, 10000.0); };
    // Clamped first and then rounded to four decimals, so a third number of 1.2 becomes 1 and one
    // of 0.123456 becomes 0.1235.
    return CrowdGesture{round4(std::clamp(numbers[0], -RemoteCaps::crowdMaxRot, RemoteCaps::crowdMaxRot)),
                        round4(std::clamp(numbers[1], RemoteCaps::crowdMinScale, RemoteCaps::crowdMaxScale)),
                        round4(std::clamp(numbers[2], 0.0, 1.0)), round4(std::clamp(numbers[3], 0.0, 1.0))};
}

Json RemoteSessions::crowdPolicyInfo() const
{
    Json info = Json::object();
    // The four switches are read off the crowd's caps under the same names that
    // crowdPolicyChange() accepts, "twirl" standing for touch.warp.
    info["draw"] = RemoteCaps::contains(crowdCaps_, "touch.draw");
    info["twirl"] = RemoteCaps::contains(crowdCaps_, "touch.warp");
    info["looks"] = RemoteCaps::contains(crowdCaps_, "look.select");
    info["nudge"] = RemoteCaps::contains(crowdCaps_, "crowd.nudge");
    info["gain"] = crowdGain_;
    info["maxGain"] = RemoteCaps::crowdMaxGain;
    info["controls"] = crowdControls_;
    info["defaults"] = crowdControlDefaults_;
    Json limits = Json::object();
    for (const auto& [key, range] : RemoteCaps::crowdControlLimits()) {
        // A pair of lower and upper bound, such as [0.25, 2.0] for "width".
        limits[key] = Json::array({range.lower, range.upper});
    }
    info["limits"] = std::move(limits);
    return info;
}

Json RemoteSessions::crowdPolicyMessage() const
{
    return typed("crowdPolicy", crowdPolicyInfo());
}

SessionOuts RemoteSessions::setCrowdStatus(const Json& data)
{
    // Kept as well as sent, so that registerRemote() can hand it to a lead that connects later.
    crowdStatus_ = typed("crowdStatus", data.is_object() ? data : Json::object());
    return {SessionOut::send(SessionTarget::leads(), *crowdStatus_)};
}

// --- Administration ----------------------------------------------------------------------------------

struct RemoteSessions::AdminRequest {
    std::int64_t conn = 0;
    bool isDisplay = false;
    bool isLead = false;
    Json args;
    std::string op;
    std::optional<std::string> cid;
    bool cidMalformed = false; // a "cid" was given but is no valid client id
};

SessionOuts RemoteSessions::deny(std::int64_t conn, const std::string& op) const
{
    Json message = Json::object();
    message["type"] = "remoteAdminDenied";
    // Repeats the operation so the sender can tell which request failed; it is empty if none was
    // named.
    message["op"] = op;
    return {SessionOut::send(SessionTarget::conn(conn), std::move(message))};
}

std::string RemoteSessions::tierFor(const std::string& cid) const
{
    for (const auto& [conn, session] : sessions_) {
        if (session.cid == cid) {
            return session.tier;
        }
    }
    // For a client that is not connected the shape of the cid decides, so "c12" is limited like a
    // crowd member.
    return isAudienceCid(cid) ? tierCrowd : tierSecondary;
}

std::vector<std::int64_t> RemoteSessions::connsOf(std::string_view cid) const
{
    return connsWhere([&](const Session& s) { return s.cid == cid; });
}

void RemoteSessions::welcomeAll(SessionOuts& out, const std::function<bool(const Session&)>& condition)
{
    for (auto conn : connsWhere(condition)) {
        out.push_back(SessionOut::send(SessionTarget::conn(conn), welcome(sessions_.at(conn))));
    }
}

SessionOuts RemoteSessions::admin(std::int64_t conn, const Json& message)
{
    ++revision_;
    AdminRequest request;
    request.conn = conn;
    // Rights come from what the connection is, a display or a session of the lead tier, and not
    // from the remotes.admin cap.
    request.isDisplay = displays_.count(conn) > 0;
    auto own = sessions_.find(conn);
    request.isLead = own != sessions_.end() && own->second.tier == tierLead;
    const Json* data = JSON::member(message, "data");
    // Arguments may stand in "data" or at the top level, and the top level wins:
    // {"op":"list","data":{"op":"kick"}} is a "list".
    request.args = data && data->is_object() ? *data : Json::object();
    if (message.is_object()) {
        for (auto it = message.begin(); it != message.end(); ++it) {
            request.args[it.key()] = it.value();
        }
    }
    request.op = JSON::stringMember(request.args, "op").value_or("");
    const std::string& op = request.op;

    // Must come before the rights check, since the sender is usually not the lead yet. A display
    // that sends it matches no branch below and is denied at the end.
    if (op == "claimLead" && !request.isDisplay) {
        return claimLead(request);
    }
    if (!request.isDisplay && !request.isLead) {
        return deny(conn, op);
    }
    const Json* cidArgument = JSON::member(request.args, "cid");
    request.cid = sanitizeCid(cidArgument);
    // A null cid counts as not given. A bad one is remembered, because "reset" without a cid means
    // everyone and a typing error must not turn into that.
    request.cidMalformed = cidArgument && !cidArgument->is_null() && !request.cid;
    const auto& cid = request.cid;
    // False for the lead, so it can be neither changed nor kicked; with no lead, any valid cid
    // qualifies. An operation whose conditions fail runs on to the denial at the end.
    bool notLead = cid && cid != leadCid_;

    if (op == "setClient" && notLead) {
        return setClient(request);
    }
    if (op == "crowd") {
        return crowdAction(request);
    }
    if (op == "crowdPolicy") {
        return crowdPolicyChange(request);
    }
    if (op == "kick" && notLead) {
        return kick(request);
    }
    if (op == "lockLeadOnly" || op == "remotesEnabled") {
        bool lockOp = op == "lockLeadOnly";
        // A missing or non-boolean "on" picks the open state in both cases: not locked, remotes
        // enabled.
        auto on = boolArgument(request.args, "on");
        SessionOuts out;
        if (lockOp) {
            lockLeadOnly_ = on.value_or(false);
            welcomeAll(out, [](const Session& s) { return s.kind != kindCrowd; });
        } else {
            remotesEnabled_ = on.value_or(true);
            welcomeAll(out, [](const Session& s) { return s.tier == tierSecondary; });
        }
        appendClientList(out);
        return out;
    }
    if (op == "reset" && !request.cidMalformed) {
        return reset(request);
    }
    if (op == "setLead" && cid && !isAudienceCid(*cid)) {
        // A client that is away can be made lead as long as its policy is still kept. A cid nobody
        // has used is denied.
        bool known = policies_.count(*cid) > 0 || std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& e) {
                         return e.second.cid == *cid && e.second.kind != kindCrowd;
                     });
        if (known) {
            return changeLead(cid, true);
        }
    }
    // Only a display may leave the table without a lead. The former lead becomes secondary but
    // keeps its caps and preset.
    if (op == "clearLead" && request.isDisplay) {
        return changeLead(std::nullopt, false);
    }
    if (op == "list") {
        SessionOuts out;
        appendClientList(out);
        return out;
    }
    return deny(conn, op);
}

SessionOuts RemoteSessions::changeLead(const std::optional<std::string>& cid, bool demoteOld)
{
    auto old = leadCid_;
    // Set before the retiering, which compares against it.
    leadCid_ = cid;
    if (old) {
        retier(*old);
        // Only caps and preset are taken back; enabled, muted and gain stay as they were.
        if (auto it = policies_.find(*old); demoteOld && it != policies_.end()) {
            it->second.caps = RemoteCaps::caps("Co-VJ");
            it->second.preset = "Co-VJ";
        }
    }
    // The new lead comes last. If it is also the old one, the step above has just cut it down to
    // "Co-VJ", and this gives it "Full" again.
    if (cid) {
        retier(*cid);
    }
    SessionOuts out;
    welcomeAll(out, [](const Session& s) { return s.kind != kindCrowd; });
    appendClientList(out);
    return out;
}

SessionOuts RemoteSessions::claimLead(const AdminRequest& request)
{
    auto own = sessions_.find(request.conn);
    if (own == sessions_.end() || own->second.kind != kindIOS) {
        return deny(request.conn, request.op);
    }
    // A remote that the lead disabled or muted cannot take the lead over.
    Policy p = policy(own->second.cid, own->second.tier);
    // Reads the two flags directly instead of asking blocked(), so neither the lead lock nor
    // switched-off remotes stand in the way of a claim.
    if (!p.enabled || p.muted) {
        return deny(request.conn, request.op);
    }
    // The place is free when the lead has no connection left. A lead may claim again, which
    // restores its full policy.
    bool leadConnected = leadCid_ && hasSessionWithCid(*leadCid_);
    if (leadConnected && !request.isLead) {
        return deny(request.conn, request.op);
    }
    return changeLead(own->second.cid, true);
}

SessionOuts RemoteSessions::setClient(const AdminRequest& request)
{
    const std::string& cid = *request.cid;
    const Json& args = request.args;
    std::string tier = tierFor(cid);
    // Starts from the present policy, so fields the request leaves out keep their value.
    Policy p = policy(cid, tier);
    p.enabled = boolArgument(args, "enabled").value_or(p.enabled);
    p.muted = boolArgument(args, "muted").value_or(p.muted);
    if (auto gain = finiteNumber(JSON::member(args, "gain"))) {
        double limit = tier == tierCrowd ? RemoteCaps::crowdMaxGain : 2.0;
        // With the limit of 2.0 a gain of 5 becomes 2 and one of -1 becomes 0; for a crowd member
        // the limit is crowdMaxGain.
        p.gain = std::min(std::max(*gain, 0.0), limit);
    }
    auto preset = JSON::stringMember(args, "preset");
    const Json* caps = JSON::member(args, "caps");
    // A known preset wins over a list of caps, and an unknown one lets the list have its turn. A
    // list with anything but strings in it is ignored as a whole.
    if (preset && RemoteCaps::presets().count(*preset)) {
        p.caps = RemoteCaps::caps(*preset);
        p.preset = *preset;
    } else if (caps && caps->is_array() &&
               std::all_of(caps->begin(), caps->end(), [](const Json& c) { return c.is_string(); })) {
        p.caps = RemoteCaps::customList(caps->get<std::vector<std::string>>());
        p.preset = "Custom";
    }
    // Stored before the outputs are built, because welcome() and the client list read the policy
    // from the table.
    storePolicy(cid, p);

    SessionOuts out;
    out.push_back(SessionOut::send(SessionTarget::displays(), remoteSessionMessage(cid, tier, p)));
    for (auto n : connsOf(cid)) {
        out.push_back(SessionOut::send(SessionTarget::conn(n), welcome(sessions_.at(n))));
    }
    appendClientList(out);
    return out;
}

// The kicked sessions leave the table at once, so the client list that follows is already
// without them and the later transport closes add no stale one.
SessionOuts RemoteSessions::kick(const AdminRequest& request)
{
    const std::string& cid = *request.cid;
    SessionOuts out;
    // connsOf() returns its own list, so sessions can be removed inside the loop.
    for (auto n : connsOf(cid)) {
        out.push_back(SessionOut::close(n, "kicked"));
        removeSession(n);
    }
    Json data = Json::object();
    data["cid"] = cid;
    // Sets this message apart from the one reset() sends, which has the same type but carries
    // defaults. The policy of a kicked remote stays, within the offline bound.
    data["forget"] = true;
    out.push_back(SessionOut::send(SessionTarget::displays(), typed("remoteReset", std::move(data))));
    appendClientList(out);
    return out;
}

SessionOuts RemoteSessions::reset(const AdminRequest& request)
{
    const auto& cid = request.cid;
    const Json* given = JSON::member(request.args, "defaults");
    Json defaults = given && given->is_object() ? *given : Json::object();
    std::vector<std::string> targets;
    for (const auto& [pcid, p] : policies_) {
        // Without a cid every policy but the lead's is reset. With the lead's own cid nothing is,
        // though the displays are still told.
        if (pcid == leadCid_ || (cid && pcid != *cid)) {
            continue;
        }
        targets.push_back(pcid);
    }
    for (const auto& pcid : targets) {
        Policy& p = policies_.at(pcid);
        // Takes the fixed crowdGain constant, while the crowd's own "reset" action uses the
        // present crowdGain_.
        double gain = tierFor(pcid) == tierCrowd ? RemoteCaps::crowdGain : 1.0;
        // Lifts a mute or a disable and resets the gain, but leaves caps and preset alone.
        p = Policy{true, false, gain, p.caps, p.preset};
    }
    auto resetMessage = [&](const Json& target) {
        Json data = Json::object();
        data["cid"] = target;
        data["defaults"] = defaults;
        return typed("remoteReset", std::move(data));
    };
    SessionOuts out;
    // A null cid tells the displays that everyone is meant.
    out.push_back(SessionOut::send(SessionTarget::displays(), resetMessage(cid ? Json(*cid) : Json(nullptr))));
    for (const auto& [n, session] : sessions_) {
        // Remotes are told one by one under their own cid; the lead and the crowd are left out.
        if (session.kind != kindCrowd && session.cid != leadCid_ && (!cid || session.cid == *cid)) {
            out.push_back(SessionOut::send(SessionTarget::conn(n), resetMessage(session.cid)));
        }
    }
    appendClientList(out);
    return out;
}

SessionOuts RemoteSessions::crowdAction(const AdminRequest& request)
{
    std::string action = JSON::stringMember(request.args, "action").value_or("");
    SessionOuts out;
    if (action == "reset") {
        for (const auto& [n, session] : sessions_) {
            if (session.tier != tierCrowd) {
                continue;
            }
            Policy p = policy(session.cid, tierCrowd);
            // Unlike a change of the crowd's policy, this also enables and unmutes each member.
            storePolicy(session.cid, Policy{true, false, crowdGain_, crowdCaps_, p.preset});
            Json data = Json::object();
            data["cid"] = session.cid;
            data["defaults"] = crowdControlDefaults_;
            out.push_back(SessionOut::send(SessionTarget::displays(), typed("remoteReset", std::move(data))));
        }
        out.push_back(SessionOut::send(SessionTarget::crowds(), crowdPolicyMessage()));
        appendClientList(out);
        return out;
    }
    static const std::set<std::string, std::less<>> passed = {"enable", "disable", "overlay", "rotate", "kick"};
    // These actions change nothing in the table; they are handed to the displays as
    // "crowdControl". Anything else is denied.
    if (!passed.count(action)) {
        return deny(request.conn, request.op);
    }
    auto own = sessions_.find(request.conn);
    Json data = Json::object();
    data["action"] = action;
    data["on"] = boolArgument(request.args, "on").value_or(false);
    // A display has no session and so no cid to name; "mac" stands in for it.
    data["by"] = own != sessions_.end() ? own->second.cid : std::string("mac");
    out.push_back(SessionOut::send(SessionTarget::displays(), typed("crowdControl", std::move(data))));
    appendClientList(out);
    return out;
}

SessionOuts RemoteSessions::crowdPolicyChange(const AdminRequest& request)
{
    const Json& args = request.args;
    static const std::pair<std::string_view, std::string_view> switches[] = {
        {"draw", "touch.draw"}, {"twirl", "touch.warp"}, {"looks", "look.select"}, {"nudge", "crowd.nudge"}};
    std::vector<std::string> names = crowdCaps_;
    for (const auto& [argument, cap] : switches) {
        auto on = boolArgument(args, argument);
        if (!on) {
            continue;
        }
        // Removed first even when switched on, so a cap that is already there is not added twice.
        names.erase(std::remove(names.begin(), names.end(), cap), names.end());
        if (*on) {
            names.emplace_back(cap);
        }
    }
    // Brings the names into the fixed order and limits them to what an audience may have.
    crowdCaps_ = RemoteCaps::audienceList(names);
    if (auto gain = finiteNumber(JSON::member(args, "gain"))) {
        crowdGain_ = std::min(std::max(*gain, 0.0), RemoteCaps::crowdMaxGain);
    }
    const Json* controlsArgument = JSON::member(args, "controls");
    static const Json none = Json::object();
    const Json& controls = controlsArgument && controlsArgument->is_object() ? *controlsArgument : none;
    for (auto key : RemoteCaps::crowdControlKeys) {
        auto value = boolArgument(args, key);
        if (!value) {
            // The top level wins over "controls": with "glow" false outside and true inside, it
            // ends up false. Keys in neither place keep their setting.
            value = boolArgument(controls, key);
        }
        if (value) {
            crowdControls_[std::string(key)] = *value;
        }
    }
    const Json* defaults = JSON::member(args, "defaults");
    if (defaults && defaults->is_object()) {
        for (auto key : RemoteCaps::crowdControlKeys) {
            if (auto v = finiteNumber(JSON::member(*defaults, key))) {
                const auto& limits = RemoteCaps::crowdControlLimits().find(key)->second;
                // Brought into the range of its key, so a "width" of 5 is stored as 2.0.
                crowdControlDefaults_[std::string(key)] = std::min(std::max(*v, limits.lower), limits.upper);
            }
        }
    }
    // Built after all the changes above, and then shared by the message to the displays and the
    // one to the crowd.
    Json info = crowdPolicyInfo();
    SessionOuts out;
    for (const auto& [n, session] : sessions_) {
        if (session.tier != tierCrowd) {
            continue;
        }
        Policy p = policy(session.cid, tierCrowd);
        // Each member gets the crowd's gain and caps, replacing any set for it alone, but a muted
        // or disabled member stays so.
        Policy updated{p.enabled, p.muted, crowdGain_, crowdCaps_, p.preset};
        storePolicy(session.cid, updated);
        out.push_back(
            SessionOut::send(SessionTarget::displays(), remoteSessionMessage(session.cid, tierCrowd, updated)));
    }
    out.push_back(SessionOut::send(SessionTarget::displays(), typed("crowdPolicy", info)));
    out.push_back(SessionOut::send(SessionTarget::crowds(), typed("crowdPolicy", info)));
    appendClientList(out);
    return out;
}

} // namespace tazu
