#pragma once
// The mode catalogue's rules without I/O: which folder names are modes, the limits of a mode
// folder, the revision hash the engine page compares, entry-name validation, the file records a
// folder's revision is built from, and the three event-stream frames.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu::ModeCatalog {

inline constexpr std::int64_t maxPackageBytes = 25 * 1048576;
inline constexpr std::int64_t maxManifestBytes = 65536;
inline constexpr std::int64_t maxInlineEntryBytes = 262144;
inline constexpr std::size_t maxEntryNameLength = 64;

inline constexpr std::string_view emptyRevision = "811c9dc5";
inline constexpr std::string_view pingFrame = ": ping\n\n";

// 32-bit FNV-1a over the UTF-16 code units of the (UTF-8) text, as 8 lower-case hex digits.
// The page computes revisions the same way, so the units, not the bytes, are hashed.
std::string fnv1a(std::string_view text);

// The manifest's "entry" when it names a file directly in the mode folder, else nothing.
std::optional<std::string> safeEntry(const Json* value);

// Hidden ("."), private ("_") and "node_modules" children of the modes folder are never modes.
bool isCandidateName(std::string_view name);

// Milliseconds since 1970 from a file time, truncated toward zero.
std::int64_t millisecondsSinceEpoch(std::int64_t seconds, std::int64_t nanoseconds);

// "<relative path>:<size>:<mtime ms>", one per regular file counted in a mode folder.
std::string fileRecord(std::string_view relativePath, std::int64_t size, std::int64_t mtimeMs);

// Sorts the texts in code-point order (UTF-8 byte order), joins them with "|" and hashes them.
std::string revisionOf(std::vector<std::string> texts);

// An empty mode entry with every key at its default.
Json emptyEntry(const std::string& folder);

// The catalogue revision: "<folder>@<rev>" of each entry, in catalogue order, joined by "|".
std::string catalogRevision(const Json& modes);

// "event: hello" / "event: modes" with the data line {"rev":"<rev>"}.
std::string helloFrame(std::string_view rev);
std::string modesFrame(std::string_view rev);

} // namespace tazu::ModeCatalog
