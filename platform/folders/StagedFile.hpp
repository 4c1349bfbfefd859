#pragma once
// A result file written under a hidden name in its final folder and moved to its real name only when
// complete, so an export cut short (killed, disk full, cancelled) never leaves a broken file under
// the name the user asked for. The hidden file stays locked while this process may write it; a
// later start removes the staged files that nobody holds any more.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

class StagedFile {
public:
    // Every staged file's name begins with this (a dot: hidden in file managers).
    static constexpr std::string_view prefix = ".tazu-part-";

    // A new, empty staged file in the folder for a result to be named `finalName`. Nothing when it
    // cannot be made or the final name is longer than the folder's file system allows (the reason
    // in `error`).
    static std::unique_ptr<StagedFile> create(const std::filesystem::path& folder, const std::string& finalName,
                                              std::string* error);

    // Like create, but the staged file is named after its result ("<prefix><finalName>"), so that
    // one result name is staged at most once, across processes too. Nothing when that name is
    // already staged (`error` then stays empty) or when the file cannot be made (the reason in `error`).
    static std::unique_ptr<StagedFile> claim(const std::filesystem::path& folder, const std::string& finalName,
                                             std::string* error);

    // Removes the folder's staged files that no running writer holds; returns how many went.
    static int removeLeftovers(const std::filesystem::path& folder);

    ~StagedFile(); // discards the file unless it was published
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Where the writer writes.
    const std::filesystem::path& path() const { return path_; }

    // Moves the file to the folder's child `finalName`, or when something is there already, to the
    // next free "-2", "-3"… name; never replaces anything. The name it took, or nothing (the staged
    // file is then discarded and the reason is in `error`).
    std::optional<std::filesystem::path> publish(std::string* error);

    // Removes the staged file.
    void discard();

private:
    StagedFile(std::filesystem::path path, std::filesystem::path finalFile, int lock);
    static std::unique_ptr<StagedFile> stage(const std::filesystem::path& folder, const std::string& finalName,
                                             bool namedAfterResult, std::string* error);
    // Makes the file at `path` (never an existing one) and locks it; -1 with errno set when it
    // cannot, EEXIST when the name is taken.
    static int openLocked(const std::filesystem::path& path);

    std::filesystem::path path_;
    std::filesystem::path final_;
    int lock_ = -1; // open on the staged file with an exclusive lock while it is ours
};

} // namespace tazu
