#pragma once
// OSC 1.0 input: the decoder for UDP datagrams (a message or a "#bundle", nested at most
// OSC::maxDepth deep), the JSON text each message is forwarded in, and a small encoder.
//
// Plain value code: no state, no I/O, safe on any thread. The decoder never reads outside the
// packet; a malformed packet throws the first OSCError met and yields nothing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

// Argument payloads that have no natural C++ type of their own.
struct OSCBlob {
    std::vector<std::uint8_t> bytes;
    bool operator==(const OSCBlob&) const = default;
};
struct OSCNull {
    bool operator==(const OSCNull&) const = default;
};

// One argument. The variant's alternative is its kind:
//   int32_t 'i' · float 'f' · double 'd' · int64_t 'h' · string 's' 'S' 'c' · blob 'b' ·
//   bool 'T' 'F' · uint32_t 'r' 'm' · null 'N' 'I' 't'
// Equality compares kind and value; floats compare numerically, so NaN never equals anything.
struct OSCArg {
    using Value =
        std::variant<std::int32_t, float, double, std::int64_t, std::string, OSCBlob, bool, std::uint32_t, OSCNull>;
    Value value;

    // The argument as a JSON value (numbers of float, double and int64 as doubles), or nothing
    // for a blob.
    std::optional<Json> jsonValue() const;

    bool operator==(const OSCArg&) const = default;
};

struct OSCMessage {
    std::string address;
    std::vector<OSCArg> args;

    // {"type":"osc","data":{"address":…,"args":[…]}}, compact, "/" not escaped; blobs are left out
    // of "args", non-finite numbers are null. Never fails outward: the empty text if writing fails.
    std::string relayJSON() const;

    bool operator==(const OSCMessage&) const = default;
};

class OSCError : public std::exception {
public:
    enum class Kind {
        unsupported, // a type tag outside the table; tag() holds it
        unterminatedString,
        badAddress,
        missingTypeTag,
        truncated,
        badBundle,
        tooDeep,
    };

    explicit OSCError(Kind kind, char tag = 0) : kind_(kind), tag_(kind == Kind::unsupported ? tag : 0) {}

    Kind kind() const { return kind_; }
    char tag() const { return tag_; }
    const char* what() const noexcept override;

    bool operator==(const OSCError& other) const { return kind_ == other.kind_ && tag_ == other.tag_; }

private:
    Kind kind_;
    char tag_;
};

namespace OSC {

// Bundles nest at most this deep: a message inside eight bundles decodes, inside nine it does not.
inline constexpr int maxDepth = 8;

// The messages of one packet in packet order, nested bundles flattened. depth is 0 for a datagram
// as received. Throws OSCError.
std::vector<OSCMessage> decode(std::span<const std::uint8_t> packet, int depth = 0);
inline std::vector<OSCMessage> decode(std::string_view packet, int depth = 0)
{
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()), depth);
}

// The packet of one message. Only int, float, string and bool arguments are written; the other
// kinds add neither a type tag nor data. Bundles are never written.
std::vector<std::uint8_t> encode(const OSCMessage& message);

// The big-endian 32-bit value at offset; throws OSCError truncated when fewer than 4 bytes remain.
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t offset);

} // namespace OSC
} // namespace tazu
