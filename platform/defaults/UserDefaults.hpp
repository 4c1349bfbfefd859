#pragma once
// The user-defaults store: settings kept as one JSON object in $XDG_CONFIG_HOME/tazu/defaults.json,
// with the argument domain on top of it. "-key value" pairs on the command line win over the
// stored values for this run only; writes always go to the stored file, which is replaced
// atomically (temporary sibling, fsync, rename), so a crash never leaves half a settings file.
//
// Typed reads coerce the way the platform's user defaults do: see boolFrom, integerFrom and
// stringFrom. Thread-safe: every service may read and write from its own queue.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders/UserFolders.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class UserDefaults {
public:
    // A store kept in `file`, with the argument domain read from `arguments` (the command line
    // after the program name). A missing, unreadable or malformed file reads as empty; it is left
    // as it is until the first write.
    explicit UserDefaults(std::filesystem::path file, const std::vector<std::string>& arguments = {});

    // The process's store: the standard file of this environment and this process's command line.
    static std::shared_ptr<UserDefaults> standard();

    // This process's command line after the program name.
    static std::vector<std::string> processArguments();

    // $XDG_CONFIG_HOME/tazu/defaults.json (default ~/.config/tazu/defaults.json).
    static std::filesystem::path standardFile(const Environment& env);

    // "-key value" pairs as an object of texts; a later pair wins, a last "-key" without a value
    // and anything not starting with "-" are skipped.
    static Json argumentDomainFrom(const std::vector<std::string>& arguments);

    const std::filesystem::path& file() const { return file_; }

    // The value in force: the argument domain's, else the stored one.
    std::optional<Json> object(std::string_view key) const;
    bool exists(std::string_view key) const;
    bool boolValue(std::string_view key) const;       // false when absent
    std::int64_t integer(std::string_view key) const; // 0 when absent
    std::optional<std::string> string(std::string_view key) const;

    // The argument domain alone (a stored value of the same key is not looked at).
    std::optional<Json> argument(std::string_view key) const;
    std::optional<std::string> argumentString(std::string_view key) const;

    // Store or remove a value in the file. The change holds for this run even when the file cannot
    // be written; the result says whether it reached the disk.
    bool set(std::string_view key, Json value);
    bool remove(std::string_view key);

    // Coercions of one stored value, as the platform reads them:
    //  - boolFrom: booleans as they are; numbers true when not zero; texts true for "yes" and "true"
    //    in any case, else when their leading integer is not zero ("1", "12abc"); anything else false.
    //  - integerFrom: numbers truncated toward zero and saturated to 64 bits; booleans 1 or 0; texts
    //    by their leading integer after blanks, with an optional sign ("12abc" -> 12, "abc" -> 0).
    //  - stringFrom: texts as they are; numbers and booleans as their decimal text ("1"/"0" for
    //    booleans); lists, objects and null give nothing.
    static bool boolFrom(const Json& value);
    static std::int64_t integerFrom(const Json& value);
    static std::optional<std::string> stringFrom(const Json& value);

private:
    bool persistLocked();

    std::filesystem::path file_;
    Json arguments_;
    mutable std::mutex mutex_;
    Json stored_;
    bool unreadableOnDisk_ = false; // the file existed but did not read as an object
};

} // namespace tazu
