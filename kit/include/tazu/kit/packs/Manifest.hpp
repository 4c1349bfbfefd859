#pragma once
// The document form that describes content packs: the built-in catalogue "packs-catalog.json" and
// the pack server's "manifest.json" share it. Decoding is strict: a missing required key, or any key
// (optional ones included) whose value has the wrong type, fails the whole document. Unnamed keys
// are ignored. Packs whose id fails safePackId are dropped after decoding, the rest keep their order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

struct PackFileSpec {
    std::string path;       // inside the pack folder, "/" between folder names
    std::int64_t bytes = 0; // required, never compared with the real size
    std::string sha256;     // empty: only presence is required

    bool operator==(const PackFileSpec&) const = default;
};

struct PackSpec {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> modes;
    std::string archive; // relative to the pack server base address
    std::int64_t bytes = 0;
    std::string sha256; // of the whole archive; empty: no checksum test
    std::int64_t extractedBytes = 0;
    std::vector<PackFileSpec> files;

    bool operator==(const PackSpec&) const = default;
};

struct Manifest {
    std::optional<std::int64_t> schema;
    std::optional<std::string> baseUrl;
    std::optional<std::string> generatedAt;
    std::vector<PackSpec> packs; // already filtered by safePackId

    // Nothing when the bytes are not a document of this form.
    static std::optional<Manifest> decode(std::string_view bytes);
    static std::optional<Manifest> decodeDocument(const Json& document);
};

// The pack-id rule: every id from outside passes it before it names a folder or file. Not empty, at
// most 64 characters, no "..", only ASCII letters, digits, "_", "." and "-", and no leading dot.
bool safePackId(std::string_view id);

// Digest texts compare lower-cased on both sides; a text of any other form simply never matches.
bool sameDigest(std::string_view a, std::string_view b);

} // namespace tazu
