#pragma once
// The Ed25519 check of a whole downloaded file. Ed25519 signs the message in one piece, so the file is
// mapped read-only rather than read: its pages come from the page cache and can be dropped again, and
// an archive of gigabytes never takes that much of the program's own memory.
#include <filesystem>
#include <vector>

namespace tazu::ArchiveSignature {

enum class Verdict { matches, mismatch, unreadable };

// The file must not change while it is checked (a file shrinking under a mapping ends the program):
// callers check files they made themselves, in a folder of their own.
Verdict verify(const std::filesystem::path& file, const std::vector<unsigned char>& publicKey,
               const std::vector<unsigned char>& signature);

} // namespace tazu::ArchiveSignature
