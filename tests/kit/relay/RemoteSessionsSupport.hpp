#pragma once
// Small helpers for the session table's tables: outputs written as short lines, and a table whose
// clock ticks one millisecond per reading.
#include <string>
#include <vector>

#include "tazu/kit/relay/RemoteSessions.hpp"

namespace tazu::test {

// "conn 3 sessionWelcome", "admins clientList", "close 3 kicked".
inline std::string line(const SessionOut& out)
{
    if (out.kind == SessionOut::Kind::close) {
        return "close " + std::to_string(out.conn) + " " + out.reason;
    }
    std::string to;
    switch (out.target.kind) {
    case SessionTarget::Kind::conn: to = "conn " + std::to_string(out.target.id); break;
    case SessionTarget::Kind::displays: to = "displays"; break;
    case SessionTarget::Kind::admins: to = "admins"; break;
    case SessionTarget::Kind::leads: to = "leads"; break;
    case SessionTarget::Kind::crowds: to = "crowds"; break;
    }
    return to + " " + JSON::stringMember(out.message(), "type").value_or("?");
}

inline std::vector<std::string> lines(const SessionOuts& outs)
{
    std::vector<std::string> out;
    for (const auto& item : outs) {
        out.push_back(line(item));
    }
    return out;
}

// A table whose clock starts at 1000 ms and advances by one on every reading, so connection times
// follow registration order.
struct TickingSessions {
    RemoteSessions table;
    double clock = 1000;

    TickingSessions()
    {
        table.now = [this] { return clock++; };
    }
    TickingSessions(const TickingSessions&) = delete;
    TickingSessions& operator=(const TickingSessions&) = delete;

    SessionOuts remote(std::int64_t conn, Json message = Json::object())
    {
        message["type"] = "register";
        message["role"] = "remote";
        return table.registerRemote(conn, message);
    }
    SessionOuts phone(std::int64_t conn, const std::string& cid, Json message = Json::object())
    {
        message["cid"] = cid;
        message["kind"] = "ios";
        return remote(conn, std::move(message));
    }
    SessionOuts web(std::int64_t conn, const std::string& cid) { return remote(conn, {{"cid", cid}}); }
    SessionOuts admin(std::int64_t conn, Json data)
    {
        return table.admin(conn, {{"type", "remoteAdmin"}, {"data", std::move(data)}});
    }
    const RemoteSessions::Session& session(std::int64_t conn) const { return table.sessions().at(conn); }
};

} // namespace tazu::test
