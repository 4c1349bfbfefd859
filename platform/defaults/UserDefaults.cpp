/*
 * Keeps settings as a JSON object loaded from a file and overlaid with pairs from the command
 * line. Reads go through object, which asks the argument domain first and the stored object
 * second; the typed readers then coerce the copy they get. Writes change the stored object under
 * mutex_ and rewrite the whole file through persistLocked. The argument domain is fixed at
 * construction, so it is read without the lock. A file that could not be parsed sets
 * unreadableOnDisk_, which makes the next write move it aside first.
 */
#include "platform/defaults/UserDefaults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "platform/folders/ReplaceFile.hpp"

namespace tazu {
namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    // Only the first text is folded, so the second must already be in lower case. Different
    // lengths never match. The cast is needed because tolower is undefined for negative char
    // values, which bytes above 127 can be.
    return std::ranges::equal(text, lowerWord,
                              [](char c, char w) { return std::tolower(static_cast<unsigned char>(c)) == w; });
}

// The leading decimal integer of a text after blanks, with an optional sign; saturates to 64 bits.
std::int64_t leadingInteger(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    std::uint64_t magnitude = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, so the magnitude never passes 2^63 = 9223372036854775808.
        // With 922337203685477580 read so far, a digit 8 gives the limit 922337203685477580 and is
        // taken, while a 9 gives 922337203685477579 and saturates.
        if (magnitude > (static_cast<std::uint64_t>(max) + 1 - digit) / 10) {
            saturated = true;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // A magnitude of exactly 2^63 is the minimum itself and is returned here, because it does
        // not fit the signed type that the negation below needs.
        if (saturated || magnitude > static_cast<std::uint64_t>(max)) {
            return std::numeric_limits<std::int64_t>::min();
        }
        return -static_cast<std::int64_t>(magnitude);
    }
    if (saturated || magnitude > static_cast<std::uint64_t>(max)) {
        return max;
    }
    return static_cast<std::int64_t>(magnitude);
}

} // namespace

std::vector<std::string> UserDefaults::processArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // The kernel ends each argument with a NUL byte, so an empty argument shows as two NULs in a
    // row and is kept. After the last NUL, start equals the size and no extra argument is added.
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty()) {
        arguments.erase(arguments.begin()); // the program itself
    }
    return arguments;
}

UserDefaults::UserDefaults(std::filesystem::path file, const std::vector<std::string>& arguments)
    : file_(std::move(file)), arguments_(argumentDomainFrom(arguments)), stored_(Json::object())
{
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        return;
    }
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();
    // The stream is tested too, so that a file that failed to open does not pass for an empty one;
    // it is marked unreadable below.
    if (in && bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
        return; // an empty file is an empty store
    }
    auto parsed = in ? JSON::parseObject(bytes) : std::nullopt;
    if (parsed) {
        stored_ = std::move(*parsed);
    } else {
        unreadableOnDisk_ = true;
    }
}

std::shared_ptr<UserDefaults> UserDefaults::standard()
{
    static const auto instance =
        std::make_shared<UserDefaults>(standardFile(UserFolders::currentEnvironment()), processArguments());
    return instance;
}

std::filesystem::path UserDefaults::standardFile(const Environment& env)
{
    return UserFolders::configHome(env) / "tazu" / "defaults.json";
}

Json UserDefaults::argumentDomainFrom(const std::vector<std::string>& arguments)
{
    Json domain = Json::object();
    // Writing the bound as i + 1 keeps an empty list from wrapping round and leaves out a last key
    // without a value. A value may itself start with "-": the list "-a", "-b", "c" stores "-b"
    // under "a", and the extra step then lands on "c", which is last.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg.size() > 1 && arg.front() == '-') {
            domain[arg.substr(1)] = arguments[i + 1];
            ++i;
        }
    }
    return domain;
}

std::optional<Json> UserDefaults::argument(std::string_view key) const
{
    if (const Json* value = JSON::member(arguments_, key)) {
        return *value; // the argument domain never changes after construction
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::argumentString(std::string_view key) const
{
    auto value = argument(key);
    return value ? stringFrom(*value) : std::nullopt;
}

std::optional<Json> UserDefaults::object(std::string_view key) const
{
    if (auto value = argument(key)) {
        return value;
    }
    std::lock_guard lock(mutex_);
    if (const Json* value = JSON::member(stored_, key)) {
        // Returned as a copy, because another thread may change stored_ as soon as the lock is
        // released.
        return *value;
    }
    return std::nullopt;
}

bool UserDefaults::exists(std::string_view key) const
{
    return object(key).has_value();
}

bool UserDefaults::boolValue(std::string_view key) const
{
    auto value = object(key);
    return value && boolFrom(*value);
}

std::int64_t UserDefaults::integer(std::string_view key) const
{
    auto value = object(key);
    return value ? integerFrom(*value) : 0;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const
{
    auto value = object(key);
    return value ? stringFrom(*value) : std::nullopt;
}

// Leaves the argument domain alone, so for a key that the command line also gives, object still
// answers with the command line's value during this run.
bool UserDefaults::set(std::string_view key, Json value)
{
    std::lock_guard lock(mutex_);
    const Json* old = JSON::member(stored_, key);
    if (old && *old == value && !unreadableOnDisk_) {
        return true; // already on disk: no rewrite (start-up sets the same keys at every launch)
    }
    stored_[std::string(key)] = std::move(value);
    return persistLocked();
}

bool UserDefaults::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    if (!JSON::member(stored_, key) && !unreadableOnDisk_) {
        return true;
    }
    stored_.erase(std::string(key));
    return persistLocked();
}

// The caller holds mutex_, which is not recursive, so nothing called from here may lock it again.
bool UserDefaults::persistLocked()
{
    if (unreadableOnDisk_) {
        // Keep the settings the user can no longer read beside the new file instead of erasing them.
        std::error_code ec;
        std::filesystem::rename(file_, file_.string() + ".unreadable", ec);
        unreadableOnDisk_ = false;
    }
    // A settings file that is a symbolic link (kept in a dotfiles folder) is replaced at its target.
    std::error_code ec;
    // The replacement ends in a rename, which would overwrite the link itself rather than the file
    // it points to.
    std::filesystem::path target = file_;
    if (std::filesystem::is_symlink(file_, ec)) {
        target = std::filesystem::weakly_canonical(file_, ec);
        if (ec) {
            target = file_;
        }
    }
    // Readers and a power cut find the old preferences or the new ones, never a mix; they stay private.
    std::filesystem::create_directories(target.parent_path(), ec);
    return !ReplaceFile{{}, 0600, true}.write(target, JSON::write(stored_, {true, false}) + "\n");
}

bool UserDefaults::boolFrom(const Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        auto d = JSON::toDouble(value);
        return d && *d != 0;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (equalsIgnoringCase(text, "yes") || equalsIgnoringCase(text, "true")) {
            return true;
        }
        // The text "0.5" is false, since its leading integer is 0, while the number 0.5 is true.
        return leadingInteger(text) != 0;
    }
    return false;
}

std::int64_t UserDefaults::integerFrom(const Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number()) {
        if (auto whole = JSON::toInt64(value)) {
            return *whole;
        }
        // Reached when the number has no 64-bit whole value; its sign then picks the limit, so
        // 1e300 becomes the maximum.
        auto d = JSON::toDouble(value).value_or(0);
        if (std::isnan(d)) {
            return 0;
        }
        return d > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    if (value.is_string()) {
        return leadingInteger(value.get_ref<const std::string&>());
    }
    return 0;
}

std::optional<std::string> UserDefaults::stringFrom(const Json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "1" : "0";
    }
    if (value.is_number()) {
        return JSON::write(value); // whole values without a fraction, as the platform writes them
    }
    return std::nullopt;
}

} // namespace tazu
