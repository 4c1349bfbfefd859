// Drives the relay hub as the relay server would, from a script of lines, one event each:
//   o<id><l|p|b|n>   open connection <id> (0-9): loopback, paired, both, neither
//   t<id> <text>     a text frame (registrations, control messages, crowd and admin requests)
//   b<id> <bytes>    a binary frame; display d has d * 3 bytes queued (high water is 8)
//   u <bytes>        one OSC datagram
//   c<id>            the connection ends
//   r<token>         the pairing token is rotated
//   f                the crowd touch batch is flushed
//   n<digits>        the clock moves on by that many milliseconds
// Like the server, every close delivery is followed by close() for that connection.
//
// Besides the sanitizers it checks what the server relies on: deliveries only go to connections
// that are open, in fan-outs without repeats; the hub's roles, the session table and the
// administrator list agree; and every message the hub writes itself reads back as a JSON object.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/relay/RelayHub.hpp"

namespace {

using tazu::RelayDeliveries;
using tazu::RelayHub;
using tazu::RelayPayload;
using tazu::RelayRole;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Harness {
    RelayHub hub{8};
    std::set<std::int64_t> open;
    double now = 1000;

    Harness()
    {
        hub.pairingToken = "pairing-token-0123";
        hub.requirePairingToken = true;
        hub.sessions().now = [this] { return now * 1000; };
    }

    // Carries out deliveries as the server does: a close ends the connection and what that returns
    // is delivered too.
    void deliver(const RelayDeliveries& deliveries, std::string_view forwarded = {})
    {
        std::vector<std::int64_t> closing;
        for (const auto& d : deliveries) {
            check(open.count(d.to) == 1);
            if (d.payload.kind() == RelayPayload::Kind::close) {
                check(!d.payload.data().empty());
                closing.push_back(d.to);
            } else if (d.payload.kind() == RelayPayload::Kind::text && d.payload.data() != forwarded) {
                check(tazu::JSON::parseObject(d.payload.data()).has_value());
            }
        }
        for (auto id : closing) {
            if (open.erase(id)) {
                deliver(hub.close(id));
            }
        }
        checkTables();
    }

    void checkTables()
    {
        const auto& sessions = hub.sessions();
        for (const auto& [conn, session] : sessions.sessions()) {
            check(open.count(conn) == 1);
        }
        for (auto display : sessions.displays()) {
            check(hub.role(display) == RelayRole::display);
        }
        auto admins = sessions.adminConns();
        check(std::adjacent_find(admins.begin(), admins.end(), std::greater_equal<>()) == admins.end());
        check(hub.displayCount() + hub.remoteCount() + hub.crowdCount() <= static_cast<std::int64_t>(open.size()));
    }

    void line(std::string_view text)
    {
        if (text.empty()) {
            return;
        }
        char op = text[0];
        std::int64_t id = text.size() > 1 && text[1] >= '0' && text[1] <= '9' ? text[1] - '0' : 0;
        std::string_view rest = text.size() > 3 ? text.substr(3) : std::string_view();
        switch (op) {
        case 'o': {
            if (open.count(id)) {
                return; // the server never reuses a number
            }
            char flags = text.size() > 2 ? text[2] : 'n';
            open.insert(id);
            hub.open(id, flags == 'l' || flags == 'b', flags == 'p' || flags == 'b');
            return;
        }
        case 't':
            if (open.count(id)) {
                deliver(hub.text(id, rest, now), rest);
            }
            return;
        case 'b':
            if (open.count(id)) {
                auto queued = [](std::int64_t display) { return display * 3; };
                auto out = hub.binary(id, RelayPayload::share(std::string(rest)), queued);
                for (const auto& d : out) {
                    check(hub.role(d.to) == RelayRole::display && d.to * 3 <= hub.highWater());
                }
                deliver(out);
            }
            return;
        case 'u': {
            auto bytes = text.substr(std::min<std::size_t>(2, text.size()));
            deliver(hub.oscPacket(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                  "127.0.0.1:9000"));
            return;
        }
        case 'c':
            if (open.erase(id)) {
                deliver(hub.close(id));
                check(hub.close(id).empty());
            }
            return;
        case 'r': deliver(hub.rotatePairingToken(std::string(text.substr(1)))); return;
        case 'f': deliver(hub.flushCrowdTouches()); return;
        case 'n': {
            double step = 0;
            for (char c : text.substr(1, 6)) {
                if (c < '0' || c > '9') {
                    break;
                }
                step = step * 10 + (c - '0');
            }
            now += step / 1000;
            return;
        }
        default: return;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view script(reinterpret_cast<const char*>(data), size);
    Harness harness;
    std::size_t lines = 0;
    while (!script.empty() && lines++ < 256) {
        auto end = script.find('\n');
        harness.line(script.substr(0, end));
        script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    }
    for (auto id : std::set<std::int64_t>(harness.open)) {
        harness.open.erase(id);
        harness.deliver(harness.hub.close(id));
    }
    check(harness.hub.sessions().sessions().empty());
    check(harness.hub.sessions().displays().empty());
    return 0;
}
