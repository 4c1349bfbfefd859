/*
 * Cleans a suggested download name by text work alone and finds an unused variant through the
 * caller's exists test, so this code does not touch the disk itself.
 */
#include "app/shell/DownloadNames.hpp"

namespace tazu::DownloadNames {

std::string safeBaseName(const std::string& suggested)
{
    auto slash = suggested.find_last_of('/');
    auto last = slash == std::string::npos ? suggested : suggested.substr(slash + 1);
    std::string kept;
    for (char c : last) {
        // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would turn negative and
        // lose.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            kept += c;
        }
    }
    auto start = kept.find_first_not_of('.');
    kept = start == std::string::npos ? std::string() : kept.substr(start);
    return kept.empty() ? "download" : kept;
}

std::optional<std::string> firstFree(const std::string& name, const std::function<bool(const std::string&)>& exists)
{
    if (!exists(name)) {
        return name;
    }
    auto dot = name.find_last_of('.');
    // A leading dot starts no extension, so ".env" is all stem.
    bool hasExtension = dot != std::string::npos && dot != 0;
    auto stem = hasExtension ? name.substr(0, dot) : name;
    auto extension = hasExtension ? name.substr(dot + 1) : std::string();
    for (int n = 2; n <= 9999; ++n) {
        auto candidate = stem + "-" + std::to_string(n) + "." + extension;
        if (!exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace tazu::DownloadNames
