#pragma once
// The remote protocol version: this build's own (from its bundle information) and a peer's.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

struct RemoteProtocolCompatibility {
    enum class Kind { mismatch, compatible, legacyCompatible };
    Kind kind = Kind::compatible;
    std::int64_t advertised = 0; // mismatch only
    std::int64_t local = 0;      // mismatch only

    static RemoteProtocolCompatibility mismatch(std::int64_t advertised, std::int64_t local)
    {
        return {Kind::mismatch, advertised, local};
    }
    bool isMismatch() const { return kind == Kind::mismatch; }
    bool operator==(const RemoteProtocolCompatibility&) const = default;
};

namespace RemoteProtocolVersion {

inline constexpr std::string_view infoKey = "TAZUProtocolVersion";

// This build's version from its bundle information; 1 when missing or unreadable. Never fails.
std::int64_t current(const Json& info);
// A peer's advertised version: positive values only.
std::optional<std::int64_t> parse(const std::optional<std::string_view>& text);
std::optional<std::int64_t> parse(const Json* value);
RemoteProtocolCompatibility compatibility(std::int64_t local, std::optional<std::int64_t> advertised);

} // namespace RemoteProtocolVersion
} // namespace tazu
