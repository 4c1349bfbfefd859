/*
 * Checks how a pairing token becomes the key for an encrypted relay connection and how the wss
 * address for it is put together. The key is an HMAC over a fixed text with the token as its key,
 * so the library's HMAC is tested first on its own; if that test passes and the vectors fail, the
 * fault lies in the derivation. Both ends must derive the same bytes, which is why the expected
 * values are written out.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/Bytes.hpp"
#include "tazu/kit/pairing/EncryptedRelay.hpp"

using namespace tazu;

namespace {

using test::hex;

TEST(EncryptedRelay, IdentityAndSuites)
{
    EXPECT_EQ(EncryptedRelay::pskIdentity.size(), 17u);
    for (char c : EncryptedRelay::pskIdentity) {
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << c;
    }
    // Comparing arrays checks the order as well as the values.
    EXPECT_EQ(EncryptedRelay::cipherSuites, (std::array<std::uint16_t, 2>{0xCCAC, 0x00A8}));
}

// The HMAC primitive itself against RFC 4231 test case 1.
TEST(EncryptedRelay, HmacSha256MatchesRfc4231)
{
    const unsigned char key[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                   0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
    const std::string message = "Hi There";
    unsigned char out[32];
    unsigned int length = 0;
    // SHA-256 yields 32 bytes, which fill the buffer exactly; length receives the number written.
    HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
         &length);
    EXPECT_EQ(hex(out, length), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

// Vectors computed outside this code base (openssl dgst -sha256 -mac HMAC, and Python's hmac for the
// empty key): HMAC-SHA256 of "tazu-relay-psk-v1" under the token's UTF-8 bytes.
TEST(EncryptedRelay, KeyDerivationVectors)
{
    struct Case {
        std::string token;
        const char* key;
    };
    // The token is used byte for byte. A leading space changes the key, so callers must trim
    // beforehand, and the two spellings of the accented letter, two UTF-8 bytes or one lone byte,
    // give different keys because nothing is converted.
    const Case cases[] = {
        {"abcdefghijklmnopqrstuv", "e97b2b6617c221d849b96cf17d987185eca0cb586ede176381c80de731ba2b64"},
        {"abcdefghijklmnopqrstuw", "7f028d3dd0090ea0b83e76ef99522b2fe3970aa7a0ba2fd5e6127078fcd55a7d"},
        {" abcdefghijklmnopqrstuv", "1d2d6c97c5e5659875c165178a1ebf854051ef096771588d868e0c882f4f45da"},
        {"", "5bf8523a541339e6edd51140f228e49ea20da00acb08e85576a958207498b2b4"},
        {"\xC3\xA9-token", "63c8f639b9368783a499b8b3ba397b13a81d10a95018902cc4390b99cbcd3d4b"},
        {"\xE9-token", "f00f5bfe9c77d0029e1b26546c364931f8e02b0c6d84e0ebfe4b6688286ee03f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(EncryptedRelay::psk(c.token)), c.key) << c.token;
        // No salt or random part may enter, or the two ends could not reach the same key
        // separately.
        EXPECT_EQ(EncryptedRelay::psk(c.token), EncryptedRelay::psk(c.token));
    }
}

TEST(EncryptedRelay, Endpoints)
{
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* path;
        std::optional<std::string> url;
    };
    // A path is empty or starts with a slash. Hosts holding a space, "/", "?" or "@" are refused,
    // since those characters would move part of the host into another part of the URL: in "a@b"
    // the "a" would become a user name. IPv6 hosts come with their brackets.
    const Case cases[] = {
        {"192.168.1.20", 5302, "/", "wss://192.168.1.20:5302/"},
        {"studio.local", 5302, "", "wss://studio.local:5302"},
        {"[fe80::1]", 443, "/relay", "wss://[fe80::1]:443/relay"},
        {"192.168.1.20", 5302, "relay", std::nullopt},
        {"bad host", 5302, "/", std::nullopt},
        {"evil.com/x?", 5302, "/", std::nullopt},
        {"a@b", 5302, "/", std::nullopt},
        {"10.0.0.1", 5302, "/a b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncryptedRelay::endpoint(c.host, c.port, c.path), c.url) << c.host << c.path;
    }
}

} // namespace
