// Feeds arbitrary text to the export page's option reader, the safe-name rule and the tile placer.
// Oracles: every option lies in its range whatever the text; a safe name holds only the allowed
// characters, one character per Unicode scalar of the input (and a leading "_" before a "." or "-"),
// and never begins with "." or "-"; a tile of any geometry lands
// inside the canvas (the sanitizers catch any byte outside it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tazu/kit/export/ExportQuery.hpp"
#include "tazu/kit/export/TileCanvas.hpp"
#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

std::size_t scalarCount(const std::string& text)
{
    std::size_t count = 0;
    for (unsigned char byte : text) {
        count += (byte & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

std::int64_t takeInteger(const std::uint8_t*& data, std::size_t& size)
{
    std::int64_t value = 0;
    const std::size_t n = size < 8 ? size : 8;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value % 4 == 0 ? value : value % 40; // mostly small, sometimes anything
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> query;
    const char* keys[] = {"w", "h", "fps", "crf", "maxrate", "level"};
    std::size_t start = 0;
    for (const char* key : keys) {
        const std::size_t end = text.find('&', start);
        query[key] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    const auto options = tazu::ExportQuery::parse(query);
    require(options.w >= 16 && options.w <= 7680 && options.w % 2 == 0);
    require(options.h >= 16 && options.h <= 7680 && options.h % 2 == 0);
    require(options.fps >= 1 && options.fps <= 120 && options.crf >= 0 && options.crf <= 51);
    require(options.maxrateK >= 1 && options.maxrateK <= 682667);
    if (auto number = tazu::DecimalText::finiteNumber(text)) {
        require(*number == *number && *number - *number == 0);
    }

    const std::string safe = tazu::ExportQuery::safeName(text);
    const std::string repaired = tazu::UTF8::repaired(text);
    const bool prefixed = repaired.starts_with('.') || repaired.starts_with('-');
    require(safe.size() == scalarCount(repaired) + (prefixed ? 1 : 0));
    require(!safe.starts_with('.') && !safe.starts_with('-'));
    for (char c : safe) {
        require((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_');
    }

    const std::uint8_t* rest = data;
    std::size_t left = size;
    tazu::StillTile tile;
    tile.x = takeInteger(rest, left);
    tile.y = takeInteger(rest, left);
    tile.w = takeInteger(rest, left);
    tile.h = takeInteger(rest, left);
    tile.body.assign(reinterpret_cast<const char*>(rest), left);
    constexpr std::int64_t W = 13, H = 7;
    std::vector<std::uint8_t> canvas(*tazu::TileCanvas::canvasBytes(W, H));
    tazu::TileCanvas::place(canvas.data(), W, H, tile);
    return 0;
}
