#include "tazu/kit/reports/SentryScrubber.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tazu/kit/text/URL.hpp"

namespace tazu::SentryScrubber {
namespace {

// The three quote characters (double quote, apostrophe, backtick) end every path and URL.
constexpr const char* dataURLs = R"(data:(?:image|audio|video|application)/[^\s"'`)]+)";
constexpr const char* fileURLs = R"(file://[^\s"'`,;)]+)";
// The macOS top folders and, so that a user name in a Linux path stays home, the Linux ones.
constexpr const char* topFolderPaths =
    R"((?:~|/(?:Users|Volumes|private|var|tmp|Applications|Library|home|opt|etc|System|root|media|mnt|run|srv))(?:/[^\s"'`,;):]+)+)";
constexpr const char* windowsPaths = R"([A-Za-z]:\\[^\s"'`,;)]+)";
// Another user's home, "~name/…", wherever it starts a word (the plain "~/…" is the top-folder form).
constexpr const char* namedHomePaths = R"((?<![\w~])~[\p{L}_][\w.-]*/[^\s"'`,;):]*)";
// A media, project or archive extension at the start of the subject, ending at a word boundary.
constexpr const char* fileExtension =
    R"(\.(?:mp4|mov|m4v|webm|avi|mkv|wav|mp3|aiff|aif|m4a|flac|ogg|jpg|jpeg|png|webp|gif|svg|glb|gltf|vat|tazu|log|tar\.gz|zip|dmg)\b)";
constexpr const char* wordBoundary = R"(\b)";
// The value of a "token=" item, as in the pairing URL's query (\K starts the match after "token=";
// a look-behind would be tried at every position).
constexpr const char* tokenValues = R"(\btoken=\K[^\s"'`&#,;)]+)";
constexpr const char* sensitiveWords =
    "audio|pcm|samples|waveform|mic|microphone|camera|frame|jpeg|jpg|png|webp|image|bitmap|pixel|buffer|file|"
    "filepath|filename|path|abspath|exportdir|modesdir|packsdir|showstatepath|devicename|email|username|ip|"
    "ipaddress";

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Anchoring is compiled in where wanted: asked for at match time, it would leave the JIT code for
// the interpreter, which rescans the subject on every call.
Code compile(const char* pattern, std::uint32_t extraOptions = 0)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                            PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF | extraOptions, &error,
                            &offset, nullptr));
    if (code) {
        pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE); // the interpreter remains when JIT is unavailable
    }
    return code;
}

struct Patterns {
    // Replaced wherever they match, in this order, before the file names; also looked for in
    // percent-encoded text.
    std::array<Code, 5> paths{compile(dataURLs), compile(fileURLs), compile(topFolderPaths), compile(windowsPaths),
                              compile(namedHomePaths)};
    Code extension = compile(fileExtension, PCRE2_ANCHORED);
    Code boundary = compile(wordBoundary, PCRE2_ANCHORED);
    Code token = compile(tokenValues);
    Code sensitive = compile(sensitiveWords);
};

const Patterns& patterns()
{
    static const Patterns compiled;
    return compiled;
}

std::mutex secretsMutex;
std::vector<std::string> secrets;
std::shared_ptr<const Code> homeFolderPaths; // guarded by secretsMutex

// The outcome of one match attempt: the span, nothing, or a failure of the engine.
struct Found {
    bool failed = false;
    bool matched = false;
    std::size_t start = 0;
    std::size_t end = 0;
};

Found find(const pcre2_code* code, std::string_view text, std::size_t from)
{
    if (code == nullptr) {
        return {};
    }
    // Only the whole match's span is read, so one pair serves every pattern.
    thread_local MatchData data(pcre2_match_data_create(1, nullptr));
    if (!data) {
        return {.failed = true};
    }
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return {};
    }
    if (rc < 0) {
        return {.failed = true};
    }
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
    return {.matched = true, .start = span[0], .end = span[1]};
}

// Every non-overlapping match replaced, scanning from the start; nothing when the engine fails.
std::optional<std::string> replaceAll(const pcre2_code* code, const std::string& text)
{
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto found = find(code, text, from);
        if (found.failed) {
            return std::nullopt;
        }
        if (!found.matched) {
            break;
        }
        out.append(text, copied, found.start - copied).append(redacted);
        copied = found.end;
        from = found.end > found.start ? found.end : found.end + 1;
    }
    return out.append(text, copied, std::string::npos);
}

bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool isWordCharacter(char c)
{
    return isNameCharacter(c) && c != '.' && c != '-';
}

// The first two letters of every listed extension, so that most dots ("x.js", "a.cpp") are passed
// over without asking the engine.
bool mayStartExtension(std::string_view text, std::size_t dot)
{
    if (dot + 2 >= text.size()) {
        return false;
    }
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    const char pair[2] = {lower(text[dot + 1]), lower(text[dot + 2])};
    static constexpr std::string_view starts[] = {"mp", "mo", "m4", "we", "av", "mk", "wa", "ai", "fl", "og",
                                                  "jp", "pn", "gi", "sv", "gl", "va", "ta", "lo", "zi", "dm"};
    for (auto start : starts) {
        if (start[0] == pair[0] && start[1] == pair[1]) {
            return true;
        }
    }
    return false;
}

// Media and project file names: at a word boundary, a run of [A-Za-z0-9._-] ending in "." and one
// of the extensions at a word boundary. A match lies inside one maximal run of those characters and
// takes the run's last extension (the name part is greedy), so each run is looked at from its end
// once: linear where a backtracking search is quadratic on "a.a.a.a…".
std::optional<std::string> redactFileNames(const std::string& text)
{
    const auto& compiled = patterns();
    std::string out;
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!isNameCharacter(text[at])) {
            ++at;
            continue;
        }
        std::size_t runStart = at;
        std::size_t runEnd = at;
        while (runEnd < text.size() && isNameCharacter(text[runEnd])) {
            ++runEnd;
        }
        at = runEnd;

        std::optional<std::size_t> nameEnd;
        std::size_t dot = runEnd;
        for (std::size_t q = runEnd; q-- > runStart + 1;) {
            if (text[q] != '.' || !mayStartExtension(text, q)) {
                continue;
            }
            auto extension = find(compiled.extension.get(), text, q);
            if (extension.failed) {
                return std::nullopt;
            }
            if (extension.matched) {
                dot = q;
                nameEnd = extension.end;
                break;
            }
        }
        if (!nameEnd) {
            continue;
        }
        std::optional<std::size_t> nameStart;
        for (std::size_t p = runStart; p < dot; ++p) {
            bool boundary = false;
            if (p == runStart) {
                // The character before the run may be any Unicode letter: the engine decides.
                auto edge = find(compiled.boundary.get(), text, p);
                if (edge.failed) {
                    return std::nullopt;
                }
                boundary = edge.matched;
            } else {
                boundary = isWordCharacter(text[p - 1]) != isWordCharacter(text[p]);
            }
            if (boundary) {
                nameStart = p;
                break;
            }
        }
        if (nameStart) {
            out.append(text, copied, *nameStart - copied).append(redacted);
            copied = *nameEnd;
        }
    }
    return out.append(text, copied, std::string::npos);
}

std::string redactSecrets(std::string text)
{
    std::lock_guard lock(secretsMutex);
    for (const auto& secret : secrets) {
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + redacted.size())) {
            text.replace(at, secret.size(), redacted);
        }
    }
    return text;
}

// Text with its percent escapes decoded, and for every decoded byte the offset in the original
// text where it began (plus the original's length at the end).
struct Decoded {
    std::string text;
    std::vector<std::size_t> origin;
};

bool hasEscape(std::string_view text)
{
    for (auto at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        if (at + 2 < text.size() && URL::hexDigitValue(text[at + 1]) >= 0 && URL::hexDigitValue(text[at + 2]) >= 0) {
            return true;
        }
    }
    return false;
}

Decoded percentDecoded(const Decoded& from)
{
    Decoded to;
    to.text.reserve(from.text.size());
    to.origin.reserve(from.text.size() + 1);
    for (std::size_t at = 0; at < from.text.size();) {
        to.origin.push_back(from.origin[at]);
        int high = at + 2 < from.text.size() && from.text[at] == '%' ? URL::hexDigitValue(from.text[at + 1]) : -1;
        int low = high >= 0 ? URL::hexDigitValue(from.text[at + 2]) : -1;
        if (low >= 0) {
            to.text.push_back(static_cast<char>(high * 16 + low));
            at += 3;
        } else {
            to.text.push_back(from.text[at]);
            at += 1;
        }
    }
    to.origin.push_back(from.origin.back());
    return to;
}

// An encoded value (a query item, a fragment) ends at the first "&" or "#" written as such.
std::size_t endOfEncodedValue(const Decoded& layer, const std::string& text, std::size_t start, std::size_t end)
{
    for (auto at = start; at < end; ++at) {
        auto from = layer.origin[at];
        if (layer.origin[at + 1] == from + 1 && (text[from] == '&' || text[from] == '#')) {
            return at;
        }
    }
    return end;
}

// One pattern looked for in the text decoded once, twice, … (up to three layers, as far as escapes
// remain); at the first layer where it matches, the encoded text each match came from is replaced.
// Whether something was replaced; nothing when the engine fails.
std::optional<bool> redactEncodedMatches(const pcre2_code* code, std::string& text)
{
    constexpr int maxLayers = 3;
    Decoded layer{text, {}};
    layer.origin.resize(text.size() + 1);
    for (std::size_t i = 0; i <= text.size(); ++i) {
        layer.origin[i] = i;
    }
    for (int depth = 0; depth < maxLayers && hasEscape(layer.text); ++depth) {
        layer = percentDecoded(layer);
        std::string out;
        std::size_t copied = 0;
        bool replaced = false;
        for (std::size_t from = 0; from <= layer.text.size();) {
            auto found = find(code, layer.text, from);
            if (found.failed) {
                return std::nullopt;
            }
            if (!found.matched) {
                break;
            }
            auto start = layer.origin[found.start];
            auto end = layer.origin[endOfEncodedValue(layer, text, found.start, found.end)];
            if (end > start) {
                out.append(text, copied, start - copied).append(redacted);
                copied = end;
                replaced = true;
            }
            from = found.end > found.start ? found.end : found.end + 1;
        }
        if (replaced) {
            text = out.append(text, copied, std::string::npos);
            return true;
        }
    }
    return false;
}

// Paths written percent-encoded, once or again inside an encoded URL. A pattern that matched is
// looked for again in the changed text, as often as there are layers.
std::optional<std::string> redactEncodedPaths(const std::vector<const pcre2_code*>& paths, std::string text)
{
    if (!hasEscape(text)) {
        return text;
    }
    for (const auto* code : paths) {
        for (int pass = 0; pass < 3; ++pass) {
            auto replaced = redactEncodedMatches(code, text);
            if (!replaced) {
                return std::nullopt;
            }
            if (!*replaced) {
                break;
            }
        }
    }
    return text;
}

// A folder path as a pattern: every ASCII character that is not a letter or digit is escaped.
std::string literalPattern(std::string_view text)
{
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte)) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

bool isNumber(const Json& value)
{
    return value.is_number() || value.is_boolean();
}

} // namespace

std::string scrubString(std::string_view text)
{
    const auto& compiled = patterns();
    std::shared_ptr<const Code> homes;
    {
        std::lock_guard lock(secretsMutex);
        homes = homeFolderPaths;
    }
    // The machine's own home folders first: a well-known folder inside one would leave its start.
    std::vector<const pcre2_code*> paths;
    if (homes) {
        paths.push_back(homes->get());
    }
    for (const auto& code : compiled.paths) {
        paths.push_back(code.get());
    }

    std::optional<std::string> current(std::in_place, text);
    for (const auto* code : paths) {
        current = replaceAll(code, *current);
        if (!current) {
            return std::string(redacted); // a text the engine cannot scan never leaves unscrubbed
        }
    }
    current = redactEncodedPaths(paths, std::move(*current));
    if (current) {
        current = redactFileNames(*current);
    }
    if (current) {
        current = replaceAll(compiled.token.get(), *current);
    }
    return current ? redactSecrets(std::move(*current)) : std::string(redacted);
}

bool isSensitiveKey(std::string_view key)
{
    std::string folded;
    folded.reserve(key.size());
    for (char c : key) {
        if (c != '_' && c != '-') {
            folded.push_back(c);
        }
    }
    // Caseless matching stands for lower-casing: every word is lower-case already.
    auto found = find(patterns().sensitive.get(), folded, 0);
    return found.matched || found.failed;
}

Json scrubValue(const Json& value, const std::optional<std::string>& key)
{
    if (key && isSensitiveKey(*key)) {
        return std::string(redacted);
    }
    if (value.is_string()) {
        return scrubString(value.get_ref<const std::string&>());
    }
    if (value.is_binary()) {
        return "[redacted-bytes:" + std::to_string(value.get_binary().size()) + "]";
    }
    if (value.is_array()) {
        if (value.size() >= 65 && isNumber(value.front())) {
            return "[redacted-array:" + std::to_string(value.size()) + "]";
        }
        Json scrubbed = Json::array();
        for (const auto& element : value) {
            scrubbed.push_back(scrubValue(element));
        }
        return scrubbed;
    }
    if (value.is_object()) {
        return scrubDictionary(value);
    }
    return value;
}

Json scrubDictionary(const Json& dictionary)
{
    if (!dictionary.is_object()) {
        return scrubValue(dictionary);
    }
    Json scrubbed = Json::object();
    for (const auto& [key, value] : dictionary.items()) {
        scrubbed[key] = scrubValue(value, key);
    }
    return scrubbed;
}

void setHomeFolders(const std::vector<std::string>& folders)
{
    // Each folder up to a path boundary, with whatever path follows it.
    std::string alternatives;
    for (auto folder : folders) {
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        if (folder.size() < 2 || folder.front() != '/') {
            continue;
        }
        alternatives += (alternatives.empty() ? "" : "|") + literalPattern(folder);
    }
    std::shared_ptr<const Code> code;
    if (!alternatives.empty()) {
        auto pattern = "(?:" + alternatives + R"()(?![^\s"'`,;):/])(?:/[^\s"'`,;):]*)?)";
        auto compiled = std::make_shared<Code>(compile(pattern.c_str()));
        if (*compiled) {
            code = std::move(compiled);
        }
    }
    std::lock_guard lock(secretsMutex);
    homeFolderPaths = std::move(code);
}

void setSecretValues(std::vector<std::string> values)
{
    std::erase_if(values, [](const std::string& value) { return value.size() < 8; });
    std::lock_guard lock(secretsMutex);
    secrets = std::move(values);
}

} // namespace tazu::SentryScrubber
