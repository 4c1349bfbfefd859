#include "tazu/kit/export/ExportQuery.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu::ExportQuery {
namespace {

// The value rounded half away from zero and clamped, or nothing when absent or not a finite number.
std::optional<std::int64_t> clampedNumber(const std::map<std::string, std::string>& query, const std::string& key,
                                          std::int64_t low, std::int64_t high)
{
    auto found = query.find(key);
    if (found == query.end()) {
        return std::nullopt;
    }
    auto value = DecimalText::finiteNumber(found->second);
    if (!value) {
        return std::nullopt;
    }
    // Clamp as a double first: a value like 2e30 has no integer to round to.
    const double clamped = std::clamp(std::round(*value), static_cast<double>(low), static_cast<double>(high));
    return static_cast<std::int64_t>(clamped);
}

int evenSide(const std::map<std::string, std::string>& query, const std::string& key, int fallback)
{
    auto side = clampedNumber(query, key, 16, 7680);
    if (!side) {
        return fallback;
    }
    return static_cast<int>(*side % 2 == 0 ? *side : *side + 1);
}

bool isLevel(const std::string& text)
{
    return (text.size() == 1 || (text.size() == 3 && text[1] == '.' && text[2] >= '0' && text[2] <= '2')) &&
           text[0] >= '1' && text[0] <= '6';
}

} // namespace

EncodeOptions parse(const std::map<std::string, std::string>& query)
{
    EncodeOptions options;
    options.w = evenSide(query, "w", 1920);
    options.h = evenSide(query, "h", 1080);
    options.fps = static_cast<int>(clampedNumber(query, "fps", 1, 120).value_or(60));
    options.crf = static_cast<int>(clampedNumber(query, "crf", 0, 51).value_or(20));
    const std::int64_t maxrate = clampedNumber(query, "maxrate", 0, 200000).value_or(0);
    if (maxrate != 0) {
        options.maxrateK = static_cast<int>(maxrate);
    } else {
        const std::int64_t pixelRate = std::int64_t{options.w} * options.h * options.fps;
        options.maxrateK =
            static_cast<int>(std::round(std::max(static_cast<double>(pixelRate) * 12000.0 / 124416000.0, 4000.0)));
    }
    auto level = query.find("level");
    if (level != query.end() && isLevel(level->second)) {
        options.level = level->second;
    }
    return options;
}

std::string safeName(std::string_view name)
{
    const std::string text = UTF8::repaired(name);
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            if ((byte & 0xC0) != 0x80) {
                safe += '_'; // the lead byte of a scalar; its continuation bytes add nothing
            }
            continue;
        }
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
        safe += kept ? static_cast<char>(byte) : '_';
    }
    if (safe.starts_with('.') || safe.starts_with('-')) {
        safe.insert(0, 1, '_'); // neither a hidden file nor one that reads as a command's option
    }
    return safe;
}

} // namespace tazu::ExportQuery
