/*
 * Prepares text for a log: escapeControls() turns control characters and line breaks into visible
 * escapes, and redactTokens() replaces the values of "token=" items with an ellipsis. sanitized()
 * chains the two, escaping first. Both build a new string and leave other valid text as it was.
 */
#include "tazu/kit/text/LogText.hpp"

#include "tazu/kit/text/UTF8.hpp"

namespace tazu::LogText {
namespace {

// The ending character is not part of the value and stays in the output.
bool endsTokenValue(char c)
{
    return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'';
}

// Tells an item named "token" from a longer name that ends the same way: "mytoken=abc" is left
// alone.
bool startsQueryItem(std::string_view text, std::size_t pos)
{
    if (pos == 0) {
        return true;
    }
    char before = text[pos - 1];
    return before == '?' || before == '&' || before == ' ' || before == '"' || before == '\'';
}

} // namespace

std::string escapeControls(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Line breaks outside ASCII: some log viewers and terminals end a line at these too.
    static constexpr std::string_view unicodeBreaks[] = {"\xE2\x80\xA8", "\xE2\x80\xA9"};
    static constexpr std::string_view unicodeEscapes[] = {"\\u2028", "\\u2029"};
    // Repairing first means the loop sees only whole sequences, so a C2 byte is always followed by
    // its continuation byte.
    std::string valid = UTF8::repaired(text);
    std::string_view rest = valid;
    std::string out;
    out.reserve(valid.size());
    while (!rest.empty()) {
        bool replaced = false;
        for (std::size_t k = 0; k < std::size(unicodeBreaks) && !replaced; ++k) {
            if (rest.starts_with(unicodeBreaks[k])) {
                out += unicodeEscapes[k];
                rest.remove_prefix(unicodeBreaks[k].size());
                replaced = true;
            }
        }
        if (replaced) {
            continue;
        }
        // C1 controls (U+0080..U+009F, among them NEL) are two bytes C2 80..C2 9F.
        if (rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0xC2 &&
            static_cast<unsigned char>(rest[1]) <= 0x9F) {
            auto v = static_cast<unsigned char>(rest[1]);
            out += "\\u00";
            out.push_back(hex[v >> 4]);
            out.push_back(hex[v & 0xF]);
            rest.remove_prefix(2);
            continue;
        }
        char c = rest.front();
        rest.remove_prefix(1);
        auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        } else {
            // Multi-byte characters pass through here one byte at a time and come out whole.
            out.push_back(c);
        }
    }
    return out;
}

std::string redactTokens(std::string_view text)
{
    static constexpr std::string_view key = "token=";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t hit = text.find(key, i);
        if (hit == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t valueStart = hit + key.size();
        out.append(text.substr(i, valueStart - i));
        if (!startsQueryItem(text, hit)) {
            // Resumes after the key, so the same hit is not found again.
            i = valueStart;
            continue;
        }
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && !endsTokenValue(text[valueEnd])) {
            ++valueEnd;
        }
        // An empty value gets no ellipsis, so "token=&a=1" stays as it is.
        if (valueEnd > valueStart) {
            out += "\xE2\x80\xA6"; // "…"
        }
        // Stops on the ending character, which the next round copies: "?token=abc&x=1" becomes
        // "?token=…&x=1".
        i = valueEnd;
    }
    return out;
}

std::string sanitized(std::string_view text)
{
    return redactTokens(escapeControls(text));
}

} // namespace tazu::LogText
