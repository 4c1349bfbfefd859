#pragma once
// A disk that fills up, for tests of what a full disk leaves behind. Where this process may mount
// (root, as in the test sandbox) the folder becomes a tmpfs of the given size, so writes fail with
// ENOSPC; elsewhere every file this process writes is capped at that size instead (RLIMIT_FSIZE,
// with SIGXFSZ ignored), so writes past it fail with EFBIG. Either way the writer meets a failing
// write part way through a file.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tazu::test {

class SmallDisk {
public:
    // `folder` is created when missing; it must be empty when a tmpfs goes over it.
    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder)
    {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) {
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &saved_);
            rlimit limit = saved_;
            limit.rlim_cur = bytes;
            limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
    }
    ~SmallDisk()
    {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
        if (limited_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // A real small file system (not the per-file cap).
    bool mounted() const { return mounted_; }
    // One of the two is in force.
    bool ready() const { return mounted_ || limited_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit saved_{};
};

} // namespace tazu::test
