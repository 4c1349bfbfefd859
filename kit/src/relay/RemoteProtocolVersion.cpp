/*
 * Reads a protocol version from JSON or text and compares it with the local one. current() always
 * gives a number, 1 when nothing usable is there, while the parse() functions give no value, which
 * compatibility() takes as a peer that is legacy but compatible.
 */
#include "tazu/kit/relay/RemoteProtocolVersion.hpp"

#include <string>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu::RemoteProtocolVersion {
using DecimalText::integer;

std::int64_t current(const Json& info)
{
    const Json* value = JSON::member(info, infoKey);
    if (!value) {
        return 1;
    }
    if (value->is_number()) {
        // Only an unreadable number becomes 1; zero and negative ones are passed on, unlike in
        // parse().
        return JSON::toInt64(*value).value_or(1);
    }
    if (value->is_string()) {
        return integer(Whitespace::trimmed(value->get_ref<const std::string&>())).value_or(1);
    }
    return 1;
}

std::optional<std::int64_t> parse(const std::optional<std::string_view>& text)
{
    if (!text) {
        return std::nullopt;
    }
    auto value = integer(Whitespace::trimmed(*text));
    // " 3 " gives 3; "0", "-2" and "x" give no value.
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parse(const Json* value)
{
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number()) {
        auto whole = JSON::toInt64(*value);
        return whole && *whole > 0 ? whole : std::nullopt;
    }
    if (value->is_string()) {
        return parse(std::optional<std::string_view>(value->get_ref<const std::string&>()));
    }
    return std::nullopt;
}

RemoteProtocolCompatibility compatibility(std::int64_t local, std::optional<std::int64_t> advertised)
{
    if (!advertised) {
        return {RemoteProtocolCompatibility::Kind::legacyCompatible};
    }
    if (*advertised == local) {
        return {RemoteProtocolCompatibility::Kind::compatible};
    }
    // The peer's version comes first, the local one second.
    return RemoteProtocolCompatibility::mismatch(*advertised, local);
}

} // namespace tazu::RemoteProtocolVersion
