#include <gtest/gtest.h>

#include "tazu/kit/reports/SentryScrubber.hpp"

namespace tazu {
namespace {

TEST(SentryScrubber, TextsLoseTheirPathsURLsMediaNamesAndTokens)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"saved /Users/anna/Music/take.wav ok", "saved [redacted] ok"},
        {"open file:///tmp/pic.png now", "open [redacted] now"},
        {"(file:///tmp/a.png),next;x", "([redacted]),next;x"},
        {"at C:\\Users\\me\\clip.mov, next", "at [redacted], next"},
        {"render CLIP.MP4 then notes.txt", "render [redacted] then notes.txt"},
        {R"({"src":"data:image/png;base64,iVBORw0K","n":1})", R"({"src":"[redacted]","n":1})"},
        {"DATA:IMAGE/PNG;base64,AAAA", "[redacted]"},
        {"/users/anna/x and /VOLUMES/Disk/y", "[redacted] and [redacted]"},
        {"cd /tmp and ~ stay", "cd /tmp and ~ stay"},
        {"~/Desktop/ went", "[redacted] went"},
        {"/tmp/a:12 and /var/log/x;", "[redacted]:12 and [redacted];"},
        // The Linux top folders keep a user name home.
        {"/home/anna/show.json /root/.x /media/usb/a /mnt/d/b /run/user/1000/c /srv/e",
         "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted]"},
        {"/usr/lib/libfoo.so.1 stays", "/usr/lib/libfoo.so.1 stays"},
        // File names: the greedy name takes the run's last extension, boundaries by Unicode words.
        {"a.b.c.mp4-old", "[redacted]-old"},
        {"foo..mp4 and x.mp4x", "[redacted] and x.mp4x"},
        {"show.tar.gz, look.webm", "[redacted], [redacted]"},
        {" ..mp4", " ..mp4"},
        {"é.mp4 éclip.mp4 (clip.mp4)", "é.mp4 éclip.mp4 ([redacted])"},
        {"take.aiff take.aif", "[redacted] [redacted]"},
        // Pairing tokens in a URL inside a page error.
        {"TypeError at http://192.168.1.5:5300/remote?token=Zq9xK2pL7w&role=remote line 3",
         "TypeError at http://192.168.1.5:5300/remote?token=[redacted]&role=remote line 3"},
        {"ws://10.0.0.2:5301/?TOKEN=abc)", "ws://10.0.0.2:5301/?TOKEN=[redacted])"},
        {"untouched text", "untouched text"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentryScrubber::scrubString(c.in), c.out) << c.in;
    }
}

// A user name leaves in no form of path: this machine's home folders wherever they lie, another
// user's "~name/…", and percent-encoded paths (once, or again inside an encoded URL).
TEST(SentryScrubber, UserNamesLeaveInNoFormOfPath)
{
    SentryScrubber::setHomeFolders({"/data/ann", "/export/users/bob/", "relative/carl", "/"});
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // Home folders outside the well-known top folders, on a path boundary.
        {"saved /data/ann/show.json ok", "saved [redacted] ok"},
        {"HOME=/data/ann, shell", "HOME=[redacted], shell"},
        {"(/export/users/bob/.config/tazu/x)", "([redacted])"},
        {"/data/annex/notes stays", "/data/annex/notes stays"},
        {"relative/carl/x stays", "relative/carl/x stays"},
        // Another user's home folder by name.
        {"open ~ann/show.json now", "open [redacted] now"},
        {"see ~bob/ and ~_carl/a b", "see [redacted] and [redacted] b"},
        {"http://host/~ann/page", "http://host/[redacted]"},
        // Percent-encoded paths, in either case of hex digit, ending at a query separator.
        {"open %2Fhome%2Fann%2Fshow.json now", "open [redacted] now"},
        {"?path=%2fhome%2fann%2fshow.json&x=1#top", "?path=[redacted]&x=1#top"},
        {"%2Fdata%2Fann", "[redacted]"},
        {"%7Eann%2Fshow.json", "[redacted]"},
        {"src=file%3A%2F%2F%2Fmedia%2Fann%2Fclip", "src=[redacted]"},
        {"C%3A%5CUsers%5Cann%5Cx", "[redacted]"},
        {"next=http%3A%2F%2Fh%2Fp%3Ff%3D%252Fhome%252Fann%252Fa", "next=http%3A%2F%2Fh%2Fp%3Ff%3D[redacted]"},
        // Ordinary text stays.
        {"~ stays, ~5/10 stays, a~b/c stays", "~ stays, ~5/10 stays, a~b/c stays"},
        {"100% done, 50%2 and %zz and a%2Fb", "100% done, 50%2 and %zz and a%2Fb"},
        {"https://example.com/a%20b?q=%2Fusr%2Flib", "https://example.com/a%20b?q=%2Fusr%2Flib"},
        {"/data/other/x and http://host/docs/intro", "/data/other/x and http://host/docs/intro"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentryScrubber::scrubString(c.in), c.out) << c.in;
    }
    SentryScrubber::setHomeFolders({});
    EXPECT_EQ(SentryScrubber::scrubString("/data/ann/show.json"), "/data/ann/show.json");
}

TEST(SentryScrubber, TheTokenInForceIsRedactedWhereverItAppears)
{
    SentryScrubber::setSecretValues({"Zq9xK2pL7wMnB4vC", "short"});
    EXPECT_EQ(SentryScrubber::scrubString("pair with Zq9xK2pL7wMnB4vC#frag, a short word"),
              "pair with [redacted]#frag, a short word");
    SentryScrubber::setSecretValues({});
    EXPECT_EQ(SentryScrubber::scrubString("Zq9xK2pL7wMnB4vC"), "Zq9xK2pL7wMnB4vC");
}

// A backtracking search is quadratic on these; the scrubber must stay linear (a stall here would
// show as the test timing out).
TEST(SentryScrubber, LongHostileTextsAreScannedWhole)
{
    std::string dots;
    for (int i = 0; i < 512 * 1024; ++i) {
        dots += "a.";
    }
    EXPECT_EQ(SentryScrubber::scrubString(dots), dots);
    EXPECT_EQ(SentryScrubber::scrubString(dots + "mp4"), "[redacted]");

    std::string slashes(1 << 20, 'a');
    EXPECT_EQ(SentryScrubber::scrubString("~/" + slashes), "[redacted]");
    std::string tildes(1 << 20, '~');
    EXPECT_EQ(SentryScrubber::scrubString(tildes), tildes);
    std::string escapes;
    std::string encodedPath = "%2Fhome%2Fa";
    for (int i = 0; i < 256 * 1024; ++i) {
        escapes += "%252Fa%20";
        encodedPath += "%2Fb";
    }
    EXPECT_TRUE(SentryScrubber::scrubString(escapes) == escapes);
    EXPECT_EQ(SentryScrubber::scrubString(encodedPath), "[redacted]");
    std::string colons;
    for (int i = 0; i < 256 * 1024; ++i) {
        colons += "C:x/";
    }
    EXPECT_EQ(SentryScrubber::scrubString(colons), colons);
}

TEST(SentryScrubber, InvalidUTF8IsScannedAroundNotLeftUnscrubbed)
{
    EXPECT_EQ(SentryScrubber::scrubString("\xff\xfe /home/a/b \xc3"), "\xff\xfe [redacted] \xc3");
}

TEST(SentryScrubber, KeysAreSensitiveByTheirWordsAnywhere)
{
    struct Case {
        std::string key;
        bool sensitive;
    };
    const Case cases[] = {
        {"description", true}, {"dynamics", true}, {"Export_Dir", true},    {"profile", true},
        {"FILE-NAME", true},   {"e-mail", true},   {"showStatePath", true}, {"mode", false},
        {"recoveryMs", false}, {"kind", false},    {"export dir", false},   {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentryScrubber::isSensitiveKey(c.key), c.sensitive) << c.key;
    }
}

TEST(SentryScrubber, ValuesAreScrubbedByKindAndKey)
{
    Json hundredNumbers = Json::array();
    Json sixtyFourNumbers = Json::array();
    Json hundredTexts = Json::array();
    Json textThenNumbers = Json::array({"/home/a/b"});
    Json manyFlags = Json::array();
    for (int i = 0; i < 100; ++i) {
        hundredNumbers.push_back(i);
        hundredTexts.push_back("clip" + std::to_string(i) + ".mov");
        if (i < 64) {
            sixtyFourNumbers.push_back(i * 0.5);
        }
        if (i < 65) {
            manyFlags.push_back(true);
        }
    }
    for (int i = 1; i < 100; ++i) {
        textThenNumbers.push_back(i);
    }
    Json scrubbedTexts = Json::array();
    for (int i = 0; i < 100; ++i) {
        scrubbedTexts.push_back("[redacted]");
    }
    Json scrubbedMixed = textThenNumbers;
    scrubbedMixed[0] = "[redacted]";

    struct Case {
        Json in;
        std::optional<std::string> key;
        Json out;
    };
    const Case cases[] = {
        {hundredNumbers, std::nullopt, "[redacted-array:100]"},
        {sixtyFourNumbers, std::nullopt, sixtyFourNumbers},
        {manyFlags, std::nullopt, "[redacted-array:65]"},
        {hundredTexts, std::nullopt, scrubbedTexts},
        {textThenNumbers, std::nullopt, scrubbedMixed},
        {Json::binary(std::vector<std::uint8_t>(2048, 7)), std::nullopt, "[redacted-bytes:2048]"},
        {Json::array(), std::nullopt, Json::array()},
        {Json{{"outer", Json{{"path", "/x"}, {"n", 2}}}}, std::nullopt,
         Json{{"outer", Json{{"path", "[redacted]"}, {"n", 2}}}}},
        {42, std::string("filePath"), "[redacted]"},
        {"/home/a/b", std::string("mode"), "[redacted]"},
        {nullptr, std::nullopt, nullptr},
        {3.5, std::string("recoveryMs"), 3.5},
        {false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentryScrubber::scrubValue(c.in, c.key), c.out) << c.in.dump();
    }
    EXPECT_EQ(SentryScrubber::scrubDictionary(Json{{"mic", 1}, {"list", Json::array({Json{{"ip", "1.2.3.4"}}})}}),
              (Json{{"mic", "[redacted]"}, {"list", Json::array({Json{{"ip", "[redacted]"}}})}}));
}

} // namespace
} // namespace tazu
