/*
 * Gives mode folders and the whole catalog short revision strings that change when their content
 * records change, and builds the event frames that carry them. Texts such as those from fileRecord
 * are sorted, joined and hashed by revisionOf; catalogRevision then hashes the folder and revision
 * pairs of all entries. Both rest on fnv1a, which returns eight hex digits. Separate checks decide
 * which folder and entry names are accepted.
 */
#include "tazu/kit/modes/ModeCatalog.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu::ModeCatalog {
namespace {

constexpr std::uint32_t fnvOffset = 2166136261u;
constexpr std::uint32_t fnvPrime = 16777619u;

std::uint32_t mix(std::uint32_t h, std::uint32_t unit)
{
    // One FNV-1a step: xor first, then multiply. The unsigned product wraps modulo 2^32, which the
    // hash relies on.
    return (h ^ unit) * fnvPrime;
}

// Decodes one code point of repaired (well-formed) UTF-8 at i and moves i past it.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1Fu) : length == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < length && i + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    }
    i += length;
    return cp;
}

bool isEntryCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

std::string hex8(std::uint32_t h)
{
    std::array<char, 8> digits{};
    for (int k = 7; k >= 0; --k) {
        digits[static_cast<std::size_t>(k)] = "0123456789abcdef"[h & 0xFu];
        h >>= 4;
    }
    return std::string(digits.data(), digits.size());
}

std::string revFrame(std::string_view event, std::string_view rev)
{
    // The blank line ends the server-sent event. The revision goes in unescaped, so it must hold
    // no quote, backslash or line break; the hex digits of hex8 meet that.
    std::string bytes;
    bytes.append("event: ").append(event).append("\ndata: {\"rev\":\"").append(rev).append("\"}\n\n");
    return bytes;
}

} // namespace

std::string fnv1a(std::string_view text)
{
    // Repair comes first because nextCodePoint trusts the lead byte for the length.
    const std::string repaired = UTF8::isValid(text) ? std::string(text) : UTF8::repaired(text);
    std::uint32_t h = fnvOffset;
    for (std::size_t i = 0; i < repaired.size();) {
        const std::uint32_t cp = nextCodePoint(repaired, i);
        // The hash runs over UTF-16 code units, not UTF-8 bytes, so a code point above U+FFFF is
        // mixed in as a surrogate pair: U+1F600 becomes 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            h = mix(h, 0xD800u + (v >> 10));
            h = mix(h, 0xDC00u + (v & 0x3FFu));
        } else {
            h = mix(h, cp);
        }
    }
    return hex8(h);
}

std::optional<std::string> safeEntry(const Json* value)
{
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const auto& name = value->get_ref<const std::string&>();
    // Slashes are outside the allowed set, so an accepted name cannot lead into another folder.
    // Two dots in a row are refused anywhere, even in "a..b".
    if (name.empty() || name.size() > maxEntryNameLength || name.find("..") != std::string::npos ||
        !std::all_of(name.begin(), name.end(), isEntryCharacter)) {
        return std::nullopt;
    }
    return name;
}

bool isCandidateName(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.front() != '_' && name != "node_modules";
}

std::int64_t millisecondsSinceEpoch(std::int64_t seconds, std::int64_t nanoseconds)
{
    const std::int64_t total = seconds * 1000 + nanoseconds / 1000000;
    // A negative time with a fraction: the whole-millisecond part above rounds the wrong way.
    if (seconds < 0 && nanoseconds % 1000000 != 0) {
        // With -2 s and 500400000 ns the time is -1499.6 ms but the sum is -1500; adding one gives
        // -1499, cut towards zero as for positive times.
        return total + 1;
    }
    return total;
}

std::string fileRecord(std::string_view relativePath, std::int64_t size, std::int64_t mtimeMs)
{
    std::string record(relativePath);
    std::array<char, 24> digits{};
    record.push_back(':');
    record.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), size).ptr);
    record.push_back(':');
    record.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), mtimeMs).ptr);
    return record;
}

std::string revisionOf(std::vector<std::string> texts)
{
    // Sorting makes the revision independent of the order in which the texts were gathered. An
    // empty list gives the bare offset, "811c9dc5".
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            joined.push_back('|');
        }
        joined.append(texts[i]);
    }
    return fnv1a(joined);
}

Json emptyEntry(const std::string& folder)
{
    return Json{{"folder", folder}, {"manifestText", nullptr}, {"entry", nullptr},  {"entryText", nullptr},
                {"entryBytes", 0},  {"entryExists", false},    {"packageBytes", 0}, {"rev", ""},
                {"error", nullptr}};
}

std::string catalogRevision(const Json& modes)
{
    // Entries are joined as "a@rev1|b@rev2" in the order given, so unlike revisionOf a reordered
    // list gets a new revision.
    std::string joined;
    for (const auto& entry : modes) {
        if (!joined.empty()) {
            joined.push_back('|');
        }
        joined.append(entry.value("folder", "")).push_back('@');
        joined.append(entry.value("rev", ""));
    }
    return fnv1a(joined);
}

std::string helloFrame(std::string_view rev)
{
    return revFrame("hello", rev);
}

std::string modesFrame(std::string_view rev)
{
    return revFrame("modes", rev);
}

} // namespace tazu::ModeCatalog
