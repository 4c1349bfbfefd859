// Feeds arbitrary text to the query reader, whole and cut into chunks whose sizes come from the first
// bytes of the input. Oracles: under either rule set, the items of the chunks joined with "&" are the
// items of each chunk in turn; under the URL rules the written items put back together give the text
// again; the map and the first-value look-up agree with the items; and names and values written with
// the URL's percent-encoding read back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace {

using tazu::QueryText::Item;
using tazu::QueryText::Rules;

void require(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// Non-empty chunks of the text; a size byte of 0 counts as 1, past the size bytes the rest is one chunk.
std::vector<std::string_view> chunks(std::string_view text, std::string_view sizes)
{
    std::vector<std::string_view> out;
    std::size_t next = 0;
    while (!text.empty()) {
        std::size_t size = next < sizes.size() ? static_cast<std::uint8_t>(sizes[next]) : text.size();
        ++next;
        size = std::max<std::size_t>(1, std::min(size, text.size()));
        out.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return out;
}

std::string joined(const std::vector<std::string_view>& pieces)
{
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out += i > 0 ? "&" : "";
        out += pieces[i];
    }
    return out;
}

void checkChunks(const std::vector<std::string_view>& pieces, const Rules& rules)
{
    std::vector<Item> separately;
    for (std::string_view piece : pieces) {
        auto items = tazu::QueryText::items(piece, rules);
        separately.insert(separately.end(), items.begin(), items.end());
    }
    const std::string whole = joined(pieces);
    require(tazu::QueryText::items(whole, rules) == separately);
}

void checkLookUps(std::string_view text, const Rules& rules)
{
    const auto items = tazu::QueryText::items(text, rules);
    std::map<std::string, std::string> expected;
    for (const Item& item : items) {
        require(item.written.find('&') == std::string_view::npos);
        if (item.name && item.value) {
            expected[*item.name] = *item.value;
        }
    }
    require(tazu::QueryText::values(text, rules) == expected);
    for (const Item& item : items) {
        if (item.name) {
            require(tazu::QueryText::firstValue(text, *item.name, rules) == item.value);
            break;
        }
    }
}

void checkRoundTrip(const std::vector<std::string_view>& pieces)
{
    std::string query;
    std::vector<std::pair<std::string, std::string>> written;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string name = tazu::UTF8::repaired(pieces[i]);
        const std::string value = tazu::UTF8::repaired(pieces[i + 1]);
        query += query.empty() ? "" : "&";
        query += tazu::URL::percentEncoded(name) + "=" + tazu::URL::percentEncoded(value);
        written.emplace_back(name, value);
    }
    const auto items = tazu::QueryText::items(query);
    require(items.size() == written.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        require(items[i].name == written[i].first && items[i].value == written[i].second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t sizeBytes = size > 0 ? static_cast<std::uint8_t>(input[0]) % 8 : 0;
    const std::string_view sizes = input.substr(size > 0 ? 1 : 0, sizeBytes);
    const std::string_view text = input.substr(std::min(size, 1 + sizeBytes));
    const auto pieces = chunks(text, sizes);

    for (const Rules& rules : {tazu::QueryText::urlRules, tazu::QueryText::formRules}) {
        checkChunks(pieces, rules);
        checkLookUps(text, rules);
    }
    std::vector<std::string_view> written;
    for (const Item& item : tazu::QueryText::items(text)) {
        written.push_back(item.written);
    }
    require(joined(written) == text);
    checkRoundTrip(pieces);
    return 0;
}
