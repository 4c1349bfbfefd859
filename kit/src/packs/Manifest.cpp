/*
 * Turns the JSON manifest of downloadable packs into typed structures and checks pack IDs and
 * digests. Decoding goes from the document to its packs and on to their files, with a Reader for
 * each object that notes whether some member was missing or of the wrong type. A malformed pack or
 * file makes the whole manifest fail, while a well-formed pack with an unacceptable ID is merely
 * left out.
 */
#include "tazu/kit/packs/Manifest.hpp"

#include <algorithm>

namespace tazu {
namespace {

// A required or optional member: absent (or null, when optional) is fine, a wrong type is not.
enum class Presence { required, optional };

// Collects errors in ok, which never goes back to true, so a decoder can read all members in a row
// and test once at the end. It refers to the object without copying it, so that object must
// outlive the Reader.
struct Reader {
    const Json& object;
    bool ok = true;

    const Json* field(std::string_view key, Presence presence)
    {
        const Json* value = JSON::member(object, key);
        // A required member that is null is returned as a value here and then fails the type test
        // of text, integer or array.
        if (value == nullptr || (presence == Presence::optional && value->is_null())) {
            if (presence == Presence::required) {
                ok = false;
            }
            return nullptr;
        }
        return value;
    }

    std::optional<std::string> text(std::string_view key, Presence presence = Presence::required)
    {
        const Json* value = field(key, presence);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    std::optional<std::int64_t> integer(std::string_view key, Presence presence = Presence::required)
    {
        const Json* value = field(key, presence);
        if (value == nullptr) {
            return std::nullopt;
        }
        // A number that exactInt64 cannot convert counts as a wrong type, just like a string.
        auto number = value->is_number() ? JSON::exactInt64(*value) : std::nullopt;
        if (!number) {
            ok = false;
        }
        return number;
    }

    const Json* array(std::string_view key)
    {
        const Json* value = field(key, Presence::required);
        if (value != nullptr && !value->is_array()) {
            ok = false;
            return nullptr;
        }
        return value;
    }
};

// The empty strings and zeros used as fallbacks never reach the caller, because a failed read
// clears in.ok and the result is then empty.
std::optional<PackFileSpec> decodeFile(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    Reader in{value};
    PackFileSpec file;
    file.path = in.text("path").value_or("");
    file.bytes = in.integer("bytes").value_or(0);
    file.sha256 = in.text("sha256").value_or("");
    return in.ok ? std::optional(file) : std::nullopt;
}

std::optional<PackSpec> decodePack(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    Reader in{value};
    PackSpec pack;
    pack.id = in.text("id").value_or("");
    pack.name = in.text("name").value_or("");
    pack.description = in.text("description").value_or("");
    // If the array is missing, ok is already false; decoding goes on, and the last line of the
    // function returns nothing.
    if (const Json* modes = in.array("modes")) {
        for (const auto& mode : *modes) {
            if (!mode.is_string()) {
                return std::nullopt;
            }
            pack.modes.push_back(mode.get<std::string>());
        }
    }
    pack.archive = in.text("archive").value_or("");
    pack.bytes = in.integer("bytes").value_or(0);
    pack.sha256 = in.text("sha256").value_or("");
    pack.extractedBytes = in.integer("extractedBytes").value_or(0);
    if (const Json* files = in.array("files")) {
        for (const auto& entry : *files) {
            auto file = decodeFile(entry);
            if (!file) {
                return std::nullopt;
            }
            pack.files.push_back(std::move(*file));
        }
    }
    return in.ok ? std::optional(pack) : std::nullopt;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::optional<Manifest> Manifest::decode(std::string_view bytes)
{
    auto document = JSON::parse(bytes);
    return document ? decodeDocument(*document) : std::nullopt;
}

std::optional<Manifest> Manifest::decodeDocument(const Json& document)
{
    if (!document.is_object()) {
        return std::nullopt;
    }
    Reader in{document};
    Manifest manifest;
    manifest.schema = in.integer("schema", Presence::optional);
    manifest.baseUrl = in.text("baseUrl", Presence::optional);
    manifest.generatedAt = in.text("generatedAt", Presence::optional);
    const Json* packs = in.array("packs");
    // The members of the document are judged before any pack is decoded. The three optional ones
    // may be absent or null, but a wrong type in them still fails.
    if (!in.ok || packs == nullptr) {
        return std::nullopt;
    }
    for (const auto& entry : *packs) {
        auto pack = decodePack(entry);
        if (!pack) {
            return std::nullopt;
        }
        // An ID such as ".hidden" drops just this pack, whereas a pack without its "sha256" has
        // already ended the decoding above.
        if (safePackId(pack->id)) {
            manifest.packs.push_back(std::move(*pack));
        }
    }
    return manifest;
}

bool safePackId(std::string_view id)
{
    // The length limit and the two-dot rule come before the character test, and an empty ID must
    // leave here because front() below needs a character. "core-1.2" passes; "a..b", "a/b" and
    // ".core" do not.
    if (id.empty() || id.size() > 64 || id.find("..") != std::string_view::npos) {
        return false;
    }
    const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
    return allowed && id.front() != '.';
}

bool sameDigest(std::string_view a, std::string_view b)
{
    // Hex digests may differ in letter case, so "AB" equals "ab". The sizes are compared first
    // because this form of std::equal reads as many characters from b as a has. Two empty texts
    // count as equal.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

} // namespace tazu
