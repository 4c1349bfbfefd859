#pragma once
// A disk that stops taking writes, for tests of what waits on it. A small ext4 file system on a loop
// device goes over the folder (root only, as in the test sandbox); freeze() stalls every write to it
// (the writer sleeps in the kernel, as on a disk or network folder that hangs) until thaw().
//
// A guard process of its own mounts it and does each step: when this object ends, or the test
// process dies any way at all, the guard's input closes and it thaws and detaches the file system,
// so a failed test never leaves a frozen folder behind.
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/Subprocess.hpp"

namespace tazu::test {

class StalledDisk {
public:
    // `folder` is created when missing; it must be empty.
    explicit StalledDisk(const std::filesystem::path& folder)
    {
        std::filesystem::create_directories(folder);
        const auto image = std::filesystem::temp_directory_path() /
                           ("tazu-stalled-disk-" + std::to_string(::getpid()) + "-" + folder.filename().string());
        // SIGTERM is ignored: the guard ends when its input does, after cleaning up.
        const std::string script = R"(trap '' TERM INT
dir=$1 image=$2
truncate -s 64M "$image" && mkfs.ext4 -q -F "$image" && mount -o loop "$image" "$dir" || exit 1
echo ready
while read -r order; do
  case $order in
    freeze) fsfreeze -f "$dir" && echo frozen || echo failed ;;
    thaw) fsfreeze -u "$dir" && echo thawed || echo failed ;;
  esac
done
fsfreeze -u "$dir" 2>/dev/null
umount -l "$dir"
rm -f "$image"
)";
        guard_.emplace(std::vector<std::string>{"sh", "-c", script, "stalled-disk", folder.string(), image.string()});
        ready_ = guard_->started() && guard_->waitForLine("ready", std::chrono::seconds(60)).has_value();
    }
    ~StalledDisk()
    {
        if (guard_) {
            guard_->closeInput();
            guard_->wait(std::chrono::seconds(30));
        }
    }
    StalledDisk(const StalledDisk&) = delete;
    StalledDisk& operator=(const StalledDisk&) = delete;

    // The file system is mounted over the folder.
    bool ready() const { return ready_; }
    // What the guard said, for a failing assertion.
    std::string output() const { return guard_ ? guard_->output : ""; }

    // Every later write to the folder waits; what was written before is on the disk.
    bool freeze() { return order("freeze", "frozen"); }
    bool thaw() { return order("thaw", "thawed"); }

private:
    bool order(const std::string& what, const std::string& done)
    {
        return ready_ && guard_->write(what + "\n") && guard_->readLine(std::chrono::seconds(60)).value_or("") == done;
    }

    std::optional<Subprocess> guard_;
    bool ready_ = false;
};

} // namespace tazu::test
