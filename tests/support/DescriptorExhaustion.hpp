#pragma once
// Fills this process's descriptor table under a lowered soft limit, so that the next accept() or
// open() fails with EMFILE, until release(). Only for a test's own child process: every thread of
// the process is starved meanwhile.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tazu::test {

class DescriptorExhaustion {
public:
    explicit DescriptorExhaustion(rlim_t limit = 256)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(limit, saved_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        fill();
    }
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // Takes every free descriptor; true when the table is full.
    bool fill()
    {
        for (int i = 0; i < 100000; ++i) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return errno == EMFILE;
            }
            fds_.push_back(fd);
        }
        return false;
    }

    // Hands one descriptor back, for the caller's next socket.
    void spare()
    {
        if (!fds_.empty()) {
            ::close(fds_.back());
            fds_.pop_back();
        }
    }

    void release()
    {
        for (int fd : fds_) {
            ::close(fd);
        }
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

} // namespace tazu::test
