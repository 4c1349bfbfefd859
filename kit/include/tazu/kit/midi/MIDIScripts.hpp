#pragma once
// The scripts the MIDI bridge evaluates in the engine page and the texts it logs. Numbers are
// written without the user's locale: the page parses "0.50", never "0,50".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

struct MIDIPortRow {
    std::string id;
    std::string name;
    std::string manufacturer;
};

namespace MIDIScripts {

// "window.__tazuMidi && window.__tazuMidi.ports([...])" with one object per row. Names are
// repaired to valid UTF-8 first.
std::string ports(std::span<const MIDIPortRow> rows);

// "window.__tazuMidi && window.__tazuMidi.msg("<id>",[b,…],<age with two decimals>)".
std::string message(std::string_view sourceId, std::span<const std::uint8_t> bytes, double ageMs);

// The age with two decimals and a point ("0.50").
std::string twoDecimals(double value);

// The bytes as two-digit upper-case hexadecimal numbers joined by single spaces ("90 3C 64").
std::string hexBytes(std::span<const std::uint8_t> bytes);

} // namespace MIDIScripts
} // namespace tazu
