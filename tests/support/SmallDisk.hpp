#pragma once
// A folder that fills up after a few bytes, for disk-full tests. Where this process may mount (root),
// a tmpfs of that size is mounted on the folder and writes past it fail with ENOSPC, as on a full
// disk. Elsewhere a file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) stands in for the whole
// process while the object lives, and writes past it fail with EFBIG. Either way the writer under
// test meets a real failing write() and nothing is faked.
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>

namespace tazu::test {

class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder))
    {
        std::filesystem::create_directories(folder_);
        std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tazu-small-disk", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) {
            savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &savedLimit_);
            rlimit limit = savedLimit_;
            limit.rlim_cur = bytes;
            limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
    }
    ~SmallDisk()
    {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        } else {
            if (limited_) {
                ::setrlimit(RLIMIT_FSIZE, &savedLimit_);
            }
            ::signal(SIGXFSZ, savedSignal_);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // Whether writes in the folder will fail once it holds the bytes (a tmpfs or the limit is in place).
    bool ready() const { return mounted_ || limited_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit savedLimit_{};
    void (*savedSignal_)(int) = SIG_DFL;
};

} // namespace tazu::test
