/*
 * Builds JavaScript calls that pass MIDI ports and messages to the page's __tazuMidi object, and
 * formats numbers and bytes as text. Each script first tests that the object exists, so it does
 * nothing on a page that has not defined it. Names and ids are repaired as UTF-8 and JSON-quoted,
 * so quotes inside them cannot end the string literal.
 */
#include "tazu/kit/midi/MIDIScripts.hpp"

#include <charconv>
#include <cmath>

#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu::MIDIScripts {

std::string ports(std::span<const MIDIPortRow> rows)
{
    Json list = Json::array();
    for (const auto& row : rows) {
        list.push_back(Json{{"id", UTF8::repaired(row.id)},
                            {"name", UTF8::repaired(row.name)},
                            {"manufacturer", UTF8::repaired(row.manufacturer)}});
    }
    return "window.__tazuMidi && window.__tazuMidi.ports(" + JSON::write(list) + ")";
}

std::string message(std::string_view sourceId, std::span<const std::uint8_t> bytes, double ageMs)
{
    std::string list = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        list += (i == 0 ? "" : ",") + std::to_string(bytes[i]);
    }
    list += "]";
    return "window.__tazuMidi && window.__tazuMidi.msg(" + JSON::quoted(UTF8::repaired(sourceId)) + "," + list + "," +
           twoDecimals(ageMs) + ")";
}

std::string twoDecimals(double value)
{
    // NaN and infinity would be printed as words, not digits.
    if (!std::isfinite(value)) {
        value = 0;
    }
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    // A huge value such as 1e100 does not fit in the buffer and becomes "0.00".
    if (error != std::errc()) {
        return "0.00";
    }
    return std::string(buffer, end);
}

std::string hexBytes(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace tazu::MIDIScripts
