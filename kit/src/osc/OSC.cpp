/*
 * Decodes OSC packets into flat lists of messages, encodes single messages, and writes a message
 * as JSON for relaying. A packet goes through decodeInto, which hands it to decodeBundle or
 * decodeMessage; bundles call back into decodeInto for their elements, one level deeper, and all
 * messages land in one shared vector in packet order. MessageReader walks the argument data,
 * moving its position as the type tags direct. Malformed input raises OSCError, which leaves
 * decode without a result, so a caller never sees part of a packet.
 */
#include "tazu/kit/osc/OSC.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Kind = OSCError::Kind;

// Every field starts at a multiple of 4: the position after a NUL at index i.
std::size_t afterNul(std::size_t nulIndex)
{
    // A NUL at index 3 gives 4, and one at any index from 4 to 7 gives 8. The result may lie past
    // the end of the bytes, so callers have to check it.
    return (nulIndex + 4) & ~std::size_t{3};
}

std::optional<std::size_t> findNul(Bytes bytes, std::size_t from)
{
    if (from >= bytes.size()) {
        return std::nullopt;
    }
    const void* hit = std::memchr(bytes.data() + from, 0, bytes.size() - from);
    if (!hit) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
}

bool isASCII(std::string_view text)
{
    // The high bit of any byte survives the OR, so one test after the loop covers the whole text.
    unsigned char seen = 0;
    for (char c : text) {
        seen |= static_cast<unsigned char>(c);
    }
    return seen < 0x80;
}

// Decoded text goes straight into its place, invalid UTF-8 replaced by U+FFFD.
void assignText(std::string& target, Bytes bytes, std::size_t from, std::size_t to)
{
    std::string_view raw(reinterpret_cast<const char*>(bytes.data() + from), to - from);
    if (isASCII(raw) || UTF8::isValid(raw)) {
        target.assign(raw);
    } else {
        target = UTF8::repaired(raw);
    }
}

std::uint64_t be64(Bytes bytes, std::size_t offset)
{
    // The size is tested first because size() - 8 would wrap around for a shorter span.
    if (bytes.size() < 8 || offset > bytes.size() - 8) {
        throw OSCError(Kind::truncated);
    }
    return std::uint64_t{OSC::be32(bytes, offset)} << 32 | OSC::be32(bytes, offset + 4);
}

// The UTF-8 of one scalar U+0000 to U+00FF.
std::string latin1Character(std::uint8_t value)
{
    if (value < 0x80) {
        return std::string(1, static_cast<char>(value));
    }
    // Two bytes cover the rest of the range: 0xE9 becomes 0xC3 0xA9.
    return {static_cast<char>(0xC0 | (value >> 6)), static_cast<char>(0x80 | (value & 0x3F))};
}

// Reads the argument data of one message, appending to its argument list.
class MessageReader {
public:
    MessageReader(Bytes bytes, std::size_t position, std::vector<OSCArg>& args)
        : bytes_(bytes), position_(position), args_(args)
    {
    }

    // Reads one argument and then checks the position once. The time tag moves it without reading,
    // and the padding after a string or blob can carry it past the end, so a last field without
    // its full padding is refused as truncated.
    void argument(char tag)
    {
        read(tag);
        if (position_ > bytes_.size()) {
            throw OSCError(Kind::truncated);
        }
    }

private:
    template <class T, class... From> T& put(From&&... from)
    {
        // The argument is appended first and its value built in place. The reference returned
        // holds until the list next reallocates, so use it before adding another argument.
        return args_.emplace_back().value.template emplace<T>(std::forward<From>(from)...);
    }

    void read(char tag)
    {
        switch (tag) {
        case 'i': put<std::int32_t>(static_cast<std::int32_t>(word())); break;
        case 'f': put<float>(std::bit_cast<float>(word())); break;
        case 'd': put<double>(std::bit_cast<double>(doubleWord())); break;
        case 'h': put<std::int64_t>(static_cast<std::int64_t>(doubleWord())); break;
        case 's':
        case 'S': string(); break;
        case 'b': blob(); break;
        // Only the low byte of the four counts as the character.
        case 'c': put<std::string>(latin1Character(static_cast<std::uint8_t>(word() & 0xFF))); break;
        case 'r':
        case 'm': put<std::uint32_t>(word()); break;
        case 'T':
        case 'F': put<bool>(tag == 'T'); break;
        case 'N':
        case 'I': put<OSCNull>(); break;
        case 't':
            position_ += 8; // the time tag's value is dropped
            put<OSCNull>();
            break;
        default: throw OSCError(Kind::unsupported, tag);
        }
    }

    std::uint32_t word()
    {
        std::uint32_t value = OSC::be32(bytes_, position_);
        position_ += 4;
        return value;
    }

    std::uint64_t doubleWord()
    {
        std::uint64_t value = be64(bytes_, position_);
        position_ += 8;
        return value;
    }

    void string()
    {
        auto nul = findNul(bytes_, position_);
        if (!nul) {
            throw OSCError(Kind::unterminatedString);
        }
        // The new argument is filled from the old position, so the position may move only after
        // this.
        assignText(put<std::string>(), bytes_, position_, *nul);
        position_ = afterNul(*nul);
    }

    void blob()
    {
        auto size = static_cast<std::int32_t>(word());
        // The call to word() has shown that four bytes were there, so position_ is at most the
        // size and the subtraction cannot wrap. The sign is tested before the cast, which would
        // turn a negative size into a huge one.
        if (size < 0 || static_cast<std::size_t>(size) > bytes_.size() - position_) {
            throw OSCError(Kind::truncated);
        }
        auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(position_);
        put<OSCBlob>().bytes.assign(begin, begin + size);
        // Rounds up to the next multiple of 4: five bytes starting at 8 end at 13, and the next
        // field starts at 16.
        position_ = (position_ + static_cast<std::size_t>(size) + 3) & ~std::size_t{3};
    }

    Bytes bytes_;
    std::size_t position_;
    std::vector<OSCArg>& args_;
};

// Decodes the address, then the type tags, then the arguments. Offsets count from the start of
// these bytes, so an element inside a bundle is aligned relative to itself.
void decodeMessage(Bytes bytes, std::vector<OSCMessage>& out)
{
    auto addressEnd = findNul(bytes, 0);
    if (!addressEnd) {
        throw OSCError(Kind::unterminatedString);
    }
    // Built in place; on an error the caller drops every message of the packet anyway.
    OSCMessage& message = out.emplace_back();
    assignText(message.address, bytes, 0, *addressEnd);
    if (message.address.empty() || message.address.front() != '/') {
        throw OSCError(Kind::badAddress);
    }
    std::size_t tagsBegin = afterNul(*addressEnd);
    if (tagsBegin >= bytes.size()) {
        return; // a message without a type tag string
    }
    auto tagsEnd = findNul(bytes, tagsBegin);
    if (!tagsEnd) {
        throw OSCError(Kind::unterminatedString);
    }
    // This must come before the reserve below. If the tag string is empty, its NUL sits at
    // tagsBegin and the count there would wrap below zero.
    if (bytes[tagsBegin] != ',') {
        throw OSCError(Kind::missingTypeTag);
    }
    // Each accepted tag adds exactly one argument, so this is the final count, without the comma.
    message.args.reserve(*tagsEnd - tagsBegin - 1);
    MessageReader reader(bytes, afterNul(*tagsEnd), message.args);
    for (std::size_t i = tagsBegin + 1; i < *tagsEnd; ++i) {
        reader.argument(static_cast<char>(bytes[i]));
    }
}

bool isBundle(Bytes bytes)
{
    static constexpr std::uint8_t marker[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    // Sixteen bytes are the marker and the time tag. A shorter packet starting with "#bundle" is
    // treated as a message and fails there because its address lacks the leading slash.
    return bytes.size() >= 16 && std::equal(marker, marker + 8, bytes.begin());
}

void decodeInto(Bytes bytes, int depth, std::vector<OSCMessage>& out);

// How many elements the bundle's sizes announce, for reserving room (checked while decoding).
std::size_t announcedElements(Bytes bytes)
{
    std::size_t count = 0;
    // The caller has established at least 16 bytes, and an accepted size never carries the offset
    // past the end, so the subtraction cannot wrap. A bad size merely ends the count here;
    // decodeBundle is the one that throws. A nested bundle counts as one.
    for (std::size_t offset = 16; bytes.size() - offset >= 4; ++count) {
        auto size = static_cast<std::int32_t>(OSC::be32(bytes, offset));
        if (size < 1 || static_cast<std::size_t>(size) > bytes.size() - offset - 4) {
            break;
        }
        offset += 4 + static_cast<std::size_t>(size);
    }
    return count;
}

void decodeBundle(Bytes bytes, int depth, std::vector<OSCMessage>& out)
{
    // Growth stays geometric: many small sibling bundles must not reallocate once each.
    std::size_t needed = out.size() + announcedElements(bytes);
    if (needed > out.capacity()) {
        out.reserve(std::max(needed, 2 * out.capacity()));
    }
    std::size_t offset = 16; // after "#bundle", NUL and the time tag, which plays no part
    // One to three bytes left over at the end are too few for a size and are ignored.
    while (bytes.size() - offset >= 4) {
        auto size = static_cast<std::int32_t>(OSC::be32(bytes, offset));
        if (size < 1 || static_cast<std::size_t>(size) > bytes.size() - offset - 4) {
            throw OSCError(Kind::badBundle);
        }
        // The element sees only its own bytes, so a string or blob in it cannot run on into the
        // next element.
        decodeInto(bytes.subspan(offset + 4, static_cast<std::size_t>(size)), depth + 1, out);
        offset += 4 + static_cast<std::size_t>(size);
    }
}

void decodeInto(Bytes bytes, int depth, std::vector<OSCMessage>& out)
{
    // The check precedes any work on this level, which bounds the recursion between decodeInto and
    // decodeBundle. The starting depth given to decode counts towards the limit.
    if (depth > OSC::maxDepth) {
        throw OSCError(Kind::tooDeep);
    }
    if (isBundle(bytes)) {
        decodeBundle(bytes, depth, out);
    } else {
        decodeMessage(bytes, out);
    }
}

void appendBE32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The text and 1 to 4 NULs, so that the length becomes a multiple of 4.
void appendPadded(std::vector<std::uint8_t>& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
    // "abc" gets one NUL and "abcd" gets four, so a terminator is always there. The padding
    // follows the text's own length, so out must already be a multiple of 4 long.
    out.resize(out.size() + 4 - text.size() % 4, 0);
}

bool isFinite(const OSCArg& arg)
{
    if (auto* f = std::get_if<float>(&arg.value)) {
        return std::isfinite(*f);
    }
    if (auto* d = std::get_if<double>(&arg.value)) {
        return std::isfinite(*d);
    }
    return true;
}

// One argument as a JSON value of either flavour (relayJSON builds an ordered document).
template <class J> std::optional<J> jsonOf(const OSCArg& arg)
{
    struct Visitor {
        std::optional<J> operator()(std::int32_t v) const { return J(v); }
        std::optional<J> operator()(std::uint32_t v) const { return J(v); }
        std::optional<J> operator()(float v) const { return J(static_cast<double>(v)); }
        std::optional<J> operator()(double v) const { return J(v); }
        // A double holds integers exactly up to 2^53; larger values are rounded.
        std::optional<J> operator()(std::int64_t v) const { return J(static_cast<double>(v)); }
        std::optional<J> operator()(const std::string& v) const { return J(v); }
        std::optional<J> operator()(bool v) const { return J(v); }
        // No value means that a blob has no JSON form, which differs from the JSON null an OSCNull
        // gives.
        std::optional<J> operator()(const OSCBlob&) const { return std::nullopt; }
        std::optional<J> operator()(OSCNull) const { return J(nullptr); }
    };
    return std::visit(Visitor{}, arg.value);
}

} // namespace

const char* OSCError::what() const noexcept
{
    switch (kind_) {
    case Kind::unsupported: return "unsupported type tag";
    case Kind::unterminatedString: return "unterminated string";
    case Kind::badAddress: return "bad address";
    case Kind::missingTypeTag: return "missing type tag";
    case Kind::truncated: return "truncated";
    case Kind::badBundle: return "bad bundle";
    case Kind::tooDeep: return "bundles nested too deep";
    }
    return "OSC error";
}

std::optional<Json> OSCArg::jsonValue() const
{
    return jsonOf<Json>(*this);
}

// Writes the message with its keys in the order they are set here, since the document is an
// ordered one. If building the text fails, the result is an empty string rather than an exception.
std::string OSCMessage::relayJSON() const
{
    OrderedJson values = OrderedJson::array();
    for (const OSCArg& arg : args) {
        // NaN and infinity have no JSON number, so null holds their place, while a blob is left
        // out and later arguments move up: 1, NaN, a blob and "x" give [1,null,"x"].
        if (!isFinite(arg)) {
            values.push_back(nullptr);
        } else if (auto value = jsonOf<OrderedJson>(arg)) {
            values.push_back(std::move(*value));
        }
    }
    OrderedJson data = OrderedJson::object();
    data["address"] = address;
    data["args"] = std::move(values);
    OrderedJson message = OrderedJson::object();
    message["type"] = "osc";
    message["data"] = std::move(data);
    try {
        return JSON::write(message, {false, false});
    } catch (...) {
        return {};
    }
}

namespace OSC {

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    if (bytes.size() < 4 || offset > bytes.size() - 4) {
        throw OSCError(OSCError::Kind::truncated);
    }
    const std::uint8_t* p = bytes.data() + offset;
    // The bytes are widened to unsigned first; otherwise they would be promoted to int, and
    // shifting 0x80 or more by 24 would reach the sign bit.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::vector<OSCMessage> decode(std::span<const std::uint8_t> packet, int depth)
{
    std::vector<OSCMessage> messages;
    decodeInto(packet, depth, messages);
    return messages;
}

std::vector<std::uint8_t> encode(const OSCMessage& message)
{
    // Tags and data grow side by side and are joined at the end, since the whole tag string
    // precedes the data. An argument of another type adds neither, which keeps the two in step.
    // For "/a" with the integer 1 the packet is 12 bytes: four of address, four of tags and four
    // of data.
    std::string tags = ",";
    std::vector<std::uint8_t> data;
    for (const OSCArg& arg : message.args) {
        if (auto* i = std::get_if<std::int32_t>(&arg.value)) {
            tags += 'i';
            appendBE32(data, static_cast<std::uint32_t>(*i));
        } else if (auto* f = std::get_if<float>(&arg.value)) {
            tags += 'f';
            appendBE32(data, std::bit_cast<std::uint32_t>(*f));
        } else if (auto* s = std::get_if<std::string>(&arg.value)) {
            tags += 's';
            appendPadded(data, *s);
        } else if (auto* b = std::get_if<bool>(&arg.value)) {
            tags += *b ? 'T' : 'F';
        }
    }
    std::vector<std::uint8_t> packet;
    // The 8 covers the padding of address and tags, at most four NULs each.
    packet.reserve(message.address.size() + tags.size() + data.size() + 8);
    appendPadded(packet, message.address);
    appendPadded(packet, tags);
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

} // namespace OSC
} // namespace tazu
