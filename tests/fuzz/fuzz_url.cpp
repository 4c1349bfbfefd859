// Feeds arbitrary text to the URL splitter and the IP address reader. Oracles: the parts of a split URL
// put back together give the text again (nothing is lost or read twice), every address read is written
// in a form that reads back to the same address, and percent-encoding round-trips.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tazu/kit/text/IPAddress.hpp"
#include "tazu/kit/text/URL.hpp"

namespace {

std::string joined(const tazu::URLParts& parts)
{
    std::string out(parts.scheme);
    out += ':';
    if (parts.host) {
        out += "//";
        if (parts.userinfo) {
            out += std::string(*parts.userinfo) + "@";
        }
        out += parts.bracketedHost ? "[" + std::string(*parts.host) + "]" : std::string(*parts.host);
        if (parts.port) {
            out += ":" + std::string(*parts.port);
        }
    }
    out += parts.path;
    if (parts.query) {
        out += "?" + std::string(*parts.query);
    }
    if (parts.fragment) {
        out += "#" + std::string(*parts.fragment);
    }
    return out;
}

void checkAddress(std::string_view text)
{
    const auto address = tazu::IPAddress::parse(text);
    if (address && tazu::IPAddress::parse(address->text()) != address) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto parts = tazu::URL::split(text)) {
        if (joined(*parts) != text || (parts->userinfo && !parts->host)) {
            __builtin_trap();
        }
        if (const auto host = parts->decodedHost()) {
            checkAddress(*host);
        }
    }
    checkAddress(text);
    const auto decoded = tazu::URL::percentDecoded(tazu::URL::percentEncoded(text));
    if (decoded && *decoded != text) {
        __builtin_trap();
    }
    return 0;
}
