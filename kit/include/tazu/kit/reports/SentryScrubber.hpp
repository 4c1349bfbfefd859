#pragma once
// What every crash or error report passes before it leaves the machine: file-system paths, file and
// data URLs, Windows paths, media and project file names, pairing tokens, and the values of keys that
// name paths, audio, images, devices or personal data are replaced by "[redacted]".
//
// Values are JSON as the reporting client hands them over; binary data is a JSON binary value.
// Every function is safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu::SentryScrubber {

inline constexpr std::string_view redacted = "[redacted]";

// Every path, URL and file-name pattern, then pairing tokens, replaced by "[redacted]"; paths also
// when they are percent-encoded. Linear in the length of the text whatever it holds.
std::string scrubString(std::string_view text);

// The key, lower-cased and without "_" and "-", contains one of the sensitive words.
bool isSensitiveKey(std::string_view key);

// A sensitive key's value becomes "[redacted]"; texts are scrubbed, binary data becomes
// "[redacted-bytes:<n>]", a long numeric array "[redacted-array:<n>]", containers are scrubbed in
// turn; anything else is returned unchanged.
Json scrubValue(const Json& value, const std::optional<std::string>& key = std::nullopt);

// The same keys; each value "[redacted]" under a sensitive key, else scrubbed by its key.
Json scrubDictionary(const Json& dictionary);

// This machine's home folders (absolute paths), wherever they are: each one, and any path inside
// it, is redacted too, replacing the earlier list. Relative paths and "/" are ignored.
void setHomeFolders(const std::vector<std::string>& folders);

// Secret texts (the pairing token in force) that are redacted wherever they appear, replacing the
// earlier list. Texts shorter than eight bytes are ignored: they would redact ordinary words.
void setSecretValues(std::vector<std::string> values);

} // namespace tazu::SentryScrubber
