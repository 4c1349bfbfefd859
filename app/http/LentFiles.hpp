#pragma once
// Files that the shell lends to the engine page for a single fetch each: an open file under a
// random one-time name, answered by the router at "/api/dropped/<name>" and forgotten once taken or
// when nobody came for it within a minute (the server's timer then closes its descriptor). The page
// thus reads a dropped file from its own origin, streamed by the server, and no copy of its bytes
// passes through the main thread.
//
// Lives on the server's queue, like the router that holds it.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tazu {

struct FileBody;

class LentFiles {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto lifetime = std::chrono::seconds(60);
    static constexpr std::string_view pathPrefix = "/api/dropped/";

    // Keeps the file (the whole of it: offset 0) under the name until taken or expired.
    void lend(const std::string& name, std::shared_ptr<FileBody> file, Clock::time_point now,
              Clock::duration keepFor = lifetime);
    // The file under the name, once; nothing when the name is unknown, taken or expired.
    std::shared_ptr<FileBody> take(const std::string& name, Clock::time_point now);
    // Lets go of the files whose time is up, and so of their descriptors.
    void forgetExpired(Clock::time_point now);
    std::size_t count() const { return lent_.size(); }

private:
    struct Entry {
        std::shared_ptr<FileBody> file;
        Clock::time_point expires;
    };
    std::map<std::string, Entry, std::less<>> lent_;
};

} // namespace tazu
