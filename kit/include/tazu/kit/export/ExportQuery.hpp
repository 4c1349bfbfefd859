#pragma once
// The export page's video settings read from a query into one checked record, and the one rule that
// turns a requested file name into a name that stays inside its folder.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tazu {

struct EncodeOptions {
    int w = 1920;              // even, 16…7680
    int h = 1080;              // even, 16…7680
    int fps = 60;              // 1…120
    int crf = 20;              // 0…51 (carried, not used by the writer)
    int maxrateK = 12000;      // target bit rate in kbit/s
    std::string level = "5.1"; // H.264 level major[.minor] (carried, not used by the writer)

    bool operator==(const EncodeOptions&) const = default;
};

namespace ExportQuery {

// Never fails: a missing or unusable value takes its default; present values are clamped.
EncodeOptions parse(const std::map<std::string, std::string>& query);

// Every Unicode scalar that is not an ASCII letter, digit, "-", "." or "_" becomes one "_" (invalid
// UTF-8 is repaired first, each bad sequence giving one "_"); a name that then begins with "." or "-"
// gets a "_" in front, so it is neither hidden nor read as an option (nor "." or ".."). Nothing is
// trimmed or shortened.
std::string safeName(std::string_view name);

} // namespace ExportQuery
} // namespace tazu
