/*
 * Builds the address of the embedded remote page from a base URL. make splits the base, appends
 * "remote.html" to its path, merges the display settings into its query and puts the fragment back
 * last. Query items keep their original spelling beside a decoded name, so lookups compare names
 * while untouched items come out exactly as written.
 */
#include "tazu/kit/pairing/RemoteEmbedURL.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"

namespace tazu::RemoteEmbedURL {
namespace {

// One query item as written: its decoded name (for comparing) and its text as it stands.
struct Item {
    std::string name;
    std::string written;
};

std::vector<Item> itemsOf(std::string_view query)
{
    std::vector<Item> items;
    for (const QueryText::Item& item : QueryText::items(query)) {
        // A name that cannot be decoded falls back to the item's raw text, so the item is kept,
        // not lost.
        items.push_back({item.name.value_or(std::string(item.written)), std::string(item.written)});
    }
    return items;
}

bool has(const std::vector<Item>& items, std::string_view name)
{
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.name == name; });
}

void append(std::vector<Item>& items, std::string_view name, std::string_view value)
{
    items.push_back({std::string(name), URL::percentEncoded(name) + "=" + URL::percentEncoded(value)});
}

// Removes every item of that name before adding one, so duplicates in the base cannot compete with
// the new value. The item moves to the end.
void set(std::vector<Item>& items, std::string_view name, std::string_view value)
{
    items.erase(std::remove_if(items.begin(), items.end(), [&](const Item& i) { return i.name == name; }), items.end());
    append(items, name, value);
}

// "%.2f" without the user's locale.
std::string twoDecimals(double value)
{
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
    // A number too long for the 64 characters, such as 1e100, ends up here.
    if (r.ec != std::errc()) {
        return "0.00";
    }
    return std::string(buf.data(), r.ptr);
}

} // namespace

std::string make(std::string_view base, const std::optional<std::string>& cid, const std::optional<std::string>& token,
                 double warp, double glow, bool inject, double width, double fade, std::string_view color)
{
    auto parts = URL::split(base);
    if (!parts) {
        std::string u(base);
        // A base that does not split is joined as plain text, without any query: "abc" gives
        // "abc/remote.html" and an empty base "/remote.html".
        if (u.empty() || u.back() != '/') {
            u += '/';
        }
        return u + "remote.html";
    }
    // The part before the path, the path with "remote.html" appended, and what follows the query.
    std::size_t pathEnd = std::min(base.find('?'), base.find('#'));
    if (pathEnd == std::string_view::npos) {
        pathEnd = base.size();
    }
    // The path ends at pathEnd, so stepping back by its length leaves scheme and host. With "/app"
    // ending at 19, head is the first 15 characters.
    std::string_view head = base.substr(0, pathEnd - parts->path.size());
    std::string path(parts->path);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += "remote.html";

    std::vector<Item> items;
    if (parts->query && !parts->query->empty()) {
        items = itemsOf(*parts->query);
    }
    // embed and cid from the base win over the ones here, and kind is added only together with
    // cid.
    if (!has(items, "embed")) {
        append(items, "embed", "ios");
    }
    if (cid && !has(items, "cid")) {
        append(items, "cid", *cid);
        append(items, "kind", "ios");
    }
    // A missing or malformed token leaves one already in the base untouched.
    if (token && PairingToken::isWellFormed(*token)) {
        set(items, "token", *token);
    }
    set(items, "warp", twoDecimals(warp));
    set(items, "glow", twoDecimals(glow));
    set(items, "inject", inject ? "1" : "0");
    set(items, "width", twoDecimals(width));
    set(items, "fade", twoDecimals(fade));
    set(items, "color", color);

    std::string url(head);
    url += path;
    // The settings above always add items, so the "?" is never left without a query.
    url += '?';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            url += '&';
        }
        url += items[i].written;
    }
    if (parts->fragment) {
        url += '#';
        url += *parts->fragment;
    }
    return url;
}

} // namespace tazu::RemoteEmbedURL
