#pragma once
// One staged install: a new tree is built in a staging folder beside its destination (on the same
// file system), checked there by the caller, and swapped into place in one step; whatever then sits
// at the staging name (a staging that failed, or the tree the swap replaced) goes the caller's way.
//
// The steps, and what a crash (kill -9, power loss) at each one leaves behind:
//  1. stage(): a fresh, empty folder "<parent>/<prefix>XXXXXX" (six random letters and digits),
//     mode 0755. Crash: an empty staging folder; the destination is untouched.
//  2. The caller fills and checks it (unpacks, verifies). Crash: a partly filled staging folder;
//     the destination is untouched.
//  3. swapInto(): renameat2(RENAME_EXCHANGE) when the destination exists, rename() when it does not.
//     Each is one step of the file system: a crash leaves either the old tree or the new one at the
//     destination, whole, never a mix, and the other one at the staging name.
//  4. discard(), or the end of the StagedInstall: the tree at the staging name goes to the caller's
//     disposal (removed, or moved to the Trash). Crash: it stays at the staging name.
// A crash thus never leaves anything but whole trees at the destination, and at worst a folder with
// a staging name beside it. leftovers() finds those at the next start; the caller decides when no
// other program may still be filling one (a lock, or a folder no one else uses).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tazu {

class StagedInstall {
public:
    using Disposal = std::function<void(const std::filesystem::path&)>;

    struct Staging;
    // Makes the parent's missing folders and a fresh staging folder in it.
    static Staging stage(const std::filesystem::path& parent, const std::string& prefix, Disposal disposal);
    // Takes on a staging folder that an earlier StagedInstall released.
    static StagedInstall adopt(const std::filesystem::path& folder, Disposal disposal);

    StagedInstall(StagedInstall&& other) noexcept;
    StagedInstall& operator=(StagedInstall&&) = delete;
    StagedInstall(const StagedInstall&) = delete;
    StagedInstall& operator=(const StagedInstall&) = delete;
    ~StagedInstall(); // discard()

    const std::filesystem::path& folder() const { return folder_; }

    // Step 3. Nothing on success: the new tree is at `destination`, the old one (if there was one)
    // at folder(). Else the system's words, and nothing moved.
    std::optional<std::string> swapInto(const std::filesystem::path& destination);
    // Step 4, now: whatever is at folder() goes to the disposal; nothing is held after.
    void discard();
    // Keeps the staging folder for a later adopt(); nothing is held after.
    std::filesystem::path release();

    // A disposal: removes the tree, also where it holds folders without write permission (an archive
    // may carry such modes, and an old install keeps them).
    static void removeTree(const std::filesystem::path& root);
    // The folders (never links) directly in `parent` whose names say they are staging folders.
    static std::vector<std::filesystem::path> leftovers(const std::filesystem::path& parent,
                                                        const std::function<bool(const std::string&)>& isStagingName);

private:
    StagedInstall(std::filesystem::path folder, Disposal disposal);

    std::filesystem::path folder_;
    Disposal disposal_;
};

struct StagedInstall::Staging {
    std::optional<StagedInstall> install; // nothing: `error` says why
    std::string error;
};

} // namespace tazu
