#pragma once
// Which frame-scheme requests may leave a web process: only those a page's documents make. (The
// program opens no scheme request's body, whoever sends it; frames reach it through the extension's
// page function.)
//
// The page's wrapper (a user script of every frame) takes a pass from the extension for each
// request it sends and adds it to the address; in the web process the extension lets a request go
// only with a pass it gave out and has not seen before, and takes the pass off the address again.
// Every request needs one, whatever its method: WebKit does not tell the extension a scheme
// request's method. A worker has no window to take passes from, and a pass cannot be guessed.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tazu::SchemePass {

// The function the extension gives every frame; the page wrapper takes it and removes it.
inline constexpr const char* pageFunction = "__tazuSchemePass";
// The query item the wrapper appends: "tazu-pass=" and the pass.
inline constexpr std::string_view queryItem = "tazu-pass";
inline constexpr std::size_t passLength = 32; // lower-case hex of 16 random bytes

struct Taken {
    std::string address; // exactly as it was before the pass was added
    std::string pass;
};

// The pass the wrapper appended as the query's last item, taken off; nullopt when there is none.
std::optional<Taken> take(std::string_view url);

// The passes given out and not yet used, each good once. The oldest are forgotten past `limit`, so
// passes whose requests never left cannot pile up.
class Book {
public:
    explicit Book(std::size_t limit = 1024) : limit_(limit) {}

    std::string issue();
    bool redeem(const std::string& pass);

private:
    std::size_t limit_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> open_;
};

} // namespace tazu::SchemePass
