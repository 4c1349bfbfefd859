#include "link-plugin/LinkConfig.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tazu {

namespace {

// The characters that C's whitespace class holds: what separates a key, "=" and a value.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct ConfEntry {
    std::string key;
    std::string value;
};

// A value: blanks skipped, then 1 to 199 non-blank characters; whatever follows is ignored.
std::optional<std::string> readValue(const char* p)
{
    while (isBlank(*p)) {
        ++p;
    }
    std::size_t n = 0;
    while (n < 199 && p[n] != '\0' && !isBlank(p[n])) {
        ++n;
    }
    if (n == 0) {
        return std::nullopt;
    }
    return std::string(p, n);
}

// "key = value", the key without "=", blanks or tabs.
std::optional<ConfEntry> parseSpacedEntry(const char* p)
{
    std::size_t n = 0;
    while (n < 32 && p[n] != '\0' && p[n] != '=' && p[n] != ' ' && p[n] != '\t') {
        ++n;
    }
    if (n == 0 || n > 31) {
        return std::nullopt;
    }
    const char* q = p + n;
    while (isBlank(*q)) {
        ++q;
    }
    if (*q != '=') {
        return std::nullopt;
    }
    auto value = readValue(q + 1);
    if (!value) {
        return std::nullopt;
    }
    return ConfEntry{std::string(p, n), std::move(*value)};
}

// "key=value", the key anything but "=" (blanks included).
std::optional<ConfEntry> parseTightEntry(const char* p)
{
    std::size_t n = 0;
    while (n < 32 && p[n] != '\0' && p[n] != '=') {
        ++n;
    }
    if (n == 0 || n > 31 || p[n] != '=') {
        return std::nullopt;
    }
    auto value = readValue(p + n + 1);
    if (!value) {
        return std::nullopt;
    }
    return ConfEntry{std::string(p, n), std::move(*value)};
}

std::optional<ConfEntry> parseConfLine(const char* line)
{
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    if (*line == '\0' || *line == '\n' || *line == '\r' || *line == '#') {
        return std::nullopt;
    }
    if (auto entry = parseSpacedEntry(line)) {
        return entry;
    }
    return parseTightEntry(line);
}

// Leading decimal digits with an optional sign, as C's atoi reads them (no digits reads as 0);
// a port only when the result is 1 to 65535.
std::optional<std::int32_t> parsePort(const char* text)
{
    while (isBlank(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = std::min<long long>(value * 10 + (*text - '0'), 1'000'000);
    }
    if (negative) {
        value = -value;
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void applyConfFile(LinkTarget& target, const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        return;
    }
    char line[256]; // each read takes at most 255 bytes; the rest of a longer line reads as a line of its own
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        auto entry = parseConfLine(line);
        if (!entry) {
            continue;
        }
        if (entry->key == "host") {
            target.host = entry->value;
        } else if (entry->key == "port") {
            if (auto port = parsePort(entry->value.c_str())) {
                target.port = *port;
            }
        }
    }
}

} // namespace

std::string configPath()
{
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') { // relative values are invalid and ignored
        return std::string(configHome) + "/tazu/link.conf";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/tazu/link.conf";
}

LinkTarget resolveTarget()
{
    LinkTarget target{"127.0.0.1", 9000};
    applyConfFile(target, configPath());
    const char* host = std::getenv("TAZU_LINK_HOST");
    if (host != nullptr && host[0] != '\0') {
        target.host = host;
    }
    if (const char* port = std::getenv("TAZU_LINK_PORT")) {
        if (auto value = parsePort(port)) {
            target.port = *value;
        }
    }
    return target;
}

} // namespace tazu
