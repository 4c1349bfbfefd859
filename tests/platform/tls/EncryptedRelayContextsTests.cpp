/*
 * Runs TLS handshakes in memory between the server context under test and either the matching
 * client context or a hand-built peer with chosen versions, suites, identity and token, and checks
 * who is admitted. A hand-built peer's PSK callback finds its settings through the thread-local
 * currentPeer, so they must be set before the first handshake step and stay alive until the last.
 * handshake() does that and returns an Outcome whose session the caller must free. The
 * renegotiation test drives its pair by hand and sets currentPeer itself. The last test leaves
 * memory and lets the openssl tool connect over a loopback socket.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/tls/EncryptedRelayContexts.hpp"
#include "support/Bytes.hpp"

using namespace tazu;

namespace {

// The two tokens differ in their last character only, so a key that ignored the end of the token
// would make the refusal tests fail.
const std::string tokenA = "abcdefghijklmnopqrstuv";
const std::string tokenB = "abcdefghijklmnopqrstuw";

// SSL_free also releases the BIOs given to SSL_set_bio, so a Pair needs no cleanup of its own for
// them.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A peer that does not use our client context: any version range, suites and identity.
struct PeerSettings {
    // The defaults describe a peer that is admitted. Each refusal case changes what it is about
    // and leaves the rest, so the refusal can be put down to that change.
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_2_VERSION;
    std::string cipherList = EncryptedRelayContexts::cipherList;
    std::string identity = std::string(EncryptedRelay::pskIdentity);
    std::string token = tokenA;
    bool usePsk = true;
};

// Carries the settings into peerPsk, whose parameters have no room for them. It may stay null with
// our own client context, which doesn't use that callback.
thread_local const PeerSettings* currentPeer = nullptr;

// Called by OpenSSL during the client's handshake. It fills in identity and key and returns the
// key's length; returning 0 means there is no key and makes the handshake fail.
unsigned int peerPsk(SSL*, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                     unsigned int maxPsk)
{
    const PeerSettings& peer = *currentPeer;
    auto key = EncryptedRelay::psk(peer.token);
    // The identity is handed over as a C string, so its terminating zero must fit as well.
    if (peer.identity.size() + 1 > maxIdentity || key.size() > maxPsk) {
        return 0;
    }
    std::memcpy(identity, peer.identity.c_str(), peer.identity.size() + 1);
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

SslContextPtr peerContext(const PeerSettings& peer)
{
    SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_security_level(ctx.get(), 0); // let old-version peers reach the server to be refused there
    SSL_CTX_set_min_proto_version(ctx.get(), peer.minVersion);
    SSL_CTX_set_max_proto_version(ctx.get(), peer.maxVersion);
    // OpenSSL keeps TLS 1.3 suites apart from the older ones, so they need a call of their own.
    if (peer.maxVersion >= TLS1_3_VERSION) {
        SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
    }
    // The cipher list governs TLS 1.2 and below, so it is left out for a peer that speaks 1.3
    // only.
    if (peer.maxVersion < TLS1_3_VERSION || peer.minVersion < TLS1_3_VERSION) {
        SSL_CTX_set_cipher_list(ctx.get(), peer.cipherList.c_str());
    }
    // Without the callback the peer has no key to offer, as the case with certificate suites
    // needs.
    if (peer.usePsk) {
        SSL_CTX_set_psk_client_callback(ctx.get(), peerPsk);
    }
    return ctx;
}

struct Outcome {
    bool ok = false;
    std::uint16_t cipher = 0;
    SSL_SESSION* clientSession = nullptr; // owned by the caller when set
    bool reused = false;
};

// Both ends of one connection over an in-memory BIO pair, driven from this thread.
struct Pair {
    SslPtr server, client;
};

// Crosses the two ends: what one SSL writes, the other reads. Each BIO serves its SSL for both
// directions, and size 0 picks OpenSSL's default buffer size. No handshake step is made here.
Pair connectedPair(SSL_CTX* serverCtx, SSL_CTX* clientCtx)
{
    Pair pair{SslPtr(SSL_new(serverCtx)), SslPtr(SSL_new(clientCtx))};
    BIO *serverBio = nullptr, *clientBio = nullptr;
    BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
    SSL_set_bio(pair.server.get(), serverBio, serverBio);
    SSL_set_bio(pair.client.get(), clientBio, clientBio);
    SSL_set_accept_state(pair.server.get());
    SSL_set_connect_state(pair.client.get());
    return pair;
}

// Alternates between the two ends until both are done or one fails. peer is needed when clientCtx
// comes from peerContext(); resume is a session for the client to offer.
Outcome handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx, const PeerSettings* peer = nullptr,
                  SSL_SESSION* resume = nullptr)
{
    currentPeer = peer;
    auto [server, client] = connectedPair(serverCtx, clientCtx);
    if (resume != nullptr) {
        SSL_set_session(client.get(), resume);
    }
    Outcome out;
    // The client goes first because its hello opens the exchange. Each call runs until its end
    // wants more input, so a few rounds are enough, and the limit of 50 stops a handshake that
    // makes no progress.
    for (int round = 0; round < 50; ++round) {
        int c = SSL_do_handshake(client.get());
        int s = SSL_do_handshake(server.get());
        // The ends may finish in different calls: SSL_do_handshake goes on returning 1 for the end
        // that is already done.
        if (c == 1 && s == 1) {
            out.ok = true;
            out.cipher = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.get()));
            // Takes a reference of its own, so the session survives the two SSL objects that are
            // destroyed on return.
            out.clientSession = SSL_get1_session(client.get());
            out.reused = SSL_session_reused(client.get()) == 1;
            break;
        }
        // Wanting to read or write just means that the other end has its turn; any other error
        // ends the attempt with ok false, cipher 0 and no session.
        auto fatal = [](SSL* ssl, int rc) {
            int e = SSL_get_error(ssl, rc);
            return rc != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        };
        if (fatal(client.get(), c) || fatal(server.get(), s)) {
            break;
        }
    }
    // SSL_get_error also looks at the thread's error queue, so entries left by a refused handshake
    // could spoil the verdict on the next one.
    ERR_clear_error();
    currentPeer = nullptr;
    return out;
}

SslContextPtr serverFor(const std::string& token)
{
    return EncryptedRelayContexts::server(std::make_shared<EncryptedRelayKey>(token));
}

TEST(EncryptedRelayContexts, OurTwoEndsNegotiateTheFirstSuite)
{
    auto server = serverFor(tokenA);
    auto client = EncryptedRelayContexts::client(tokenA);
    auto out = handshake(server.get(), client.get());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.cipher, 0xCCAC);
    SSL_SESSION_free(out.clientSession);
}

TEST(EncryptedRelayContexts, PeersAreAdmittedOrRefusedByVersionSuiteIdentityAndKey)
{
    struct Case {
        const char* what;
        PeerSettings peer;
        bool ok;
        std::uint16_t cipher;
    };
    // Applies one change to a default PeerSettings and returns the result, so a row of the table
    // shows just what differs.
    auto with = [](auto change) {
        PeerSettings p;
        change(p);
        return p;
    };
    const Case cases[] = {
        {"both suites offered", with([](PeerSettings&) {}), true, 0xCCAC},
        {"only AES-128-GCM PSK", with([](PeerSettings& p) { p.cipherList = "PSK-AES128-GCM-SHA256"; }), true, 0x00A8},
        {"only ChaCha20 ECDHE-PSK", with([](PeerSettings& p) { p.cipherList = "ECDHE-PSK-CHACHA20-POLY1305"; }), true,
         0xCCAC},
        {"server order wins",
         with([](PeerSettings& p) { p.cipherList = "PSK-AES128-GCM-SHA256:ECDHE-PSK-CHACHA20-POLY1305"; }), true,
         0xCCAC},
        {"wrong key", with([](PeerSettings& p) { p.token = tokenB; }), false, 0},
        {"token with a trailing space", with([](PeerSettings& p) { p.token = tokenA + " "; }), false, 0},
        {"unknown identity", with([](PeerSettings& p) { p.identity = "someone-else-psk1"; }), false, 0},
        {"identity with a suffix", with([](PeerSettings& p) { p.identity += "x"; }), false, 0},
        {"another PSK suite", with([](PeerSettings& p) { p.cipherList = "PSK-AES256-GCM-SHA384"; }), false, 0},
        {"certificate suites only", with([](PeerSettings& p) {
             p.cipherList = "ECDHE-RSA-AES128-GCM-SHA256";
             p.usePsk = false;
         }),
         false, 0},
        {"TLS 1.3 only", with([](PeerSettings& p) { p.minVersion = p.maxVersion = TLS1_3_VERSION; }), false, 0},
        {"TLS 1.1 only", with([](PeerSettings& p) { p.minVersion = p.maxVersion = TLS1_1_VERSION; }), false, 0},
    };
    auto server = serverFor(tokenA);
    for (const auto& c : cases) {
        auto ctx = peerContext(c.peer);
        auto out = handshake(server.get(), ctx.get(), &c.peer);
        EXPECT_EQ(out.ok, c.ok) << c.what;
        EXPECT_EQ(out.cipher, c.cipher) << c.what;
        // Null after a refused handshake, which SSL_SESSION_free accepts.
        SSL_SESSION_free(out.clientSession);
    }
}

// The opposite direction to the wrong key case above: here our own client context meets a server
// with a different key.
TEST(EncryptedRelayContexts, ClientRefusesAServerOfAnotherToken)
{
    auto server = serverFor(tokenB);
    auto client = EncryptedRelayContexts::client(tokenA);
    EXPECT_FALSE(handshake(server.get(), client.get()).ok);
}

TEST(EncryptedRelayContexts, KeySwapTakesEffectWithoutANewContext)
{
    // The test keeps its own share of the key so that it can change the token behind a server
    // context that already exists.
    auto key = std::make_shared<EncryptedRelayKey>(tokenA);
    auto server = EncryptedRelayContexts::server(key);
    auto oldClient = EncryptedRelayContexts::client(tokenA);
    auto newClient = EncryptedRelayContexts::client(tokenB);
    // Shows that the old token worked before the swap, so the refusal that follows is due to
    // setToken().
    EXPECT_TRUE(handshake(server.get(), oldClient.get()).ok);
    key->setToken(tokenB);
    EXPECT_FALSE(handshake(server.get(), oldClient.get()).ok);
    EXPECT_TRUE(handshake(server.get(), newClient.get()).ok);
}

TEST(EncryptedRelayContexts, NoTicketsAndNoResumption)
{
    auto server = serverFor(tokenA);
    PeerSettings peer; // a peer that would happily resume
    auto ctx = peerContext(peer);
    auto first = handshake(server.get(), ctx.get(), &peer);
    ASSERT_TRUE(first.ok);
    ASSERT_NE(first.clientSession, nullptr);
    EXPECT_EQ(SSL_SESSION_has_ticket(first.clientSession), 0);
    // Offers the first session again. The server must still complete the handshake, but as a full
    // one: ok is true and reused is false.
    auto second = handshake(server.get(), ctx.get(), &peer, first.clientSession);
    EXPECT_TRUE(second.ok);
    EXPECT_FALSE(second.reused);
    SSL_SESSION_free(first.clientSession);
    SSL_SESSION_free(second.clientSession);
}

TEST(EncryptedRelayContexts, ServerRefusesRenegotiation)
{
    auto server = serverFor(tokenA);
    PeerSettings peer;
    auto ctx = peerContext(peer);
    // Set by hand because this test doesn't go through handshake(), and the callback would
    // otherwise read a null pointer.
    currentPeer = &peer;
    auto [s, c] = connectedPair(server.get(), ctx.get());
    for (int i = 0; i < 50 && !(SSL_is_init_finished(c.get()) && SSL_is_init_finished(s.get())); ++i) {
        SSL_do_handshake(c.get());
        SSL_do_handshake(s.get());
    }
    ASSERT_TRUE(SSL_is_init_finished(c.get()));
    // This only schedules the renegotiation; the new hello goes out with the next SSL_do_handshake
    // on the client.
    ASSERT_EQ(SSL_renegotiate(c.get()), 1);
    char buf[16];
    bool renegotiated = false;
    for (int i = 0; i < 50; ++i) {
        SSL_do_handshake(c.get());
        // The server meets the client's hello while reading, and the client then reads the
        // server's answer in the same way. No application data is sent.
        SSL_read(s.get(), buf, sizeof(buf));
        SSL_read(c.get(), buf, sizeof(buf));
        // No longer pending means the attempt is over, which counts as a renegotiation only if the
        // connection isn't shutting down and no error was queued. If it stays pending for all 50
        // rounds, the flag remains false, which is a refusal as well.
        if (SSL_renegotiate_pending(c.get()) == 0) {
            renegotiated = SSL_get_shutdown(c.get()) == 0 && ERR_peek_error() == 0;
            break;
        }
    }
    ERR_clear_error();
    currentPeer = nullptr;
    EXPECT_FALSE(renegotiated);
}

// openssl s_client, the standard tool, completes a handshake against a listener built from the
// server context on a free loopback port.
TEST(EncryptedRelayContexts, OpenSslCommandLineClientConnects)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Listening starts before the tool is launched, so a connection that arrives before accept4()
    // waits in the backlog.
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    // The address was bound with port 0, so the kernel chose a free port, and it has to be read
    // back for the command line.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    auto server = serverFor(tokenA);
    int accepted = -1;
    std::uint16_t serverCipher = 0;
    std::thread acceptor([&] {
        // Ten seconds for the accept and for each read, so that join() below returns even if the
        // tool is absent or goes silent.
        timeval timeout{10, 0};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        SslPtr ssl(SSL_new(server.get()));
        SSL_set_fd(ssl.get(), fd);
        accepted = SSL_accept(ssl.get());
        if (accepted == 1) {
            serverCipher = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl.get()));
            char buf[64];
            SSL_read(ssl.get(), buf, sizeof(buf)); // until the client leaves
        }
        ERR_clear_error();
        close(fd);
    });

    const std::string hex = test::hex(EncryptedRelay::psk(tokenA));
    // The tool takes the key in hex. Its input is /dev/null, so it leaves soon after the
    // handshake, and 2>&1 brings its messages from both streams into output. timeout ends it after
    // 20 seconds if it hangs.
    std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1_2 -psk " +
                          hex + " -psk_identity " + std::string(EncryptedRelay::pskIdentity) +
                          " -brief </dev/null 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof(buf), pipe)) {
            output += buf;
        }
        pclose(pipe);
    }
    // accepted and serverCipher are plain variables written by the thread, so they may be read
    // only after the join.
    acceptor.join();
    close(listener);
    EXPECT_EQ(accepted, 1) << output;
    EXPECT_EQ(serverCipher, 0xCCAC);
    EXPECT_NE(output.find("CONNECTION ESTABLISHED"), std::string::npos) << output;
    EXPECT_NE(output.find("ECDHE-PSK-CHACHA20-POLY1305"), std::string::npos) << output;
}

} // namespace
