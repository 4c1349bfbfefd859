/*
 * Supplies the pieces of a signed update for tests. SigningKey signs bytes and gives its signature
 * and public key as base64 text, appcast puts such a signature into a one-item XML feed, and
 * releaseTree returns entries that tarGz can pack into the archive. Nothing links the pieces: the
 * test passes the same archive's length and signature to the feed, or deliberately different ones.
 */
#pragma once
// Update releases made by a test: an Ed25519 key pair, the feed naming a release, and the tree an
// update archive holds.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "support/TarArchives.hpp"
#include "tazu/kit/text/Base64.hpp"

namespace tazu::test {

inline std::string base64(const unsigned char* bytes, std::size_t size)
{
    return Base64::encoded(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// An Ed25519 key pair made for the test.
class SigningKey {
public:
    SigningKey()
    {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string publicBase64() const
    {
        // An Ed25519 public key is 32 raw bytes, which make 44 base64 characters.
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &size);
        return base64(raw, size);
    }

    std::string signatureBase64(const std::string& message) const
    {
        return signatureBase64View(reinterpret_cast<const unsigned char*>(message.data()), message.size());
    }

    // Takes a pointer and size for bytes not held in a string. The 64-byte signature becomes 88
    // base64 characters.
    std::string signatureBase64View(const unsigned char* message, std::size_t messageSize) const
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        // The digest stays null because Ed25519 does its own hashing; the message is then signed
        // in one call, not in parts.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, signature, &size, message, messageSize);
        EVP_MD_CTX_free(context);
        return base64(signature, size);
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// The arguments go into the XML as they are, so a caller escapes characters such as & in the url
// first.
inline std::string appcast(const std::string& shortVersion, const std::string& build, const std::string& url,
                           std::int64_t length, const std::string& signature)
{
    std::string enclosure = "<enclosure url=\"" + url + "\" type=\"application/gzip\"";
    // A length of zero or less leaves the attribute out, as an empty signature does below, giving
    // a feed that lacks it.
    if (length > 0) {
        enclosure += " length=\"" + std::to_string(length) + "\"";
    }
    if (!signature.empty()) {
        enclosure += " tazu:edSignature=\"" + signature + "\"";
    }
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:tazu="https://tazu.app/xml-namespaces/appcast"><channel><title>TAZU</title>
<item><title>TAZU )" +
           shortVersion + "</title><tazu:version>" + build + "</tazu:version><tazu:shortVersionString>" + shortVersion +
           "</tazu:shortVersionString>" + enclosure + "/></item></channel></rss>";
}

// The tag appears in both files, so running the program or reading Info.json tells which release
// is in place. It lands unquoted in a shell line, so a plain word such as 2.0 suits it.
inline std::vector<TarEntry> releaseTree(const std::string& tag)
{
    return {fileEntry("bin/tazu", "#!/bin/sh\necho " + tag + "\n", 0755),
            fileEntry("share/tazu/Info.json", "{\"release\":\"" + tag + "\"}")};
}

} // namespace tazu::test
