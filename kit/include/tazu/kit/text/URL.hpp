#pragma once
// One reading of URL text for every rule that trusts a part of a URL (origins, update feeds, relay
// addresses, the engine origin): scheme ":" ["//" authority] path ["?" query] ["#" fragment], with
// authority = [userinfo "@"] host [":" port] as RFC 3986 splits it. The user information ends at the
// LAST "@" of the authority, the authority at the first "/", "?" or "#", so "http://a@b@c/" names the
// host "c" and "http://evil#@localhost" the host "evil". Which parts a rule accepts is the rule's own
// business. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

// The parts of a URL, as written (not decoded); they point into the split text.
struct URLParts {
    std::string_view scheme;                  // as written; compare it lower-cased
    std::optional<std::string_view> userinfo; // before the authority's last "@"
    std::optional<std::string_view> host;     // present exactly when there is an authority ("//")
    bool bracketedHost = false;               // written as "[...]"; host holds the text inside
    std::optional<std::string_view> port;     // the ASCII digits after the host's ":" (may be empty)
    std::string_view path;
    std::optional<std::string_view> query;    // after "?"
    std::optional<std::string_view> fragment; // after the first "#" (further "#" stay in it)

    // The written port when it is a number within 0...65535 (nothing for none, "" or more).
    std::optional<std::uint16_t> portNumber() const;
    // The host percent-decoded (a bracketed zone "%25eth0" becomes "%eth0"); nothing without a host,
    // with a broken escape or when the bytes are not UTF-8.
    std::optional<std::string> decodedHost() const;

    bool operator==(const URLParts&) const = default;
};

namespace URL {

// Nothing when the text is not an absolute URL: a byte outside printable ASCII (controls, space, DEL,
// non-ASCII), a scheme that is not a letter followed by letters, digits, "+", "-" or ".", a "\" in the
// authority (browsers read it as "/", so the text would name two hosts), a "[" host without its "]"
// or followed by anything but ":", or a port with anything but ASCII digits.
std::optional<URLParts> split(std::string_view text);

// True when every byte may stand in a URL literally by RFC 3986: split's bytes without
// "\"", "<", ">", "\\", "^", "`", "{", "|", "}" (which a browser would have percent-encoded in an origin).
bool isStrictText(std::string_view text);

// "%XX" escapes decoded; nothing when a "%" lacks two hex digits or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);
// The value of one hex digit of an escape, -1 for any other byte.
int hexDigitValue(char c);
// Every byte but letters, digits and "-._~" written as "%XX" (upper-case hex).
std::string percentEncoded(std::string_view text);

} // namespace URL
} // namespace tazu
