/*
 * Reads update items from appcast XML by searching the text for tags, not with an XML parser, and
 * picks the newest item if it is ahead of the local release. Tags are found in a lower-case copy,
 * and values are cut from the original at the same offsets, so names match in any case while URLs
 * and signatures keep theirs. Each item is read only within its own range. The update method
 * chains the steps: collect the items, choose the newest, compare it with the local version and
 * Mac build.
 */
#include "tazu/kit/updates/AppcastFeed.hpp"

#include <algorithm>
#include <map>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

// Replaces one byte with one byte and leaves bytes outside ASCII alone. The shared offsets in Text
// depend on this; a Unicode lower-casing could change the length.
char lowerASCII(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string qualified(std::string_view local)
{
    // The prefix is added as it stands, so it has to be lower case already to be found in the
    // lowered text.
    std::string name(LatestReleaseSource::appcastNamespacePrefix);
    name += ':';
    for (char c : local) {
        name += lowerASCII(c);
    }
    return name;
}

// The text searched in lower case beside the original: both have the same positions.
struct Text {
    std::string_view original;
    std::string lower;

    explicit Text(std::string_view xml) : original(xml), lower(xml.size(), '\0')
    {
        for (std::size_t i = 0; i < xml.size(); ++i) {
            lower[i] = lowerASCII(xml[i]);
        }
    }

    // The needle wholly inside [from, to): every search stays within its item, so a feed of many items
    // is read in linear time.
    std::size_t find(std::string_view needle, std::size_t from, std::size_t to) const
    {
        // Cutting the view at the end only, not at the start, keeps the returned position relative
        // to the whole text.
        return std::string_view(lower).substr(0, std::min(to, lower.size())).find(needle, from);
    }

    // The next opening tag `<name` (a whole name: blank, "/" or ">" after it) in [from, to).
    std::size_t findTag(std::string_view name, std::size_t from, std::size_t to) const
    {
        const std::string open = "<" + std::string(name);
        while (from < to) {
            std::size_t at = find(open, from, to);
            // The character after the name is needed to tell whether the name is whole, so it must
            // lie inside the range too. For "<item", the tag "<items>" has an "s" there and the
            // search goes on.
            if (at == std::string::npos || at + open.size() >= to) {
                return std::string::npos;
            }
            char next = lower[at + open.size()];
            if (isBlank(next) || next == '/' || next == '>') {
                return at;
            }
            from = at + 1;
        }
        return std::string::npos;
    }
};

struct Range {
    std::size_t begin;
    std::size_t end;
};

// The text of `<name>text</name>` inside the range, trimmed, a CDATA section unwrapped, entities decoded.
std::optional<std::string> elementText(const Text& text, Range range, std::string_view name)
{
    std::size_t open = text.findTag(name, range.begin, range.end);
    if (open == std::string::npos) {
        return std::nullopt;
    }
    std::size_t contentBegin = text.find(">", open, range.end);
    // A self-closing tag has no content and counts as no element, so the caller falls back to the
    // attribute.
    if (contentBegin == std::string::npos || text.lower[contentBegin - 1] == '/') {
        return std::nullopt;
    }
    ++contentBegin;
    // Left without ">", so a closing tag with a blank after its name is found too.
    const std::string close = "</" + std::string(name);
    std::size_t contentEnd = text.find(close, contentBegin, range.end);
    if (contentEnd == std::string::npos) {
        return std::nullopt;
    }
    std::string_view content = Whitespace::trimmed(text.original.substr(contentBegin, contentEnd - contentBegin));
    constexpr std::string_view cdataOpen = "<![CDATA[";
    constexpr std::string_view cdataClose = "]]>";
    if (content.starts_with(cdataOpen) && content.ends_with(cdataClose) &&
        content.size() >= cdataOpen.size() + cdataClose.size()) {
        // CDATA text is taken literally: "&amp;" inside it stays as written, while ordinary
        // content is decoded below.
        return std::string(Whitespace::trimmed(
            content.substr(cdataOpen.size(), content.size() - cdataOpen.size() - cdataClose.size())));
    }
    // Trims again because decoding can bring out new blanks, for instance from "&#32;" at the end.
    return std::string(Whitespace::trimmed(AppcastFeed::decodedEntities(content)));
}

// The attributes of the tag opening at `open` (names lower-cased, values decoded). Reading stops at
// the tag's end or at the first thing that is not a quoted attribute.
std::map<std::string, std::string> attributes(const Text& text, std::size_t open, Range range)
{
    std::map<std::string, std::string> found;
    std::size_t at = open + 1;
    while (at < range.end && !isBlank(text.lower[at]) && text.lower[at] != '>' && text.lower[at] != '/') {
        ++at; // the tag's own name
    }
    for (;;) {
        while (at < range.end && isBlank(text.lower[at])) {
            ++at;
        }
        std::size_t nameBegin = at;
        while (at < range.end && !isBlank(text.lower[at]) && text.lower[at] != '=' && text.lower[at] != '>' &&
               text.lower[at] != '/') {
            ++at;
        }
        // No name could be read: the tag or the range ends here, or a stray "=" follows. What was
        // found so far is returned.
        if (at == nameBegin) {
            return found;
        }
        std::string name = text.lower.substr(nameBegin, at - nameBegin);
        while (at < range.end && isBlank(text.lower[at])) {
            ++at;
        }
        if (at >= range.end || text.lower[at] != '=') {
            return found;
        }
        ++at;
        while (at < range.end && isBlank(text.lower[at])) {
            ++at;
        }
        if (at >= range.end || (text.lower[at] != '"' && text.lower[at] != '\'')) {
            return found;
        }
        const char quote = text.lower[at++];
        // Looks for the same kind of quote that opened the value, so the value may contain the
        // other kind, and ">" or "/" as well.
        std::size_t valueEnd = text.find(std::string_view(&quote, 1), at, range.end);
        if (valueEnd == std::string::npos) {
            return found;
        }
        // emplace keeps the first of two attributes with the same name. The name comes from the
        // lowered text, the value from the original.
        found.emplace(std::move(name), AppcastFeed::decodedEntities(text.original.substr(at, valueEnd - at)));
        at = valueEnd + 1;
    }
}

std::optional<std::string> attribute(const std::map<std::string, std::string>& attributes, const std::string& name)
{
    auto found = attributes.find(name);
    if (found == attributes.end()) {
        return std::nullopt;
    }
    return std::string(Whitespace::trimmed(found->second));
}

std::optional<AppcastItem> readItem(const Text& text, Range range)
{
    std::map<std::string, std::string> enclosure;
    std::size_t enclosureAt = text.findTag("enclosure", range.begin, range.end);
    if (enclosureAt != std::string::npos) {
        enclosure = attributes(text, enclosureAt, range);
    }
    const std::string shortName = qualified("shortVersionString");
    const std::string versionName = qualified("version");
    const std::string signatureName = qualified("edSignature");

    AppcastItem item;
    // The child element wins over the enclosure's attribute of the same name. An element that is
    // present but empty still wins, which leaves the field empty.
    item.shortVersion = elementText(text, range, shortName).value_or(attribute(enclosure, shortName).value_or(""));
    item.version = elementText(text, range, versionName).value_or(attribute(enclosure, versionName).value_or(""));
    item.url = attribute(enclosure, "url").value_or("");
    item.edSignature = attribute(enclosure, signatureName).value_or("");
    if (auto length = attribute(enclosure, "length")) {
        auto number = DecimalText::integer(*length);
        // A length that is negative or not a number becomes 0 and does not reject the item.
        item.length = (number && *number >= 0) ? *number : 0;
    }
    // A short version and a URL are the minimum for an item. A missing build or signature leaves
    // that field empty, and the item is kept.
    if (item.shortVersion.empty() || item.url.empty()) {
        return std::nullopt;
    }
    return item;
}

// Picks the shortest form that holds the code: 0x20AC is below 0x10000 and gives E2 82 AC.
// Surrogates and values above 0x10FFFF are not checked here; numericReference turns them down
// first.
void appendUTF8(std::string& out, std::uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A numeric reference's code point ("#38", "#x26"), when it names a character XML allows.
std::optional<std::uint32_t> numericReference(std::string_view name)
{
    if (name.size() < 2 || name[0] != '#') {
        return std::nullopt;
    }
    const bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits are the most that fit: FFFFFFFF fills 32 bits exactly, so the sum below cannot
    // wrap before the range check. Leading zeros count as digits.
    if (digits.empty() || digits.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t code = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return std::nullopt;
        }
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return code;
}

std::optional<std::string_view> namedReference(std::string_view name)
{
    // The five names XML predefines, matched in exact case, so "&AMP;" stays as written.
    static const std::map<std::string_view, std::string_view> named = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
    auto found = named.find(name);
    if (found == named.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace

// The version text counts as a build only when it reads as a positive integer; otherwise the build
// is unknown, and such an item wins by its marketing version alone.
std::optional<std::int64_t> AppcastItem::build() const
{
    auto number = DecimalText::integer(version);
    if (number && *number > 0) {
        return number;
    }
    return std::nullopt;
}

// Decodes in a single pass and does not read its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". References it cannot resolve stay in the text unchanged.
std::string AppcastFeed::decodedEntities(std::string_view text)
{
    // Counts the characters after "&", the semicolon included. The longest accepted form, "#x"
    // with eight digits and ";", takes 11.
    constexpr std::size_t longestReference = 12;
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '&') {
            out += text[at++];
            continue;
        }
        // Only as far as the longest reference: a long run of "&" without ";" stays linear.
        std::size_t semicolon = text.substr(at + 1, longestReference).find(';');
        if (semicolon != std::string_view::npos) {
            semicolon += at + 1;
            std::string_view name = text.substr(at + 1, semicolon - at - 1);
            if (auto character = namedReference(name)) {
                out += *character;
                at = semicolon + 1;
                continue;
            }
            if (auto code = numericReference(name)) {
                appendUTF8(out, *code);
                at = semicolon + 1;
                continue;
            }
        }
        // The "&" starts no known reference: copy it alone and go on with the next character,
        // which may begin a real one.
        out += text[at++];
    }
    return out;
}

std::vector<AppcastItem> AppcastFeed::items(std::string_view xml)
{
    const Text text(xml);
    std::vector<AppcastItem> found;
    std::size_t from = 0;
    // The cap counts accepted items only; those that readItem drops do not use it up.
    while (found.size() < maxItems) {
        std::size_t open = text.findTag("item", from, text.lower.size());
        if (open == std::string::npos) {
            break;
        }
        std::size_t close = text.lower.find("</item", open);
        // An item without a closing tag runs to the end of the text and is the last one read.
        Range range{open, close == std::string::npos ? text.lower.size() : close};
        if (auto item = readItem(text, range)) {
            found.push_back(std::move(*item));
        }
        if (close == std::string::npos) {
            break;
        }
        from = close + 1;
    }
    return found;
}

// On equal marketing versions an item replaces the best only if both builds are known and its own
// is larger, so feed order settles ties. If the first 1.4 has no build, a later 1.4 with build 120
// does not replace it. An empty list gives nothing.
std::optional<AppcastItem> AppcastFeed::newest(const std::vector<AppcastItem>& items)
{
    const AppcastItem* best = nullptr;
    for (const auto& item : items) {
        if (!best) {
            best = &item;
            continue;
        }
        int marketing = AppReleaseVersion::compareMarketing(item.shortVersion, best->shortVersion);
        auto build = item.build();
        auto bestBuild = best->build();
        if (marketing > 0 || (marketing == 0 && build && bestBuild && *build > *bestBuild)) {
            best = &item;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return *best;
}

// Uses the same rule as newest, against the local Mac build. With equal marketing versions and
// either build unknown the answer is no, so no update is offered without evidence.
bool AppcastFeed::isNewer(const AppcastItem& item, const AppReleaseVersion& local)
{
    int marketing = AppReleaseVersion::compareMarketing(item.shortVersion, local.marketingVersion);
    if (marketing != 0) {
        return marketing > 0;
    }
    auto build = item.build();
    return build && local.macBuild && *build > *local.macBuild;
}

std::optional<AppcastItem> AppcastFeed::update(std::string_view xml, const AppReleaseVersion& local)
{
    // Only the newest item is compared with the local release. newest returns a copy, so the
    // temporary list may go away after this line.
    auto best = newest(items(xml));
    if (best && isNewer(*best, local)) {
        return best;
    }
    return std::nullopt;
}

} // namespace tazu
