/*
 * Both lending and taking sweep out expired entries first, so a late fetch finds nothing even if
 * no timer ran.
 */
#include "app/http/LentFiles.hpp"

#include "app/http/EngineRouter.hpp"

namespace tazu {

void LentFiles::lend(const std::string& name, std::shared_ptr<FileBody> file, Clock::time_point now,
                     Clock::duration keepFor)
{
    forgetExpired(now);
    // A name already lent gets the new file and deadline.
    lent_[name] = Entry{std::move(file), now + keepFor};
}

std::shared_ptr<FileBody> LentFiles::take(const std::string& name, Clock::time_point now)
{
    forgetExpired(now);
    auto found = lent_.find(name);
    if (found == lent_.end()) {
        return nullptr;
    }
    auto file = std::move(found->second.file);
    lent_.erase(found);
    return file;
}

void LentFiles::forgetExpired(Clock::time_point now)
{
    // The deadline itself counts as expired: lent at 0 s for 60 s, gone at 60 s.
    std::erase_if(lent_, [now](const auto& entry) { return entry.second.expires <= now; });
}

} // namespace tazu
