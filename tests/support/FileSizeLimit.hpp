#pragma once
// Lowers this process's file size limit (RLIMIT_FSIZE, as `ulimit -f` does) while it lives; the
// limit in force before comes back at lift() or at the end, whatever assertion ends the test.
#include <sys/resource.h>

namespace tazu::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &saved_) == 0) {
            rlimit lowered = saved_;
            lowered.rlim_cur = bytes;
            applied_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
        }
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool applied() const { return applied_; }
    void lift()
    {
        if (applied_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            applied_ = false;
        }
    }

private:
    rlimit saved_{};
    bool applied_ = false;
};

} // namespace tazu::test
