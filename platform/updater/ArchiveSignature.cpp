/*
 * Maps the whole file into memory and hands it to OpenSSL as one message, then turns the result
 * into a verdict. verify() deals with the file and signatureMatches() with the cryptography; a key
 * or signature OpenSSL rejects ends as a mismatch, not as unreadable. The small structs release
 * the key, the context and the mapping on every return path.
 */
#include "platform/updater/ArchiveSignature.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/folders/ReadOnlyFile.hpp"

namespace tazu::ArchiveSignature {
namespace {

struct PKey {
    EVP_PKEY* key = nullptr;
    ~PKey() { EVP_PKEY_free(key); }
};
struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};
struct Mapping {
    void* address = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping()
    {
        if (address != MAP_FAILED) {
            ::munmap(address, size);
        }
    }
};

bool signatureMatches(const std::vector<unsigned char>& publicKey, const std::vector<unsigned char>& signature,
                      const unsigned char* message, std::size_t size)
{
    PKey key;
    key.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    DigestContext verify;
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
    // digest beside it.
    if (!key.key || !verify.context || EVP_DigestVerifyInit(verify.context, nullptr, nullptr, nullptr, key.key) != 1) {
        return false;
    }
    // OpenSSL returns 0 for a wrong signature and may return a negative value on other errors, so
    // only exactly 1 counts.
    return EVP_DigestVerify(verify.context, signature.data(), signature.size(), message, size) == 1;
}

} // namespace

Verdict verify(const std::filesystem::path& file, const std::vector<unsigned char>& publicKey,
               const std::vector<unsigned char>& signature)
{
    auto input = ReadOnlyFile::open(file, ReadOnlyFile::Links::refuse);
    if (!input.isOpen()) {
        return Verdict::unreadable;
    }
    const auto size = static_cast<std::size_t>(input.size());
    // mmap refuses a length of 0, so an empty file is checked as an empty message instead.
    if (size == 0) {
        static const unsigned char nothing = 0;
        return signatureMatches(publicKey, signature, &nothing, 0) ? Verdict::matches : Verdict::mismatch;
    }
    Mapping mapping;
    mapping.address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input.fd(), 0);
    if (mapping.address == MAP_FAILED) {
        return Verdict::unreadable;
    }
    mapping.size = size;
    // Read once from front to back: pages already read may be dropped.
    ::madvise(mapping.address, size, MADV_SEQUENTIAL);
    return signatureMatches(publicKey, signature, static_cast<const unsigned char*>(mapping.address), size)
               ? Verdict::matches
               : Verdict::mismatch;
}

} // namespace tazu::ArchiveSignature
