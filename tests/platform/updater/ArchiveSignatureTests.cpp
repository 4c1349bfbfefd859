/*
 * Checks file signature verification twice: a table of small files, keys and signatures tells a
 * match, a mismatch and an unreadable file apart, and a 256 MiB archive is verified while a second
 * thread samples the process's memory. Signing the big file goes through a mapping, so the test's
 * own work doesn't blur the measurement.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/updater/ArchiveSignature.hpp"
#include "support/Files.hpp"
#include "support/UpdateReleases.hpp"
#include "tazu/kit/text/Base64.hpp"

namespace tazu {
namespace {

// Takes valid Base64 only, since the decoded result is dereferenced without a look at whether
// there is one.
std::vector<unsigned char> decoded(const std::string& base64)
{
    auto bytes = Base64::decoded(base64);
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// The program's anonymous resident memory (its heap, not file pages), in bytes.
std::int64_t residentAnonymous()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) {
            // "RssAnon:" is eight characters long. stoll skips the blanks after it and stops at
            // the unit, which is kB, hence the factor 1024.
            return std::stoll(line.substr(8)) * 1024;
        }
    }
    // No such line was found; the big archive test stops on this through its check that the first
    // reading is above 0.
    return -1;
}

// The signature of a file, made over a read-only mapping so that the test holds no copy either.
std::string signatureOf(const test::SigningKey& key, const std::filesystem::path& file)
{
    const auto size = std::filesystem::file_size(file);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // The mapping stays valid after the descriptor is closed, so the file can be closed at once.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    std::string signature = key.signatureBase64View(static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
    return signature;
}

TEST(ArchiveSignature, TellsAMatchingFileFromAChangedOneAndAMissingOne)
{
    test::TempDir folder("archive-signature");
    test::SigningKey key;
    test::SigningKey otherKey;
    const auto file = folder.path() / "update.tar.gz";
    test::writeFile(file, "the archive's bytes");
    const auto signature = decoded(key.signatureBase64("the archive's bytes"));
    // An empty message has a signature like any other, so an empty file can match and must not be
    // taken for an unreadable one.
    const auto empty = folder.path() / "empty";
    test::writeFile(empty, "");
    std::filesystem::create_directories(folder.path() / "folder");
    using Verdict = ArchiveSignature::Verdict;
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string publicKey;
        std::vector<unsigned char> signature;
        Verdict expected;
    };
    const std::vector<Case> cases = {
        {"signed by the key", file, key.publicBase64(), signature, Verdict::matches},
        {"another key", file, otherKey.publicBase64(), signature, Verdict::mismatch},
        {"another message's signature", file, key.publicBase64(), decoded(key.signatureBase64("other")),
         Verdict::mismatch},
        {"empty file, signed empty", empty, key.publicBase64(), decoded(key.signatureBase64("")), Verdict::matches},
        {"empty file, signed otherwise", empty, key.publicBase64(), signature, Verdict::mismatch},
        {"missing file", folder.path() / "missing", key.publicBase64(), signature, Verdict::unreadable},
        {"a folder", folder.path() / "folder", key.publicBase64(), signature, Verdict::unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ArchiveSignature::verify(c.file, decoded(c.publicKey), c.signature), c.expected) << c.name;
    }
}

// An archive of 256 MiB is checked without the program's own memory growing by anything like it.
TEST(ArchiveSignature, ABigArchiveIsCheckedWithoutHoldingItInMemory)
{
    test::TempDir folder("archive-signature-big");
    test::SigningKey key;
    const auto file = folder.path() / "update.tar.gz";
    constexpr std::size_t size = std::size_t(256) << 20;
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t written = 0; written < size; written += block.size()) {
            // written is a multiple of 1 MiB, so the index is 0 each time: block n starts with the
            // byte n, from 0 to 255, and no two blocks are alike.
            block[written % 4096] = static_cast<char>(written >> 20);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const auto signature = decoded(signatureOf(key, file));
    const auto publicKey = decoded(key.publicBase64());

    // Read after signing and decoding, so that memory they took is already in the baseline.
    const std::int64_t before = residentAnonymous();
    ASSERT_GT(before, 0);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            // Only this thread writes peak while it runs, so loading and storing separately loses
            // no update.
            peak = std::max(peak.load(), residentAnonymous());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto verdict = ArchiveSignature::verify(file, publicKey, signature);
    // Ends the sampler's loop; without it the join would wait for ever.
    done = true;
    sampler.join();
    EXPECT_EQ(verdict, ArchiveSignature::Verdict::matches);
    // The limit of 32 MiB is an eighth of the archive, so reading the whole file into memory would
    // exceed it by far.
    EXPECT_LT(peak - before, std::int64_t(32) << 20) << "anonymous memory grew by " << (peak - before) << " bytes";
}

} // namespace
} // namespace tazu
