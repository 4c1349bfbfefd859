// The Secret Service backend against a real GNOME Keyring, started headless in a private D-Bus
// session with a private home, and against no Secret Service at all. Each case runs in a child
// process (this test binary again) so that the session bus it sees is the one made for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/random/RandomBytes.hpp"
#include "platform/secrets/KeychainSecretBackend.hpp"
#include "support/Files.hpp"
#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/pairing/PairingTokenVault.hpp"

using namespace tazu;
namespace fs = std::filesystem;

namespace {

const char* childMode()
{
    return std::getenv("TAZU_KEYCHAIN_CHILD");
}

std::string selfPath()
{
    return fs::read_symlink("/proc/self/exe").string();
}

bool onPath(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A fresh folder with the home, data and runtime folders a child case is given.
struct TempDir {
    test::TempDir folder;
    fs::path path = folder.path();
    explicit TempDir(const std::string& tag) : folder(tag)
    {
        fs::create_directories(path / "home");
        fs::create_directories(path / "data");
        fs::create_directories(path / "run");
        fs::permissions(path / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
};

// Runs the command and returns its exit status (-1 when it did not exit normally).
int run(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string environmentFor(const TempDir& dir, const std::string& mode)
{
    return "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + shellQuoted((dir.path / "home").string()) +
           " XDG_DATA_HOME=" + shellQuoted((dir.path / "data").string()) +
           " XDG_RUNTIME_DIR=" + shellQuoted((dir.path / "run").string()) + " TAZU_KEYCHAIN_CHILD=" + mode;
}

// Runs the command, which starts one child case, and expects it to exit 0 with its case passed.
void expectChildPasses(const TempDir& dir, const std::string& command)
{
    int status = run(command + " >" + shellQuoted((dir.path / "out.txt").string()) + " 2>&1");
    std::ifstream out(dir.path / "out.txt");
    std::stringstream text;
    text << out.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
}

// True when some file below the folder holds the bytes.
bool anyFileHolds(const fs::path& root, const std::string& bytes)
{
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(bytes) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(KeychainSecretBackend, RoundTripThroughGnomeKeyring)
{
    if (childMode() != nullptr) {
        GTEST_SKIP() << "parent-only";
    }
    if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon")) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
    }
    TempDir dir("keyring");
    // The keyring is unlocked with a non-empty password read from stdin; it ends with the session.
    std::string script = "printf tazu-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                         "&& exec " +
                         shellQuoted(selfPath()) + " --gtest_filter=KeychainChild.RoundTrip";
    expectChildPasses(dir, environmentFor(dir, "roundtrip") + " timeout 120 dbus-run-session -- sh -c " +
                               shellQuoted(script));
}

TEST(KeychainSecretBackend, WithoutSecretServiceTheTokenLastsThisLaunch)
{
    if (childMode() != nullptr) {
        GTEST_SKIP() << "parent-only";
    }
    TempDir dir("nokeyring");
    expectChildPasses(dir, environmentFor(dir, "none") + " DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                               shellQuoted((dir.path / "run" / "no-bus").string()) + " timeout 60 " +
                               shellQuoted(selfPath()) + " --gtest_filter=KeychainChild.NoService");
    // Nothing was written anywhere in the private home in place of the store.
    EXPECT_TRUE(fs::is_empty(dir.path / "home"));
    EXPECT_TRUE(fs::is_empty(dir.path / "data"));
}

// A Secret Service that answers nothing, one whose unlock prompt nobody sees (its dismissal confirmed),
// and one stuck in that prompt for good.
TEST(KeychainSecretBackend, AStuckSecretServiceTimesOutInsteadOfHanging)
{
    if (childMode() != nullptr) {
        GTEST_SKIP() << "parent-only";
    }
    if (!onPath("dbus-run-session")) {
        GTEST_SKIP() << "dbus-run-session missing";
    }
    for (std::string mode : {"silent", "hidden-prompt", "stuck-prompt"}) {
        SCOPED_TRACE(mode);
        TempDir dir("stuckkeyring-" + mode);
        expectChildPasses(dir, environmentFor(dir, mode) + " timeout 120 dbus-run-session -- " +
                                   shellQuoted(TAZU_STUCK_SECRET_SERVICE) + " " + mode + " " + shellQuoted(selfPath()) +
                                   " --gtest_filter=KeychainChild.StuckService");
    }
}

// A launch on a keyring that never answers waits for one call, not for each of the vault's calls.
TEST(KeychainSecretBackend, AVaultOnAStuckSecretServiceWaitsOneLimit)
{
    if (childMode() != nullptr) {
        GTEST_SKIP() << "parent-only";
    }
    if (!onPath("dbus-run-session")) {
        GTEST_SKIP() << "dbus-run-session missing";
    }
    for (std::string mode : {"silent", "stuck-prompt"}) {
        SCOPED_TRACE(mode);
        TempDir dir("stuckvault-" + mode);
        expectChildPasses(dir, environmentFor(dir, mode) + " timeout 120 dbus-run-session -- " +
                                   shellQuoted(TAZU_STUCK_SECRET_SERVICE) + " " + mode + " " + shellQuoted(selfPath()) +
                                   " --gtest_filter=KeychainChild.VaultOnStuckService");
    }
}

// A keyring whose unlock prompt the user dismisses, and one that holds no item at all. The service logs
// every method it is asked for, so the child can tell whether anything was written.
TEST(KeychainSecretBackend, ADismissedUnlockIsRefusedNotMissing)
{
    if (childMode() != nullptr) {
        GTEST_SKIP() << "parent-only";
    }
    if (!onPath("dbus-run-session")) {
        GTEST_SKIP() << "dbus-run-session missing";
    }
    for (std::string mode : {"dismissed-prompt", "no-item"}) {
        SCOPED_TRACE(mode);
        TempDir dir("lockedkeyring-" + mode);
        expectChildPasses(dir, environmentFor(dir, mode) +
                                   " TAZU_SECRET_SERVICE_LOG=" + shellQuoted((dir.path / "calls.log").string()) +
                                   " timeout 120 dbus-run-session -- " + shellQuoted(TAZU_STUCK_SECRET_SERVICE) + " " +
                                   mode + " " + shellQuoted(selfPath()) +
                                   " --gtest_filter=KeychainChild.LockedOrEmpty");
    }
}

TEST(KeychainChild, RoundTrip)
{
    if (childMode() == nullptr || std::string(childMode()) != "roundtrip") {
        GTEST_SKIP() << "runs only inside its private keyring session";
    }
    const std::string service = "tazu-test-" + std::to_string(getpid());
    auto backend = std::make_shared<KeychainSecretBackend>(service);

    auto missing = backend->read("absent");
    EXPECT_EQ(missing.outcome, SecretRead::Outcome::missing);
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::itemNotFound);

    PairingTokenVault first(backend, fillRandom);
    EXPECT_TRUE(first.created());
    EXPECT_TRUE(first.persisted()) << KeychainSecretBackend::describe(backend->lastStatus());
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::success);

    PairingTokenVault second(backend, fillRandom);
    EXPECT_FALSE(second.created());
    EXPECT_TRUE(second.persisted());
    EXPECT_EQ(second.token(), first.token());
    EXPECT_EQ(second.macId(), first.macId());

    // Another service name sees none of these items.
    KeychainSecretBackend other(service + "-other");
    EXPECT_EQ(other.load(PairingTokenVault::tokenAccount), std::nullopt);

    std::string rotated = second.rotate();
    EXPECT_TRUE(second.persisted());
    EXPECT_EQ(backend->load(PairingTokenVault::tokenAccount), rotated);
    PairingTokenVault third(backend, fillRandom);
    EXPECT_EQ(third.token(), rotated);

    // Bytes come back exactly, NUL included; a save replaces; remove leaves nothing.
    const std::string binary("a\0b\xff", 4);
    EXPECT_TRUE(backend->save(binary, "binary"));
    EXPECT_EQ(backend->load("binary"), binary);
    EXPECT_TRUE(backend->save("second", "binary"));
    EXPECT_EQ(backend->load("binary"), "second");
    backend->remove("binary");
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::success);
    EXPECT_EQ(backend->read("binary").outcome, SecretRead::Outcome::missing);

    // The keyring keeps the token encrypted: no file in the home or data folders holds it in the clear.
    const char* home = std::getenv("HOME");
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(home, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(anyFileHolds(home, rotated));
    EXPECT_FALSE(anyFileHolds(data, rotated));
    EXPECT_FALSE(anyFileHolds(data, third.macId()));
}

TEST(KeychainChild, NoService)
{
    if (childMode() == nullptr || std::string(childMode()) != "none") {
        GTEST_SKIP() << "runs only without a session bus";
    }
    auto backend = std::make_shared<KeychainSecretBackend>("tazu-test-" + std::to_string(getpid()));
    EXPECT_EQ(backend->read("relay-pairing-token").outcome, SecretRead::Outcome::failed);
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::serviceUnavailable);

    PairingTokenVault vault(backend, fillRandom);
    EXPECT_TRUE(PairingToken::isWellFormed(vault.token()));
    EXPECT_TRUE(PairingToken::isWellFormedMacId(vault.macId()));
    EXPECT_TRUE(vault.created());
    EXPECT_FALSE(vault.persisted());
    EXPECT_NE(backend->lastStatus(), KeychainSecretBackend::success);

    std::string before = vault.token();
    EXPECT_NE(vault.rotate(), before);
    EXPECT_FALSE(vault.persisted());
    EXPECT_FALSE(backend->save("x", "account"));
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::serviceUnavailable);
}

TEST(KeychainChild, StuckService)
{
    const std::string mode = childMode() != nullptr ? childMode() : "";
    if (mode != "silent" && mode != "hidden-prompt" && mode != "stuck-prompt") {
        GTEST_SKIP() << "runs only on a bus whose Secret Service is stuck";
    }
    using Clock = std::chrono::steady_clock;
    // Every call gives up after the limit; the bound only proves that none of them hung.
    constexpr auto limit = std::chrono::seconds(1);
    constexpr auto bound = std::chrono::seconds(20);
    auto backend = std::make_shared<KeychainSecretBackend>("tazu-test-" + std::to_string(getpid()), limit);

    struct Case {
        const char* name;
        std::function<void(KeychainSecretBackend&)> call;
    };
    std::vector<Case> cases = {
        // Not "missing": a missing token would be made anew and overwrite the stored one.
        {"read",
         [](KeychainSecretBackend& b) {
             EXPECT_EQ(b.read("relay-pairing-token").outcome, SecretRead::Outcome::failed);
         }},
        {"save", [](KeychainSecretBackend& b) { EXPECT_FALSE(b.save("token", "relay-pairing-token")); }},
        {"remove", [](KeychainSecretBackend& b) { b.remove("relay-pairing-token"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        c.call(*backend);
        EXPECT_LT(Clock::now() - start, bound);
        EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::timedOut);
    }
    EXPECT_EQ(KeychainSecretBackend::describe(KeychainSecretBackend::timedOut),
              "the Secret Service did not answer in time");

    // The vault treats the silence like a read error: fresh values for this launch, nothing overwritten.
    auto start = Clock::now();
    PairingTokenVault vault(backend, fillRandom);
    EXPECT_LT(Clock::now() - start, bound);
    EXPECT_TRUE(PairingToken::isWellFormed(vault.token()));
    EXPECT_TRUE(PairingToken::isWellFormedMacId(vault.macId()));
    EXPECT_TRUE(vault.created());
    EXPECT_FALSE(vault.persisted());
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::timedOut);
}

} // namespace

namespace {

TEST(KeychainChild, VaultOnStuckService)
{
    const std::string mode = childMode() != nullptr ? childMode() : "";
    if (mode != "silent" && mode != "stuck-prompt") {
        GTEST_SKIP() << "runs only on a bus whose Secret Service is stuck";
    }
    using Clock = std::chrono::steady_clock;
    // One call takes the limit plus at most a second to wind down; a second call would take the limit
    // again, so a load that ends before two limits made one call.
    constexpr auto limit = std::chrono::seconds(3);
    auto backend = std::make_shared<KeychainSecretBackend>("tazu-test-" + std::to_string(getpid()), limit);
    auto start = Clock::now();
    PairingTokenVault vault(backend, fillRandom);
    EXPECT_LT(Clock::now() - start, 2 * limit);
    EXPECT_TRUE(vault.storeTimedOut());
    EXPECT_TRUE(backend->hasTimedOut());
    EXPECT_TRUE(vault.created());
    EXPECT_FALSE(vault.persisted());
    EXPECT_TRUE(PairingToken::isWellFormed(vault.token()));
    EXPECT_TRUE(PairingToken::isWellFormedMacId(vault.macId()));

    // Reset Pairing later in the launch does not wait on the store again.
    start = Clock::now();
    vault.rotate();
    EXPECT_LT(Clock::now() - start, limit);
    EXPECT_FALSE(vault.persisted());
}

// The methods the fake Secret Service was asked for so far, one a line.
std::string serviceCalls()
{
    const char* log = std::getenv("TAZU_SECRET_SERVICE_LOG");
    std::ifstream in(log != nullptr ? log : "");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(KeychainChild, LockedOrEmpty)
{
    const std::string mode = childMode() != nullptr ? childMode() : "";
    if (mode != "dismissed-prompt" && mode != "no-item") {
        GTEST_SKIP() << "runs only on a bus whose Secret Service is locked or empty";
    }
    // Prompts end at once here; the limit only keeps a regression from hanging the test.
    auto backend =
        std::make_shared<KeychainSecretBackend>("tazu-test-" + std::to_string(getpid()), std::chrono::seconds(20));
    if (mode == "no-item") {
        EXPECT_EQ(backend->read("relay-pairing-token").outcome, SecretRead::Outcome::missing);
        EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::itemNotFound);
        backend->remove("relay-pairing-token");
        EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::itemNotFound);
        return;
    }

    // The item exists but stays locked: that is a refusal, not a missing item that may be made anew.
    EXPECT_EQ(backend->read("relay-pairing-token").outcome, SecretRead::Outcome::failed);
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::refused);

    PairingTokenVault vault(backend, fillRandom);
    EXPECT_TRUE(PairingToken::isWellFormed(vault.token()));
    EXPECT_TRUE(PairingToken::isWellFormedMacId(vault.macId()));
    EXPECT_TRUE(vault.created());
    EXPECT_FALSE(vault.persisted());
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::refused);
    // The vault never tried to write over the stored item.
    EXPECT_EQ(serviceCalls().find("CreateItem"), std::string::npos) << serviceCalls();

    // Writes behind a dismissed prompt are refused too, never reported as done.
    EXPECT_FALSE(backend->save("token", "relay-pairing-token"));
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::refused);
    backend->remove("relay-pairing-token");
    EXPECT_EQ(backend->lastStatus(), KeychainSecretBackend::refused);
    EXPECT_EQ(serviceCalls().find("Delete"), std::string::npos) << serviceCalls();
}

} // namespace
