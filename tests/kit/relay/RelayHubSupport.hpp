#pragma once
// Small helpers for the relay hub's tables: deliveries written as short lines.
#include <string>
#include <vector>

#include "tazu/kit/relay/RelayHub.hpp"

namespace tazu::test {

// "3 close bad-token", "3 binary 5", "3 text <the exact JSON>".
inline std::string line(const RelayDelivery& d)
{
    std::string to = std::to_string(d.to);
    switch (d.payload.kind()) {
    case RelayPayload::Kind::close: return to + " close " + d.payload.data();
    case RelayPayload::Kind::binary: return to + " binary " + std::to_string(d.payload.data().size());
    case RelayPayload::Kind::text: break;
    }
    return to + " text " + d.payload.data();
}

inline std::vector<std::string> lines(const RelayDeliveries& deliveries)
{
    std::vector<std::string> out;
    for (const auto& d : deliveries) {
        out.push_back(line(d));
    }
    return out;
}

// "3 sessionWelcome": the addressee and the message type only.
inline std::vector<std::string> types(const RelayDeliveries& deliveries)
{
    std::vector<std::string> out;
    for (const auto& d : deliveries) {
        if (d.payload.kind() != RelayPayload::Kind::text) {
            out.push_back(line(d));
            continue;
        }
        auto message = JSON::parseObject(d.payload.data());
        std::string type = message ? JSON::stringMember(*message, "type").value_or("?") : "not-json";
        out.push_back(std::to_string(d.to) + " " + type);
    }
    return out;
}

// The JSON object of one text delivery (an empty object when it is none).
inline Json object(const RelayDelivery& d)
{
    return JSON::parseObject(d.payload.data()).value_or(Json::object());
}

} // namespace tazu::test
