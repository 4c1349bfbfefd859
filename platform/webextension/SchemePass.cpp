/*
 * Strips a one-use pass from the end of an address's query and keeps the book of passes that can
 * still be redeemed. take() only parses; whether the pass was ever issued is for Book::redeem() to
 * say. Book holds each open pass twice, in a set for lookup and in a queue for age, and both must
 * change together.
 */
#include "platform/webextension/SchemePass.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/random/RandomBytes.hpp"

namespace tazu::SchemePass {

namespace {

bool isLowerHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::optional<Taken> take(std::string_view url)
{
    auto end = std::min(url.find('#'), url.size());
    if (url.find('?') >= end) {
        return std::nullopt;
    }
    const auto itemLength = queryItem.size() + 1 + passLength; // "tazu-pass=" and the pass
    // One more character for the separator, so that url[start - 1] below exists.
    if (end < itemLength + 1) {
        return std::nullopt;
    }
    auto start = end - itemLength;
    auto item = url.substr(start, itemLength);
    char separator = url[start - 1];
    if ((separator != '?' && separator != '&') || item.substr(0, queryItem.size()) != queryItem ||
        item[queryItem.size()] != '=') {
        return std::nullopt;
    }
    auto pass = item.substr(queryItem.size() + 1);
    if (!isLowerHex(pass)) {
        return std::nullopt;
    }
    // The separator goes with the item and a fragment stays: a?x=1&tazu-pass=PASS#f becomes
    // a?x=1#f.
    return Taken{std::string(url.substr(0, start - 1)) + std::string(url.substr(end)), std::string(pass)};
}

std::string Book::issue()
{
    std::array<std::uint8_t, passLength / 2> bytes{};
    fillRandom(bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string pass;
    pass.reserve(passLength);
    for (auto byte : bytes) {
        pass.push_back(digits[byte >> 4]);
        pass.push_back(digits[byte & 0x0f]);
    }
    if (order_.size() == limit_) {
        // The oldest pass must leave both containers, or it could still be redeemed.
        open_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(pass);
    open_.insert(pass);
    return pass;
}

bool Book::redeem(const std::string& pass)
{
    if (open_.erase(pass) == 0) {
        return false;
    }
    // The set held the pass, so the queue does too and find() cannot miss.
    order_.erase(std::find(order_.begin(), order_.end(), pass));
    return true;
}

} // namespace tazu::SchemePass
