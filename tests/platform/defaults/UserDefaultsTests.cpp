/*
 * Checks the settings store from its value conversions up to its file handling. A read looks at
 * the command line arguments first and then at the stored values, while a write goes to memory and
 * to the JSON file. Tests often open a second UserDefaults on the same path, without arguments, to
 * see what really reached the disk. The file tests cover damaged content, blocked folders, links,
 * and readers and writers running at the same time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/UserDefaults.hpp"
#include "support/Files.hpp"

using namespace tazu;
using test::readFile;

namespace {

// Test name and process id together make the folder unique, so tests can run in parallel
// processes.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() /
              ("tazu-defaults-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        // Only the path is set; neither the file nor its folder exists yet, so a first write has
        // to create both.
        file = dir / "tazu" / "defaults.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void writeFile(const std::string& text) { test::writeFile(file, text); }

    std::filesystem::path dir;
    std::filesystem::path file;
};

// A string is true for yes or true in any of the listed letter cases, or when it begins with a
// nonzero number, as "12abc" and " 3" do. A lone "y" is not enough. The number 0.5 is true, so it
// must not be cut to an integer first. Arrays, objects and null are false.
TEST(UserDefaultsCoercion, Bool)
{
    const std::pair<Json, bool> cases[] = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-2, true},
        {0.5, true},
        {0.0, false},
        {"YES", true},
        {"yes", true},
        {"Yes", true},
        {"true", true},
        {"TRUE", true},
        {"1", true},
        {"12abc", true},
        {" 3", true},
        {"NO", false},
        {"false", false},
        {"0", false},
        {"abc", false},
        {"", false},
        {"y", false},
        {Json::array({1}), false},
        {Json::object(), false},
        {nullptr, false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(UserDefaults::boolFrom(value), expected) << JSON::write(value);
    }
}

// Fractions are cut towards zero (-3.7 gives -3), and values out of range stop at the 64-bit
// limits. Strings give their leading number after spaces, or 0 without one. The two exact limits
// are listed to show that they parse as themselves.
TEST(UserDefaultsCoercion, Integer)
{
    const std::pair<Json, std::int64_t> cases[] = {
        {5400, 5400},
        {-1, -1},
        {70000, 70000},
        {5400.9, 5400},
        {-3.7, -3},
        {1e30, INT64_MAX},
        {-1e30, INT64_MIN},
        {true, 1},
        {false, 0},
        {"5400", 5400},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"  42", 42},
        {"+7", 7},
        {"-1", -1},
        {"4.9", 4},
        {"99999999999999999999999", INT64_MAX},
        {"-99999999999999999999999", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {Json::array(), 0},
        {nullptr, 0},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(UserDefaults::integerFrom(value), expected) << JSON::write(value);
    }
}

// Strings come back untrimmed, and an empty one is still a value. Booleans turn into "1" and "0",
// and a whole double loses its fraction, so 2.0 gives "2". Containers and null have no string
// form.
TEST(UserDefaultsCoercion, String)
{
    const std::pair<Json, std::optional<std::string>> cases[] = {
        {" lan ", " lan "},
        {"", ""},
        {42, "42"},
        {1.5, "1.5"},
        {2.0, "2"},
        {true, "1"},
        {false, "0"},
        {Json::array({"a"}), std::nullopt},
        {Json::object(), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(UserDefaults::stringFrom(value), expected) << JSON::write(value);
    }
}

// A key takes the next argument as its value even if that starts with a dash, so "-oscPort -1"
// stores "-1". A stray word is skipped alone, so the pair after it still lines up. The last of
// repeated keys wins, and a key without a value or a bare dash gives nothing.
TEST(UserDefaultsArguments, PairsOfKeyAndValue)
{
    struct Case {
        std::vector<std::string> args;
        Json expected;
    };
    const Case cases[] = {
        {{}, Json::object()},
        {{"-httpPort", "5400"}, {{"httpPort", "5400"}}},
        {{"-httpPort", "5400", "-relayPort", "5401"}, {{"httpPort", "5400"}, {"relayPort", "5401"}}},
        {{"-oscPort", "-1"}, {{"oscPort", "-1"}}},
        {{"stray", "-midiMock", "YES"}, {{"midiMock", "YES"}}},
        {{"-httpPort", "1", "-httpPort", "2"}, {{"httpPort", "2"}}},
        {{"-feedURL"}, Json::object()},
        {{"-", "x"}, Json::object()},
        {{"-exportDir", "~/My Videos"}, {{"exportDir", "~/My Videos"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserDefaults::argumentDomainFrom(c.args), c.expected) << JSON::write(c.expected);
    }
}

TEST_F(UserDefaultsTest, ArgumentDomainWinsOverStoredValuesForThisRunOnly)
{
    writeFile(R"({"httpPort":5400,"relayPort":5401,"feedURL":"https://stored.example/feed"})");
    // httpPort is in both places and oscPort only in the arguments, so the reads below show which
    // source answered.
    UserDefaults defaults(file, {"-httpPort", "6000", "-oscPort", "0"});
    EXPECT_EQ(defaults.integer("httpPort"), 6000);
    EXPECT_EQ(defaults.integer("relayPort"), 5401);
    EXPECT_TRUE(defaults.exists("oscPort"));
    EXPECT_FALSE(defaults.exists("midiMock"));

    // argumentString looks at the command line only, unlike string, which falls back to the file.
    EXPECT_EQ(defaults.argumentString("httpPort"), "6000");
    EXPECT_EQ(defaults.argumentString("feedURL"), std::nullopt); // stored only
    EXPECT_EQ(defaults.string("feedURL"), "https://stored.example/feed");

    // A write goes to the file; the command line still wins for this run, not for the next.
    EXPECT_TRUE(defaults.set("httpPort", 7000));
    EXPECT_EQ(defaults.integer("httpPort"), 6000);
    // A new store without arguments stands for the next run.
    EXPECT_EQ(UserDefaults(file).integer("httpPort"), 7000);
    EXPECT_FALSE(UserDefaults(file).exists("oscPort"));
}

TEST_F(UserDefaultsTest, WritesAndRemovalsReachTheFile)
{
    UserDefaults defaults(file);
    // Opening a store must not create its file; only a write does.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(defaults.set("ApplePersistenceIgnoreState", true));
    EXPECT_TRUE(defaults.set("NSQuitAlwaysKeepsWindows", false));
    EXPECT_TRUE(defaults.set("exportDir", "/media/show/exports"));
    EXPECT_TRUE(defaults.set("outputScreen", 1));
    EXPECT_TRUE(defaults.remove("outputScreen"));
    // Removing a key that was never there counts as success.
    EXPECT_TRUE(defaults.remove("neverSet"));

    // The exact text matters: compact JSON on one line with a final newline, and no trace of the
    // removed key.
    EXPECT_EQ(readFile(file), "{\"ApplePersistenceIgnoreState\":true,\"NSQuitAlwaysKeepsWindows\":false,"
                              "\"exportDir\":\"/media/show/exports\"}\n");
    UserDefaults again(file);
    EXPECT_TRUE(again.boolValue("ApplePersistenceIgnoreState"));
    // A stored false and a missing key both read as false, so exists is what tells them apart.
    EXPECT_TRUE(again.exists("NSQuitAlwaysKeepsWindows"));
    EXPECT_FALSE(again.boolValue("NSQuitAlwaysKeepsWindows"));
    EXPECT_FALSE(again.exists("outputScreen"));
    EXPECT_EQ(again.string("exportDir"), "/media/show/exports");

    // Nothing but the file is left in the folder: the temporary sibling was renamed over it.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(UserDefaultsTest, UnreadableFileReadsAsEmptyAndIsKeptUntilAWrite)
{
    // Two cases are valid JSON but not objects. The last one has an object followed by two bytes
    // that are not UTF-8; its length of 9 is the 7 bytes of the object plus those two.
    const std::string cases[] = {"{not json", "[1,2,3]", "\"text\"", std::string("{\"a\":1}\xff\xfe", 9)};
    for (const auto& garbage : cases) {
        std::filesystem::remove_all(dir);
        writeFile(garbage);
        {
            // The inner scope destroys this store before the file is compared, so a write on
            // destruction would be noticed too.
            UserDefaults defaults(file);
            EXPECT_FALSE(defaults.exists("a"));
            EXPECT_EQ(defaults.integer("httpPort"), 0);
        }
        EXPECT_EQ(readFile(file), garbage) << "reading must not touch the file";

        UserDefaults defaults(file);
        // The first write replaces the damaged file, so its old content has to be moved aside
        // before it is lost.
        EXPECT_TRUE(defaults.set("httpPort", 5400));
        EXPECT_EQ(UserDefaults(file).integer("httpPort"), 5400);
        EXPECT_EQ(readFile(file.string() + ".unreadable"), garbage) << "the old file is kept beside the new one";
    }
}

TEST_F(UserDefaultsTest, EmptyFileIsAnEmptyStore)
{
    // Blank text holds nothing worth keeping, so it counts as empty and no .unreadable copy is
    // made.
    writeFile("  \n");
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.exists("x"));
    EXPECT_TRUE(defaults.set("x", 1));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".unreadable"));
}

TEST_F(UserDefaultsTest, FailedWriteKeepsTheValueForThisRun)
{
    auto blocked = dir / "blocked";
    std::filesystem::create_directories(dir);
    // A regular file in place of the parent folder makes the write fail even for root, which
    // missing permissions would not.
    std::ofstream(blocked) << "a file where the settings folder should be";
    UserDefaults defaults(blocked / "defaults.json");
    EXPECT_FALSE(defaults.set("httpPort", 6000));
    EXPECT_EQ(defaults.integer("httpPort"), 6000);
    // The removal is reported as failed because the file could not be written, yet it takes effect
    // in memory, as the set did.
    EXPECT_FALSE(defaults.remove("httpPort"));
    EXPECT_FALSE(defaults.exists("httpPort"));
}

TEST_F(UserDefaultsTest, ReadersNeverSeeAHalfWrittenFile)
{
    UserDefaults defaults(file);
    // Written before the reader starts, so the reader finds a complete file from its first pass.
    ASSERT_TRUE(defaults.set("big", std::string(200000, 'a')));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (!done) {
            // Each read must give the whole old text or the whole new one; a partial file does not
            // parse and is counted.
            if (!JSON::parseObject(readFile(file))) {
                ++broken;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i) {
        // The lengths alternate between 100000 and 250000, so writing in place would leave cut or
        // overlong text for the reader to catch.
        defaults.set("big", std::string(100000 + (i % 2) * 150000, static_cast<char>('b' + i % 20)));
    }
    done = true;
    reader.join();
    // Without at least one read, a count of zero broken files would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0);
}

TEST_F(UserDefaultsTest, SymlinkedFileIsWrittenAtItsTarget)
{
    auto target = dir / "dotfiles" / "tazu.json";
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << R"({"relayPort":5401})";
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::create_symlink(target, file);

    UserDefaults defaults(file);
    EXPECT_EQ(defaults.integer("relayPort"), 5401);
    EXPECT_TRUE(defaults.set("httpPort", 5400));
    // Renaming a new file over the link would replace the link itself, so the write has to go to
    // the path it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(UserDefaults(target).integer("httpPort"), 5400);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing)
{
    UserDefaults defaults(file);
    constexpr int perThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Four threads store 25 keys each, 100 different ones. The file holds all keys, so
                // a write from an outdated copy would drop the keys of another thread.
                defaults.set("k" + std::to_string(t) + "-" + std::to_string(i), i);
                (void)defaults.integer("k0-0");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read back through a new store, so the values come from the file and not from the memory of
    // the first one.
    UserDefaults again(file);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < perThread; ++i) {
            EXPECT_EQ(again.integer("k" + std::to_string(t) + "-" + std::to_string(i)), i);
        }
    }
}

TEST(UserDefaultsFile, FollowsXDGConfigHome)
{
    EXPECT_EQ(UserDefaults::standardFile({{"HOME", "/home/vj"}}), "/home/vj/.config/tazu/defaults.json");
    EXPECT_EQ(UserDefaults::standardFile({{"HOME", "/home/vj"}, {"XDG_CONFIG_HOME", "/cfg"}}),
              "/cfg/tazu/defaults.json");
    // The XDG rules ask for an absolute path, so a relative value is ignored and the default below
    // HOME applies.
    EXPECT_EQ(UserDefaults::standardFile({{"HOME", "/home/vj"}, {"XDG_CONFIG_HOME", "relative"}}),
              "/home/vj/.config/tazu/defaults.json");
}

} // namespace
