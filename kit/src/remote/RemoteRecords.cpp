/*
 * Provides the keys that identify modes and presets, the built-in list of mode names, and the
 * conversion of CSS colour text into hex colours. Keys are plain strings with a prefix for their
 * kind. Colour text that does not start with "#" is searched by one shared compiled pattern, and
 * each match becomes a "#rrggbb" string in the order found.
 */
#include "tazu/kit/remote/RemoteRecords.hpp"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {

// Kind is not part of the id, so two entries with the same mode and name share one even if their
// kinds differ.
std::string RemoteLibraryPreset::id() const
{
    return RemoteThumbKey::preset(mode, name);
}

const std::vector<std::string>& RemoteModes::all()
{
    // RemoteState::modeNames() falls back to this list, in this order, when a state brings no
    // modes.
    static const std::vector<std::string> names = {"Paint",          "Color Powder",
                                                   "City Vortex",    "Jungle",
                                                   "Stargate",       "Fabric",
                                                   "3D Fractal",     "Bead Knot",
                                                   "Mirror Mandala", "Feather Vortex",
                                                   "Crystal Temple", "Acid Temple",
                                                   "Fractal Tunnel", "Nebula Dive",
                                                   "Descent",        "Hypno Zoom",
                                                   "Video",          "GIF",
                                                   "Glass Tunnel",   "Point Cloud",
                                                   "Wormhole",       "Crystal Corridor",
                                                   "Astral City",    "Range",
                                                   "Night Drive",    "Inferno",
                                                   "Geode",          "Studio"};
    return names;
}

std::string RemoteThumbKey::mode(std::string_view modeName)
{
    // The prefix keeps a mode's key apart from a preset's, which starts with "p:".
    return "m:" + std::string(modeName);
}

std::string RemoteThumbKey::preset(std::string_view modeName, std::string_view presetName)
{
    std::string key = "p:";
    key += modeName;
    // A control character marks where the mode ends. Without it, mode "ab" with preset "c" and
    // mode "a" with preset "bc" would give the same key.
    key += '\x1F';
    key += presetName;
    return key;
}

namespace {

// PCRE2 objects have to go back through the library's own free functions, not delete.
struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// \d and \s take their Unicode meaning, as the platform's pattern engine gives them. Compiled once;
// a compiled pattern may be shared between threads.
const pcre2_code* swatchPattern()
{
    static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
        // The pattern stops after the third number, so an alpha value is ignored. It is
        // case-sensitive and needs commas between the numbers.
        static constexpr char pattern[] = R"(rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+))";
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeFree>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern),
                                                                   PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                                                                   &offset, nullptr));
    }();
    return code.get();
}

// A run of ASCII digits within 64 bits, clamped into a colour byte; anything else is 0.
int channel(std::string_view digits)
{
    auto value = DecimalText::integer(digits);
    if (!value || digits.front() == '+' || digits.front() == '-' || *value < 1) {
        return 0;
    }
    // The limit is applied to the wide value before the cast, so a huge number becomes 255 instead
    // of being cut down to some other int.
    return *value >= 255 ? 255 : static_cast<int>(*value);
}

} // namespace

// Text starting with "#" comes back whole and unchecked as the single colour. Otherwise each rgb
// or rgba call gives one entry: "rgba(255, 128, 0, 0.5)" becomes "#ff8000". Text without a match
// gives an empty list.
std::vector<std::string> swatchColors(std::string_view css)
{
    if (!css.empty() && css.front() == '#') {
        return {std::string(css)};
    }
    std::vector<std::string> colours;
    const pcre2_code* code = swatchPattern();
    if (code == nullptr) {
        return colours;
    }
    // Declared outside the block because css becomes a view into it and is read until the end.
    // Without the repair, PCRE2 would reject invalid UTF-8 with an error and no colour would be
    // found.
    std::string repaired;
    if (!UTF8::isValid(css)) {
        repaired = UTF8::repaired(css);
        css = repaired;
    }
    // Created per call: the compiled pattern may be shared between threads, but match data may
    // not.
    std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code, nullptr));
    auto subject = reinterpret_cast<PCRE2_SPTR>(css.data());
    PCRE2_SIZE start = 0;
    while (start <= css.size()) {
        int rc = pcre2_match(code, subject, css.size(), start, 0, match.get(), nullptr);
        // The result is one more than the highest group captured, so 4 means all three numbers are
        // there. No match and engine errors are negative and end the loop too, keeping the colours
        // found so far.
        if (rc < 4) {
            break;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        std::array<int, 3> rgb{};
        for (int group = 1; group <= 3; ++group) {
            // Offsets come in start and end pairs, with pair 0 for the whole match; group 1 is
            // therefore at ov[2] and ov[3].
            rgb[group - 1] = channel(css.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
        }
        // Room for "#", six hex digits and the terminating null; channel() keeps each number
        // within two digits.
        std::array<char, 8> text{};
        std::snprintf(text.data(), text.size(), "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
        colours.emplace_back(text.data());
        start = ov[1]; // a match is never empty: it begins with "rgb"
    }
    return colours;
}

} // namespace tazu
