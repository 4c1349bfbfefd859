/*
 * Checks how the vault gets a Mac's pairing token and id, and what it reports about them. On
 * loading it reads both items, keeps the well-formed ones, makes new values for the rest and saves
 * them, unless a read failed; rotate replaces the token alone. created() tells whether the token
 * is new and persisted() whether the saves went through, so nearly every test looks at both along
 * with the store's contents. The backends defined here count calls, fail at chosen accounts or
 * stop answering, which exposes the calls the vault makes as well as its results.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/SeededRandom.hpp"
#include "tazu/kit/pairing/InMemorySecretBackend.hpp"
#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/pairing/PairingTokenVault.hpp"

using namespace tazu;

namespace {

// Each vault draws from a sequence of its own, the same on every run.
RandomSource freshRandom()
{
    // If two vaults drew the same sequence, a second launch could make the first one's token
    // afresh and look as if it had loaded it.
    static std::uint64_t seed = 0;
    return test::seededRandom(++seed);
}

constexpr const char* tokenAccount = PairingTokenVault::tokenAccount;
constexpr const char* macAccount = PairingTokenVault::macIdAccount;

// Counts the backend calls the vault makes, on top of the in-memory store.
class CountingBackend final : public SecretBackend {
public:
    // Public so that a test can put items in place or look at them without adding to the counts
    // below.
    InMemorySecretBackend store;
    int reads = 0, saves = 0, removes = 0;
    // Saves under this account fail (others go through).
    std::string failSavesOf;
    // Reads of this account fail as an unreadable store does.
    std::string failReadsOf;

    SecretRead read(const std::string& account) override
    {
        // Counted before the failure check, so calls that fail show up as well.
        ++reads;
        if (account == failReadsOf) {
            return {SecretRead::Outcome::failed, {}};
        }
        return store.read(account);
    }
    bool save(std::string_view bytes, const std::string& account) override
    {
        ++saves;
        // The test on the account comes first, so a refused save doesn't reach the store and the
        // old item remains.
        return account != failSavesOf && store.save(bytes, account);
    }
    void remove(const std::string& account) override
    {
        ++removes;
        store.remove(account);
    }
};

TEST(InMemorySecretBackend, StoresListsAndFails)
{
    InMemorySecretBackend backend;
    EXPECT_TRUE(backend.save("2", "b"));
    EXPECT_TRUE(backend.save("1", "a"));
    EXPECT_EQ(backend.accounts(), (std::vector<std::string>{"a", "b"}));
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "x". The save also shows that an existing item is replaced.
    EXPECT_TRUE(backend.save(std::string("x\0y", 3), "a"));
    EXPECT_EQ(backend.load("a"), std::string("x\0y", 3));
    backend.remove("absent");
    EXPECT_EQ(backend.accounts().size(), 2u);
    backend.remove("a");
    EXPECT_EQ(backend.load("a"), std::nullopt);
    // load() gives nullopt both for a missing item and for a failed read. read() tells them apart,
    // and the vault depends on that to know whether it may write.
    EXPECT_EQ(backend.read("a").outcome, SecretRead::Outcome::missing);

    backend.setFailSaves(true);
    EXPECT_FALSE(backend.save("3", "c"));
    EXPECT_FALSE(backend.save("3", "b"));
    // A refused overwrite leaves the earlier value, not an empty item.
    EXPECT_EQ(backend.load("b"), "2");
    backend.setFailSaves(false);

    backend.setFailReads(true);
    EXPECT_EQ(backend.read("b").outcome, SecretRead::Outcome::failed);
    EXPECT_EQ(backend.load("b"), std::nullopt);
}

TEST(PairingTokenVault, FirstLaunchMakesAndSavesBothThenLoadsThem)
{
    auto backend = std::make_shared<CountingBackend>();
    PairingTokenVault first(backend, freshRandom());
    EXPECT_EQ(first.token().size(), 22u);
    EXPECT_EQ(first.macId().size(), 16u);
    EXPECT_TRUE(PairingToken::isWellFormed(first.token()));
    EXPECT_TRUE(first.created());
    EXPECT_TRUE(first.persisted());
    // One read for each item, and one save for each since neither was there.
    EXPECT_EQ(backend->reads, 2);
    EXPECT_EQ(backend->saves, 2);
    EXPECT_EQ(backend->store.load(tokenAccount), first.token());
    EXPECT_EQ(backend->store.load(macAccount), first.macId());

    // Stands for the next launch: same store, but a random source of its own, so equal values must
    // have come from the store. The counts run on, which makes four reads in all while the saves
    // stay at two.
    PairingTokenVault second(backend, freshRandom());
    EXPECT_EQ(second.token(), first.token());
    EXPECT_EQ(second.macId(), first.macId());
    EXPECT_FALSE(second.created());
    EXPECT_TRUE(second.persisted());
    EXPECT_EQ(backend->reads, 4);
    EXPECT_EQ(backend->saves, 2);
    EXPECT_EQ(backend->removes, 0);
}

TEST(PairingTokenVault, StoredTokensKeptOrReplaced)
{
    struct Case {
        std::string stored;
        bool kept;
    };
    const Case cases[] = {
        {std::string(21, 'a'), false},           {"abcdefghijklmnopqrstu+", false},
        {"abcdefghijklmnopqrstu/", false},       {"abcdefghijklmnopqrstu=", false},
        {"abcdefghijklmnopqrstu ", false},       {"abcdefghijklmnopqrst\xC3\xA9", false},
        {"abcdefghijklmnopqrst\xFF\xFE", false}, {std::string(22, 'a'), true},
        {std::string(128, 'b'), true},           {std::string(129, 'b'), false},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<InMemorySecretBackend>();
        backend->save(c.stored, tokenAccount);
        // A valid id is in place, so the token alone decides what happens in each row.
        backend->save("goodmacid", macAccount);
        PairingTokenVault vault(backend, freshRandom());
        // A stored token is kept unchanged, even at 128 characters, or replaced by a new one of
        // 22. There is no trimming: a trailing space makes it unusable.
        EXPECT_EQ(vault.token() == c.stored, c.kept) << c.stored;
        EXPECT_EQ(vault.created(), !c.kept) << c.stored;
        EXPECT_TRUE(PairingToken::isWellFormed(vault.token()));
        EXPECT_EQ(vault.token().size(), c.kept ? c.stored.size() : 22u);
        // The replacement overwrites the bad item, so the next launch finds a usable token.
        EXPECT_EQ(backend->load(tokenAccount), vault.token()) << c.stored;
        EXPECT_EQ(vault.macId(), "goodmacid");
        EXPECT_TRUE(vault.persisted());
    }
}

TEST(PairingTokenVault, StoredMacIdsKeptOrReplacedIndependentlyOfTheToken)
{
    struct Case {
        std::string stored;
        bool kept;
    };
    // The id with dots has a length within the limits, so its characters are what rule it out.
    const Case cases[] = {{std::string(7, 'm'), false},
                          {std::string(8, 'm'), true},
                          {std::string(64, 'm'), true},
                          {std::string(65, 'm'), false},
                          {"macid.with.dots", false}};
    const std::string goodToken(22, 't');
    for (const auto& c : cases) {
        auto backend = std::make_shared<CountingBackend>();
        // Set through the inner store, so that the count of saves at the end covers the vault's
        // own calls.
        backend->store.save(goodToken, tokenAccount);
        backend->store.save(c.stored, macAccount);
        PairingTokenVault vault(backend, freshRandom());
        EXPECT_EQ(vault.macId() == c.stored, c.kept) << c.stored;
        EXPECT_EQ(vault.macId().size(), c.kept ? c.stored.size() : 16u);
        EXPECT_EQ(backend->store.load(macAccount), vault.macId());
        EXPECT_EQ(vault.token(), goodToken);
        // created() speaks of the token alone; a new Mac id doesn't set it.
        EXPECT_FALSE(vault.created());
        EXPECT_TRUE(vault.persisted());
        // Just the replaced id is written. Saving the good token again would make it two.
        EXPECT_EQ(backend->saves, c.kept ? 0 : 1);
    }
}

TEST(PairingTokenVault, RefusedSavesLeaveValuesForThisLaunchOnly)
{
    auto backend = std::make_shared<InMemorySecretBackend>();
    // Has to come before the vault is made, because its constructor already loads and saves.
    backend->setFailSaves(true);
    PairingTokenVault vault(backend, freshRandom());
    EXPECT_TRUE(PairingToken::isWellFormed(vault.token()));
    EXPECT_TRUE(PairingToken::isWellFormedMacId(vault.macId()));
    // A token counts as created even if it could not be stored. Together with persisted() being
    // false, this means that the next launch will have a different one.
    EXPECT_TRUE(vault.created());
    EXPECT_FALSE(vault.persisted());
    EXPECT_TRUE(backend->accounts().empty());
}

TEST(PairingTokenVault, GoodTokenWithUnsavableMacId)
{
    auto backend = std::make_shared<CountingBackend>();
    const std::string goodToken(22, 't');
    backend->store.save(goodToken, tokenAccount);
    backend->failSavesOf = macAccount;
    PairingTokenVault vault(backend, freshRandom());
    EXPECT_EQ(vault.token(), goodToken);
    EXPECT_FALSE(vault.created());
    // The token is in the store, but the id made for this launch is not, so the whole is not
    // persisted.
    EXPECT_FALSE(vault.persisted());
    // A later rotation stores the token; its save alone decides persisted, the id is not saved again.
    const int savesBefore = backend->saves;
    vault.rotate();
    EXPECT_EQ(backend->store.load(tokenAccount), vault.token());
    EXPECT_TRUE(vault.persisted());
    EXPECT_EQ(backend->saves, savesBefore + 1);
    // The id still lives in memory alone, even though persisted() is now true.
    EXPECT_EQ(backend->store.load(macAccount), std::nullopt);
}

TEST(PairingTokenVault, UnreadableStoreIsNeverOverwritten)
{
    struct Case {
        const char* what;
        std::string failingAccount;
        bool tokenKept, macIdKept;
    };
    // A failed read is not the same as a missing item: a good value may still be there. The vault
    // therefore works with a temporary value for the item it could not read and keeps the one it
    // could.
    const Case cases[] = {
        {"token unreadable", tokenAccount, false, true},
        {"mac id unreadable", macAccount, true, false},
    };
    const std::string storedToken(22, 's'), storedMac(16, 'm');
    for (const auto& c : cases) {
        auto backend = std::make_shared<CountingBackend>();
        backend->store.save(storedToken, tokenAccount);
        backend->store.save(storedMac, macAccount);
        backend->failReadsOf = c.failingAccount;
        PairingTokenVault vault(backend, freshRandom());
        EXPECT_EQ(vault.token() == storedToken, c.tokenKept) << c.what;
        EXPECT_EQ(vault.macId() == storedMac, c.macIdKept) << c.what;
        EXPECT_TRUE(PairingToken::isWellFormed(vault.token())) << c.what;
        EXPECT_TRUE(PairingToken::isWellFormedMacId(vault.macId())) << c.what;
        EXPECT_EQ(vault.created(), !c.tokenKept) << c.what;
        EXPECT_FALSE(vault.persisted()) << c.what;
        // Saving the temporary value could destroy a pairing that becomes readable again at the
        // next launch, so not a single save is attempted.
        EXPECT_EQ(backend->saves, 0) << c.what;
        EXPECT_EQ(backend->store.load(tokenAccount), storedToken) << c.what;
        EXPECT_EQ(backend->store.load(macAccount), storedMac) << c.what;
    }
}

TEST(PairingTokenVault, WhollyUnreadableStoreSavesNothing)
{
    auto backend = std::make_shared<InMemorySecretBackend>();
    backend->save(std::string(22, 's'), tokenAccount);
    backend->setFailReads(true);
    PairingTokenVault vault(backend, freshRandom());
    EXPECT_TRUE(vault.created());
    EXPECT_FALSE(vault.persisted());
    // The id was missing from the start and is not added either, since its read failed like the
    // token's.
    EXPECT_EQ(backend->accounts(), (std::vector<std::string>{tokenAccount}));
}

TEST(PairingTokenVault, RotationAlwaysChangesTheTokenAndReportsTheSave)
{
    auto backend = std::make_shared<InMemorySecretBackend>();
    PairingTokenVault vault(backend, freshRandom());
    // Kept for comparison at the end: rotating changes the token and must leave the Mac's identity
    // alone.
    const std::string macId = vault.macId();
    std::string previous = vault.token();
    for (int i = 0; i < 20; ++i) {
        // The returned token, the one held and the one stored must agree after each turn.
        std::string next = vault.rotate();
        EXPECT_NE(next, previous);
        EXPECT_EQ(vault.token(), next);
        EXPECT_TRUE(PairingToken::isWellFormed(next));
        EXPECT_EQ(backend->load(tokenAccount), next);
        EXPECT_TRUE(vault.persisted());
        previous = next;
    }
    backend->setFailSaves(true);
    std::string refused = vault.rotate();
    // A refused save doesn't cancel the rotation. The new token holds for this launch while the
    // store keeps the previous one, and persisted() reports the difference.
    EXPECT_NE(refused, previous);
    EXPECT_EQ(vault.token(), refused);
    EXPECT_FALSE(vault.persisted());
    EXPECT_EQ(backend->load(tokenAccount), previous);
    EXPECT_EQ(vault.macId(), macId);
    // Still true from the first launch; neither a successful rotation nor a refused one clears it.
    EXPECT_TRUE(vault.created());

    backend->setFailSaves(false);
    // persisted() follows the latest save, so one that succeeds brings it back to true.
    vault.rotate();
    EXPECT_TRUE(vault.persisted());
}

// A store that stops answering at one call, as a keyring behind an unseen unlock prompt does.
class TimingOutBackend final : public SecretBackend {
public:
    InMemorySecretBackend store;
    std::vector<std::string> calls; // "read <account>" or "save <account>", in order
    std::string timesOutAt;         // the call that times out, in the form above

    SecretRead read(const std::string& account) override
    {
        if (called("read " + account)) {
            return {SecretRead::Outcome::failed, {}};
        }
        return store.read(account);
    }
    bool save(std::string_view bytes, const std::string& account) override
    {
        // called() runs first, so the attempt is recorded even when it times out, and in that case
        // nothing is stored.
        return !called("save " + account) && store.save(bytes, account);
    }
    void remove(const std::string& account) override { store.remove(account); }
    // Stays true after the first timeout. This is how the vault learns that the store should be
    // left alone.
    bool hasTimedOut() const override { return timedOut_; }

private:
    bool timedOut_ = false;

    // Records the call; true when it is the one that times out.
    bool called(const std::string& call)
    {
        calls.push_back(call);
        timedOut_ = timedOut_ || call == timesOutAt;
        // True for the one call alone. Later calls would be answered normally, so if the list of
        // calls stays short, that is the vault holding back and not the backend refusing.
        return call == timesOutAt;
    }
};

TEST(PairingTokenVault, AfterOneTimedOutCallTheStoreIsNotAskedAgain)
{
    const std::string readToken = std::string("read ") + tokenAccount, readMac = std::string("read ") + macAccount;
    const std::string saveToken = std::string("save ") + tokenAccount, saveMac = std::string("save ") + macAccount;
    struct Case {
        std::string timesOutAt;
        bool stored; // a token and id are in the store before the launch
        std::vector<std::string> calls;
        bool tokenKept;
    };
    // The rows follow the order of work: read the token, read the id, save the id, save the token.
    // A timeout cuts the list off at that call. In the second row the token had already been read
    // and is kept; in the last two the store was empty, so both values are new.
    const Case cases[] = {
        {readToken, true, {readToken}, false},
        {readMac, true, {readToken, readMac}, true},
        {saveMac, false, {readToken, readMac, saveMac}, false},
        {saveToken, false, {readToken, readMac, saveMac, saveToken}, false},
    };
    const std::string storedToken(22, 's'), storedMac(16, 'm');
    for (const auto& c : cases) {
        // Adds the row's call to every failure message below.
        SCOPED_TRACE(c.timesOutAt);
        auto backend = std::make_shared<TimingOutBackend>();
        if (c.stored) {
            backend->store.save(storedToken, tokenAccount);
            backend->store.save(storedMac, macAccount);
        }
        backend->timesOutAt = c.timesOutAt;
        PairingTokenVault vault(backend, freshRandom());
        EXPECT_EQ(backend->calls, c.calls);
        EXPECT_TRUE(vault.storeTimedOut());
        EXPECT_FALSE(vault.persisted());
        EXPECT_EQ(vault.token() == storedToken, c.tokenKept);
        EXPECT_TRUE(PairingToken::isWellFormed(vault.token()));
        EXPECT_TRUE(PairingToken::isWellFormedMacId(vault.macId()));
        if (c.stored) {
            // The timeout must leave existing items as they were, just as an ordinary failed read
            // does.
            EXPECT_EQ(backend->store.load(tokenAccount), storedToken);
            EXPECT_EQ(backend->store.load(macAccount), storedMac);
        }

        // Reset Pairing in the same launch changes the token in memory only.
        const std::string before = vault.token();
        // The list of calls is the same as before the rotation, so no save was tried. Each further
        // attempt could hold up the user for another full timeout.
        EXPECT_NE(vault.rotate(), before);
        EXPECT_EQ(backend->calls, c.calls);
        EXPECT_FALSE(vault.persisted());
    }

    // The counterpart: no call is set to time out, so the vault reports none and saves as usual.
    auto answering = std::make_shared<TimingOutBackend>();
    PairingTokenVault vault(answering, freshRandom());
    EXPECT_FALSE(vault.storeTimedOut());
    EXPECT_TRUE(vault.persisted());
}

// A vault loaded later asks the store nothing until load(); what waits for it (an accessor on another
// thread, a registered callback) goes on only once the token is there, and the callbacks run once.
TEST(PairingTokenVault, LoadedLaterAsksTheStoreOnlyWhenLoadedAndReleasesItsWaiters)
{
    auto backend = std::make_shared<CountingBackend>();
    backend->store.save(std::string(22, 't'), tokenAccount);
    backend->store.save(std::string(12, 'm'), macAccount);
    PairingTokenVault vault(backend, freshRandom(), PairingTokenVault::Loading::later);
    EXPECT_FALSE(vault.loaded());
    EXPECT_EQ(backend->reads, 0);

    std::vector<std::string> seen;
    // The callback asks the vault for its token, so callbacks must run after the values are set
    // and without a lock that token() needs; otherwise load() would wait for itself.
    vault.whenLoaded([&] { seen.push_back("registered before: " + vault.token()); });
    std::string readOnAnotherThread;
    // This thread may get to token() before or after load() starts. Both orders must give the
    // stored token, so the test needs no sleep.
    std::thread reader([&] { readOnAnotherThread = vault.token(); });

    vault.load();
    // The string belongs to the other thread until the join; reading it earlier would be a data
    // race.
    reader.join();
    EXPECT_TRUE(vault.loaded());
    EXPECT_EQ(readOnAnotherThread, std::string(22, 't'));
    // With the values already there, the callback runs during this call, as nothing later would
    // release it.
    vault.whenLoaded([&] { seen.push_back("registered after"); });
    vault.load(); // a second load reads nothing and runs nothing again
    EXPECT_EQ(seen, (std::vector<std::string>{"registered before: " + std::string(22, 't'), "registered after"}));
    // Both reads belong to the first load; the accessors, the callbacks and the second load add
    // none.
    EXPECT_EQ(backend->reads, 2);
    EXPECT_EQ(vault.macId(), std::string(12, 'm'));
}

TEST(PairingTokenVault, ConcurrentRotationsAndReadsSeeWholeTokens)
{
    auto backend = std::make_shared<InMemorySecretBackend>();
    PairingTokenVault vault(backend, freshRandom());
    std::vector<std::thread> threads;
    // Atomic because all four threads may add to it; the assertion waits until they have finished.
    std::atomic<int> malformed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                vault.rotate();
                // Another thread may have rotated in between, so the token needn't be the one this
                // thread made. Only its form can be checked, which is what a half-written token
                // would break.
                if (!PairingToken::isWellFormed(vault.token())) {
                    ++malformed;
                }
            }
        });
    }
    for (auto& t : threads) {
        // The threads use the vault and the counter by reference, so they must end before either
        // is checked or destroyed.
        t.join();
    }
    EXPECT_EQ(malformed.load(), 0);
    // After 800 rotations the store and the vault must hold the same token. If changing the token
    // and saving it were not one step, an older save could land last and the next launch would
    // load a token already replaced.
    EXPECT_EQ(backend->load(tokenAccount), vault.token());
}

} // namespace
