/*
 * Checks the remote's half of pairing with table tests. A scanned link or a typed token is turned
 * into a PairingLink, whose token the credential store keeps under a Mac id or a host name. The
 * stored token and the TLS port then decide between encrypted and plaintext relay transport, a
 * close reason from the relay is turned into a problem to show, and the embed URL carries the
 * token to the web page. The tests share one well-formed token and one Mac id, so a row that
 * expects a refusal differs from a good one in the part it is about.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tazu/kit/pairing/InMemorySecretBackend.hpp"
#include "tazu/kit/pairing/PairingCredentialStore.hpp"
#include "tazu/kit/pairing/PairingLink.hpp"
#include "tazu/kit/pairing/PairingProblem.hpp"
#include "tazu/kit/pairing/RelayTransportChoice.hpp"
#include "tazu/kit/pairing/RemoteEmbedURL.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

namespace tazu {
namespace {

// Exactly 22 characters, the shortest length a token may have, so dropping one with substr(1)
// gives 21 and must be refused.
const std::string token22 = "abcdefghijklmnopqrstuv";
const std::string macId16 = "MAC0123456789abc";

// A link fails as a whole when its scheme or token is bad, but a bad optional part is just
// dropped: tls=0, tls=70000 and the seven-character mid become nullopt while the rest of the link
// stands.
TEST(PairingLink, ParseTable)
{
    // The link is written by the code that makes the QR text and then parsed back, so writer and
    // reader can't drift apart unnoticed. The token comes before the TLS port here, but after it
    // in PairingLink.
    std::string written = RemotePairingPayload::pairingURL("192.168.1.20", 5300, 5301, token22, 5302, macId16);
    auto full = PairingLink{"192.168.1.20", 5300, 5301, 5302, token22, macId16};
    auto base = "http://192.168.1.20:5300/remote.html?token=" + token22;
    struct Case {
        std::string text;
        std::optional<PairingLink> expected;
    };
    // With no relay item the relay port is the HTTP port plus one: 6000 gives 6001. With no port
    // at all 5300 is used, even for https. The first token wins when it is repeated.
    // Percent-encoded blanks round a token are trimmed, yet a trailing "+" is refused, which shows
    // that "+" is kept as a plus sign and not read as a space; tls=+5302 passes for the same
    // reason, as a signed number.
    const Case cases[] = {
        {written, full},
        {"  " + written + "\n", full},
        {base + "&relay=5301&tls=0&mid=" + macId16,
         PairingLink{"192.168.1.20", 5300, 5301, std::nullopt, token22, macId16}},
        {base + "&relay=5301&tls=70000&mid=short77",
         PairingLink{"192.168.1.20", 5300, 5301, std::nullopt, token22, std::nullopt}},
        {base + "&tls=+5302", PairingLink{"192.168.1.20", 5300, 5301, 5302, token22, std::nullopt}},
        {"HTTP://h:6000/?token=" + token22, PairingLink{"h", 6000, 6001, std::nullopt, token22, std::nullopt}},
        {"https://h/?token=" + token22, PairingLink{"h", 5300, 5301, std::nullopt, token22, std::nullopt}},
        {"http://h/?token=" + token22 + "&token=zzzzzzzzzzzzzzzzzzzzzzzzz",
         PairingLink{"h", 5300, 5301, std::nullopt, token22, std::nullopt}},
        {"http://h/?token=%20%09" + token22 + "%20", PairingLink{"h", 5300, 5301, std::nullopt, token22, std::nullopt}},
        {"http://h/?token=" + token22.substr(1), std::nullopt},
        {"http://h/?token=" + std::string(129, 'a'), std::nullopt},
        {"http://h/?token=" + token22 + "+", std::nullopt},
        {"http://h/?token=" + token22 + "%C3%A9", std::nullopt},
        {"http://h/?relay=5301", std::nullopt},
        {"http://h/?Token=" + token22, std::nullopt},
        {"ws://h/?token=" + token22, std::nullopt},
        {token22, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PairingLink::parse(c.text), c.expected) << c.text;
    }
}

// The typed text may be a bare token or a whole link. A bare token takes its host, ports and Mac
// id from the arguments, while a link brings its own.
TEST(PairingLink, ManualEntry)
{
    auto bare = PairingLink::manualEntry(" " + token22 + "\n", std::string("Mac.local"), 5300, 5301, 5302, macId16);
    EXPECT_EQ(bare, (PairingLink{"Mac.local", 5300, 5301, 5302, token22, macId16}));
    // A bare token says nothing about where to connect, so a missing host and an empty one both
    // refuse it.
    EXPECT_FALSE(PairingLink::manualEntry(token22, std::nullopt, 5300, 5301, std::nullopt, std::nullopt));
    EXPECT_FALSE(PairingLink::manualEntry(token22, std::string(), 5300, 5301, std::nullopt, std::nullopt));
    EXPECT_FALSE(PairingLink::manualEntry("short", std::string("h"), 5300, 5301, std::nullopt, std::nullopt));
    // None of the arguments may leak into the result: the relay port is 6001, worked out from the
    // link's 6000, and the TLS port stays empty instead of becoming 3.
    auto link = PairingLink::manualEntry("http://10.0.0.2:6000/?token=" + token22, std::string("other"), 1, 2, 3,
                                         std::string("ignored-mac"));
    EXPECT_EQ(link, (PairingLink{"10.0.0.2", 6000, 6001, std::nullopt, token22, std::nullopt}));
}

TEST(PairingCredentialStore, KeysLookupAndForget)
{
    // An empty Mac id counts as none and falls back to the host. Host names are lower-cased so
    // that "H" and "h" share an item; the Mac id keeps its capitals.
    EXPECT_EQ(PairingCredentialStore::key(std::string(), "MyMac.Local"), "host:mymac.local");
    EXPECT_EQ(PairingCredentialStore::key(std::nullopt, "H"), "host:h");
    EXPECT_EQ(PairingCredentialStore::key(macId16, "H"), "mid:" + macId16);
    EXPECT_EQ(PairingCredentialStore::keychainService, "app.tazu.remote.pairing");

    auto backend = std::make_shared<InMemorySecretBackend>();
    PairingCredentialStore store(backend);
    EXPECT_FALSE(store.token(macId16, "H"));
    ASSERT_TRUE(store.save(token22, std::nullopt, "H"));
    EXPECT_EQ(store.token(macId16, "h"), token22); // the host's item answers for a Mac id with none
    // Writing straight to the backend gets round the store's own token check. The malformed item
    // under the Mac id is passed over, and the host's item answers again.
    backend->save("not a token", "mid:" + macId16);
    EXPECT_EQ(store.token(macId16, "h"), token22);
    // This text is long enough for a token, so the 0xFF byte alone makes it unusable. With both
    // items bad there is nothing left to return.
    backend->save("bad\xff-token-of-enough-length", "host:h");
    EXPECT_FALSE(store.token(macId16, "h"));

    // A refused token must not disturb what is stored: both accounts are still listed afterwards.
    EXPECT_FALSE(store.save("short", macId16, "h"));
    EXPECT_EQ(backend->accounts(), (std::vector<std::string>{"host:h", "mid:" + macId16}));
    backend->setFailSaves(true);
    EXPECT_FALSE(store.save(token22, macId16, "h"));
    backend->setFailSaves(false);
    // The link overload files the token under the Mac id, replacing the malformed item. The next
    // lookup uses a host with no item, so its answer can have come only from there.
    EXPECT_TRUE(store.save(PairingLink{"H", 1, 2, std::nullopt, token22, macId16}));
    EXPECT_EQ(store.token(macId16, "zzz"), token22);

    // Without a Mac id just the host's item goes. With one, as further down, both items go;
    // otherwise the host's item would still answer for the forgotten Mac.
    store.forget(std::nullopt, "H");
    EXPECT_EQ(backend->accounts(), std::vector<std::string>{"mid:" + macId16});
    backend->save(token22, "host:h");
    store.forget(macId16, "H");
    EXPECT_TRUE(backend->accounts().empty());
    backend->save(token22, "host:h");
    store.forget(std::string(), "H");
    EXPECT_TRUE(backend->accounts().empty());
}

// Encryption needs a well-formed token and a port above zero; if either is lacking, the choice is
// plaintext. A malformed token is dropped, not passed on. There is no upper limit on the port at
// this point, so 70000 is carried through.
TEST(RelayTransportChoice, Table)
{
    struct Case {
        std::optional<std::string> token;
        std::optional<std::int64_t> port;
        RelayTransportChoice expected;
    };
    const Case cases[] = {
        {token22, 5302, RelayTransportChoice::encrypted(5302, token22)},
        {token22, 70000, RelayTransportChoice::encrypted(70000, token22)},
        {token22, 0, RelayTransportChoice::plaintext(token22)},
        {token22, -1, RelayTransportChoice::plaintext(token22)},
        {token22, std::nullopt, RelayTransportChoice::plaintext(token22)},
        {std::string("bad"), 5302, RelayTransportChoice::plaintext(std::nullopt)},
        {std::nullopt, 5302, RelayTransportChoice::plaintext(std::nullopt)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelayTransportChoice::choose(c.token, c.port), c.expected);
    }
}

// The same reason can mean different things depending on whether a token is held: "token-required"
// means not paired without one, but a rejected token with one. Reasons are matched with their
// exact case, and those that don't concern pairing give nullopt.
TEST(PairingProblem, FromCloseReason)
{
    using P = PairingProblem;
    struct Case {
        const char* reason;
        std::optional<P> withoutToken, withToken;
    };
    const Case cases[] = {
        {"bad-token", P::tokenRejected, P::tokenRejected},
        {"pairing-reset", P::tokenRejected, P::tokenRejected},
        {"token-required", P::notPaired, P::tokenRejected},
        {"encryption-required", P::notPaired, P::encryptionRequired},
        {"kicked", std::nullopt, std::nullopt},
        {"crowd-off", std::nullopt, std::nullopt},
        {"Bad-Token", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PairingProblems::from(c.reason, false), c.withoutToken) << c.reason;
        EXPECT_EQ(PairingProblems::from(c.reason, true), c.withToken) << c.reason;
    }
    EXPECT_EQ(PairingProblems::title(P::notPaired), "Pair with this Mac");
    EXPECT_EQ(PairingProblems::title(P::tokenRejected), "Pairing no longer valid");
    EXPECT_EQ(PairingProblems::title(P::encryptionRequired), "Encrypted connection required");
    EXPECT_EQ(PairingProblems::message(P::encryptionRequired),
              "This Mac only accepts encrypted remotes. Scan the QR code in TAZU \u2192 Remote to pair over an "
              "encrypted connection.");
}

// A German locale made for the test: its decimal separator is a comma.
class CommaLocale {
public:
    CommaLocale()
    {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("tazu-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::string command = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        // Where localedef is absent or fails, active_ stays false and the test is skipped instead
        // of failing.
        if (std::system(command.c_str()) == 0) {
            ::setenv("LOCPATH", dir_.c_str(), 1);
            // LOCPATH has to be set before this call, because setlocale looks there for the locale
            // just built.
            active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        }
    }
    ~CommaLocale()
    {
        // The locale belongs to the whole process, so it is put back before later tests format
        // numbers, and before its files are deleted.
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        // The overload with an error code doesn't throw on a file system error, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool active() const { return active_; }

private:
    std::filesystem::path dir_;
    bool active_ = false;
};

TEST(RemoteEmbedURL, ItemsAndOrderUnderACommaLocale)
{
    CommaLocale locale;
    if (!locale.active()) {
        GTEST_SKIP() << "localedef could not build de_DE";
    }
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.2f", 0.5);
    // Without this check the test would pass even if the locale had not taken effect, and would
    // prove nothing.
    ASSERT_STREQ(printed, "0,50"); // the locale is in force

    struct Case {
        std::string base;
        std::optional<std::string> cid, token;
        std::string expected;
    };
    const std::string tail = "&warp=1.00&glow=0.50&inject=1&width=1.25&fade=2.00&color=Neon";
    // Items already in the base keep their value and place, as embed=web and cid=x do, and the
    // missing ones follow. A good token replaces the old one and moves behind them, whereas a
    // malformed one leaves token=keep alone. The display settings are replaced: warp=9 gives way
    // to warp=1.00. The page name joins the base's path without doubling the slash.
    const Case cases[] = {
        {"http://10.0.0.2:5300", std::string("r1"), token22,
         "http://10.0.0.2:5300/remote.html?embed=ios&cid=r1&kind=ios&token=" + token22 + tail},
        {"http://10.0.0.2:5300/?embed=web&cid=x&token=old", std::string("r1"), token22,
         "http://10.0.0.2:5300/remote.html?embed=web&cid=x&token=" + token22 + tail},
        {"http://h/?token=keep&warp=9", std::nullopt, std::string("bad"),
         "http://h/remote.html?token=keep&embed=ios" + tail},
        {"http://h/app/", std::nullopt, std::nullopt, "http://h/app/remote.html?embed=ios" + tail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoteEmbedURL::make(c.base, c.cid, c.token, 1, 0.5, true, 1.25, 2, "Neon"), c.expected) << c.base;
    }
    // 0.125 lies exactly between two results and rounds to the even 0.12. 1.005 is stored slightly
    // below its written value, so it gives 1.00.
    EXPECT_EQ(
        RemoteEmbedURL::make("http://h", std::nullopt, std::nullopt, 0.125, 1.005, false, 0, 0, "Fire & Ice"),
        "http://h/remote.html?embed=ios&warp=0.12&glow=1.00&inject=0&width=0.00&fade=0.00&color=Fire%20%26%20Ice");
}

} // namespace
} // namespace tazu
