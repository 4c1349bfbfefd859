#pragma once
// The relay's book of who is connected and what each may do: one session per registered remote or
// audience connection, one policy per client id ("cid") that outlives reconnects, the lead remote,
// the message gate and the administration requests. No I/O, no locks: every operation returns the
// messages to send (SessionOut) and the relay hub delivers them, on the relay queue only.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tazu/kit/relay/IdMap.hpp"
#include "tazu/kit/relay/RemoteCaps.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/text/PieceText.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {

struct SessionTarget {
    enum class Kind { conn, displays, admins, leads, crowds };
    Kind kind = Kind::displays;
    std::int64_t id = 0; // conn only

    static SessionTarget conn(std::int64_t id) { return {Kind::conn, id}; }
    static SessionTarget displays() { return {Kind::displays, 0}; }
    static SessionTarget admins() { return {Kind::admins, 0}; }
    static SessionTarget leads() { return {Kind::leads, 0}; }
    static SessionTarget crowds() { return {Kind::crowds, 0}; }
    bool operator==(const SessionTarget&) const = default;
};

struct SessionOut {
    enum class Kind { send, close };
    Kind kind = Kind::send;
    SessionTarget target;  // send
    Json object;           // send
    std::int64_t conn = 0; // close
    std::string reason;    // close
    PieceText written;     // send: the message already written (keys sorted); `object` is then null

    static SessionOut send(SessionTarget target, Json object)
    {
        return {Kind::send, target, std::move(object), 0, {}, {}};
    }
    static SessionOut sendWritten(SessionTarget target, PieceText text)
    {
        return {Kind::send, target, Json(), 0, {}, std::move(text)};
    }
    static SessionOut close(std::int64_t conn, std::string reason)
    {
        return {Kind::close, {}, Json(), conn, std::move(reason), {}};
    }
    // The message sent, whichever way it is held.
    Json message() const { return written.empty() ? object : JSON::parse(written.joined()).value_or(Json()); }
    bool operator==(const SessionOut&) const = default;
};

using SessionOuts = std::vector<SessionOut>;

// The gate's verdict on one remote message.
struct GateResult {
    std::optional<Json> forward; // the stamped message for the displays
    SessionOuts out;
    std::optional<std::string> reason; // why it was refused
};

struct CrowdGesture {
    double rotation = 0;
    double scale = 1;
    double x = 0;
    double y = 0;
};

class RemoteSessions {
public:
    struct Session {
        std::int64_t conn = 0;
        std::string cid;
        std::string name;
        std::string kind; // "ios", "web" or "crowd"
        std::string tier; // "lead", "secondary" or "crowd"
        double connectedAt = 0;
        std::optional<std::string> marketingVersion;
        std::optional<std::int64_t> macBuild;
        std::optional<std::int64_t> iosBuild;
        bool operator==(const Session&) const = default;
    };

    struct Policy {
        bool enabled = true;
        bool muted = false;
        double gain = 1.0;
        RemoteCaps::CapList caps;
        std::string preset;
        bool operator==(const Policy&) const = default;
    };

    // Policies of cids with no session are kept for at most this many cids, oldest offline first out.
    static constexpr std::size_t maxOfflinePolicies = 1024;

    RemoteSessions();

    // Writable from outside: the table's only clock (milliseconds since 1970) and this build's identity.
    std::function<double()> now;
    std::optional<std::int64_t> protocolVersion;
    std::optional<AppReleaseVersion> releaseVersion;

    // Registration and leaving.
    SessionOuts registerRemote(std::int64_t conn, const Json& message);
    SessionOuts registerCrowd(std::int64_t conn);
    SessionOuts addDisplay(std::int64_t conn);
    // A display connection that took another role keeps no display authority.
    void removeDisplay(std::int64_t conn);
    SessionOuts close(std::int64_t conn);

    // Judging what remotes and audience members send.
    GateResult gateRemote(std::int64_t conn, Json message);
    bool gateBinary(std::int64_t conn);
    bool crowdAllows(std::int64_t conn, std::string_view cap);
    // What an audience member may do now: nothing when the connection is none or is blocked, with
    // the two capabilities every touch asks about looked up once. Valid until the table changes.
    struct CrowdRights {
        const RemoteCaps::CapList* caps = nullptr;
        bool draw = false; // "touch.draw"
        bool warp = false; // "touch.warp"
    };
    CrowdRights crowdMemberRights(std::int64_t conn);
    bool crowdControlAllowed(std::int64_t conn, std::string_view key);
    // A member's twist gesture [rotation, scale, x, y], clamped and rounded; nothing when malformed.
    static std::optional<CrowdGesture> crowdGesture(const Json* value);
    // The same from the array's first four values, read as numbers (true 1, false 0).
    static std::optional<CrowdGesture> crowdGesture(const std::array<double, 4>& numbers);

    // Administration ("remoteAdmin") and a display's audience report.
    SessionOuts admin(std::int64_t conn, const Json& message);
    SessionOuts setCrowdStatus(const Json& data);

    // Messages and address lists.
    Json welcome(const Session& session);
    Json clientList();
    // The "clientList" message as sent; rows of sessions that did not change since the last list
    // are not written again, and the message holds the rows instead of copying them.
    PieceText clientListPieces();
    std::string clientListText() { return clientListPieces().joined(); }
    Json crowdPolicyInfo() const;
    std::vector<std::int64_t> adminConns() const;
    std::vector<std::int64_t> leadConns() const;
    std::vector<std::int64_t> crowdConns() const;
    bool applyRelease(std::int64_t conn, const Json& message);
    std::optional<std::string> macUpdateNotice(const Session& session) const;

    // Policies, tiers and blocks.
    Policy policy(const std::string& cid, std::string_view tier);
    std::optional<std::string> blocked(const Session& session);
    void retier(const std::string& cid);

    static std::optional<std::string> sanitizeCid(const Json* value);
    static std::string sanitizeName(const Json* value, std::string_view fallback);
    static bool isAudienceCid(std::string_view cid);

    // Read access to the table.
    const std::map<std::int64_t, Session>& sessions() const { return sessions_; }
    const std::map<std::string, Policy>& policies() const { return policies_; }
    const std::optional<std::string>& leadCid() const { return leadCid_; }
    bool lockLeadOnly() const { return lockLeadOnly_; }
    bool remotesEnabled() const { return remotesEnabled_; }
    const std::set<std::int64_t>& displays() const { return displays_; }
    const RemoteCaps::CapList& crowdCaps() const { return crowdCaps_; }
    double crowdGain() const { return crowdGain_; }
    const std::map<std::string, bool, std::less<>>& crowdControls() const { return crowdControls_; }
    const std::map<std::string, double, std::less<>>& crowdControlDefaults() const { return crowdControlDefaults_; }
    const std::optional<Json>& crowdStatus() const { return crowdStatus_; }

private:
    struct AdminRequest;

    void storeSession(Session session);
    std::optional<Session> removeSession(std::int64_t conn);
    void storePolicy(const std::string& cid, Policy policy);
    const Policy& storedPolicy(const std::string& cid, std::string_view tier);
    std::optional<std::string> blocked(const Session& session, const Policy& p) const;
    void markOffline(const std::string& cid);
    void markOnline(const std::string& cid);
    bool hasSessionWithCid(std::string_view cid) const;
    bool releaseRule(Session& session, const Json& message);
    Json tag(const Session& session, Json message);
    Json crowdPolicyMessage() const;
    Json clientRow(const Session& session, std::int64_t conns);

    // Administration operations.
    SessionOuts deny(std::int64_t conn, const std::string& op) const;
    SessionOuts claimLead(const AdminRequest& request);
    SessionOuts setClient(const AdminRequest& request);
    SessionOuts crowdAction(const AdminRequest& request);
    SessionOuts crowdPolicyChange(const AdminRequest& request);
    SessionOuts kick(const AdminRequest& request);
    SessionOuts reset(const AdminRequest& request);
    SessionOuts changeLead(const std::optional<std::string>& cid, bool demoteOld);
    std::string tierFor(const std::string& cid) const;
    std::vector<std::int64_t> connsOf(std::string_view cid) const;
    std::vector<std::int64_t> connsWhere(const std::function<bool(const Session&)>& condition) const;
    void welcomeAll(SessionOuts& out, const std::function<bool(const Session&)>& condition);
    void appendClientList(SessionOuts& out);
    const std::shared_ptr<const std::string>& writtenRow(const Session& session, std::int64_t conns);
    CrowdRights readCrowdMemberRights(std::int64_t conn);

    std::map<std::int64_t, Session> sessions_;
    std::map<std::string, Policy> policies_;
    Policy unstoredPolicy_; // a created policy the offline bound let go of at once
    std::optional<std::string> leadCid_;
    bool lockLeadOnly_ = false;
    bool remotesEnabled_ = true;
    std::set<std::int64_t> displays_;
    RemoteCaps::CapList crowdCaps_;
    double crowdGain_ = RemoteCaps::crowdGain;
    std::map<std::string, bool, std::less<>> crowdControls_;
    std::map<std::string, double, std::less<>> crowdControlDefaults_;
    std::optional<Json> crowdStatus_;
    // A client row as last written, with everything it was written from; kept while the session
    // is in the lists.
    struct WrittenRow {
        Session session;
        std::int64_t conns = 0;
        Policy policy;
        std::optional<std::string> notice;
        // The row after a comma: a list shares it, and a rewrite replaces it without touching the
        // lists still being sent.
        std::shared_ptr<const std::string> text;
        std::uint64_t list = 0; // the last list that held it
    };
    std::unordered_map<std::int64_t, WrittenRow> writtenRows_; // by the row's session connection
    // Counts the changes to sessions, policies and the switches that block them; what was read
    // of the table under an older count is read again.
    std::uint64_t revision_ = 0;
    IdMap<CrowdRights> crowdRightsSeen_;
    std::uint64_t crowdCapsRevision_ = 0;
    std::uint64_t listsWritten_ = 0;

    std::map<std::string, int, std::less<>> sessionsPerCid_;
    std::map<std::string, std::uint64_t> offlineSince_;
    std::map<std::uint64_t, std::string> offlineOrder_;
    std::uint64_t offlineTick_ = 0;
};

} // namespace tazu
