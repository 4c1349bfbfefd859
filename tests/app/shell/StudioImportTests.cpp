// Studio import against a fake page: the order and shape of the scripts, the replies, and the
// failures at each step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/shell/StudioImport.hpp"
#include "support/Files.hpp"

using namespace tazu;
namespace fs = std::filesystem;

namespace {

// Records every script and answers each with the scripted outcome for its position (success when
// none is given). Answers at once, as a page that has finished its work would.
struct FakePage {
    // A script's position in this list is also its key in outcomes, so a test can make exactly the
    // nth script fail.
    std::vector<std::string> scripts;
    std::map<std::size_t, WebView::ScriptResult> outcomes;

    // The returned function points at this page, so the page has to live as long as the importer
    // may call it.
    StudioImport::ScriptEvaluator evaluator()
    {
        return [this](const std::string& script, std::function<void(WebView::ScriptResult)> done) {
            // The index is taken before the script is added, so the first script is number 0.
            const std::size_t index = scripts.size();
            scripts.push_back(script);
            auto found = outcomes.find(index);
            // The answer comes inside the call, so a whole import runs from start to end within
            // deliver and the tests can check the reply right after it. The first field is the
            // script's value and the second its error; "null" without an error counts as success.
            done(found == outcomes.end() ? WebView::ScriptResult{"null", std::nullopt} : found->second);
        };
    }
};

// Cuts the base64 text out of a chunk script by dropping the fixed prefix and the three closing
// characters, a quote, a brace and a parenthesis.
std::string chunkOf(const std::string& script)
{
    const std::string prefix = "window.__studio&&window.__studio.appendNativeImport({\"data\":\"";
    // Only the first 80 characters are printed on failure, since a full chunk script is over
    // 65,000 characters long.
    EXPECT_TRUE(script.starts_with(prefix)) << script.substr(0, 80);
    return script.substr(prefix.size(), script.size() - prefix.size() - 3);
}

TEST(StudioImport, ChunksAreWholeBase64SlicesInOrder)
{
    test::TempDir dir("studio-chunks");
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunkLengths;
    };
    // A full chunk is 49152 bytes. That divides by three, so it encodes to 49152 / 3 * 4 = 65536
    // characters without padding, and the chunks can be joined as they are. One byte more makes a
    // second chunk of 4 characters, and an empty file sends no chunk at all.
    const Case cases[] = {{0, {}}, {49152, {65536}}, {49153, {65536, 4}}, {3 * 49152 + 1, {65536, 65536, 65536, 4}}};
    for (const auto& c : cases) {
        const auto file = dir.path() / ("logo" + std::to_string(c.size) + ".svg");
        test::writeFile(file, std::string(c.size, 'A'));
        FakePage page;
        StudioImport importer;
        importer.evaluator = page.evaluator();
        Json reply;
        importer.deliver({file.string()}, "studio", [&](const Json& r) { reply = r; });

        // The two extra scripts are begin and finish. This must be an ASSERT, because the lines
        // below index into the list.
        ASSERT_EQ(page.scripts.size(), c.chunkLengths.size() + 2) << c.size;
        EXPECT_EQ(page.scripts.front(),
                  "window.__studio&&window.__studio.beginNativeImport(" +
                      JSON::write(Json{{"name", file.filename().string()}, {"size", c.size}, {"dest", "studio"}}) +
                      ")");
        for (std::size_t i = 0; i < c.chunkLengths.size(); ++i) {
            // Script 0 is begin, so chunk i is script i + 1.
            EXPECT_EQ(chunkOf(page.scripts[i + 1]).size(), c.chunkLengths[i]) << c.size << " chunk " << i;
        }
        // The single byte left over is 'A', 0x41. Its bits split into 010000 and 010000, which
        // gives "QQ", and two padding signs fill the group of four.
        if (c.size == 49153) {
            EXPECT_EQ(chunkOf(page.scripts[2]), "QQ==");
        }
        // The finish script catches whatever the page throws and returns it as text. A failure in
        // the page therefore arrives as a value and not as a script error.
        EXPECT_NE(page.scripts.back().find("finishNativeImport(); return true; } catch(e) { return String(e); }"),
                  std::string::npos);
        // The byte count in the reply is the size of the file, not the longer base64 length.
        EXPECT_EQ(reply, (Json{{"ok", true}, {"name", file.filename().string()}, {"bytes", c.size}}));
    }
}

TEST(StudioImport, FailuresAtEachStepEndTheImportWithOneReply)
{
    test::TempDir dir("studio-fail");
    const auto file = dir.path() / "model.glb";
    // At 147466 bytes the file makes three full chunks and one of 10 bytes. Script 0 is begin,
    // scripts 1 to 4 are the chunks and script 5 is finish.
    test::writeFile(file, std::string(3 * 49152 + 10, 'x'));
    struct Case {
        std::string what;
        std::size_t failingScript;
        WebView::ScriptResult outcome;
        Json reply;
        // This is one more than the failing position in every row: after a failure no further
        // script is sent, not even finish.
        std::size_t scriptsRun;
    };
    // The offset in a chunk error counts the bytes up to the end of the failing chunk: 2 * 49152 =
    // 98304 for the second, and the file's full size for the last. Script errors get the name of
    // their step as a prefix, while text returned by the finish script is passed on unchanged.
    const Case cases[] = {
        {"begin", 0, {std::nullopt, "boom"}, {{"ok", false}, {"error", "begin: boom"}, {"name", "model.glb"}}, 1},
        {"second chunk", 2, {std::nullopt, "full"}, {{"ok", false}, {"error", "chunk: full"}, {"offset", 98304}}, 3},
        {"last chunk", 4, {std::nullopt, "gone"}, {{"ok", false}, {"error", "chunk: gone"}, {"offset", 147466}}, 5},
        {"finish error",
         5,
         {std::nullopt, "dead"},
         {{"ok", false}, {"error", "finish: dead"}, {"name", "model.glb"}},
         6},
        {"finish throws",
         5,
         {"Error: nope", std::nullopt},
         {{"ok", false}, {"error", "Error: nope"}, {"name", "model.glb"}},
         6},
        {"finish says true", 5, {"true", std::nullopt}, {{"ok", true}, {"name", "model.glb"}, {"bytes", 147466}}, 6},
    };
    for (const auto& c : cases) {
        FakePage page;
        page.outcomes[c.failingScript] = c.outcome;
        StudioImport importer;
        importer.evaluator = page.evaluator();
        // Replies are collected in a list, so a second reply to the same import would be noticed.
        // A single variable would hide it.
        std::vector<Json> replies;
        importer.deliver({file.string()}, "studio", [&](const Json& r) { replies.push_back(r); });
        ASSERT_EQ(replies.size(), 1u) << c.what;
        EXPECT_EQ(replies[0], c.reply) << c.what;
        EXPECT_EQ(page.scripts.size(), c.scriptsRun) << c.what;
    }
}

TEST(StudioImport, ChoiceOfFileByDestinationAndLinks)
{
    test::TempDir dir("studio-choice");
    test::writeFile(dir.path() / "LOGO.SVG", "<svg/>");
    test::writeFile(dir.path() / "notes.txt", "text");
    test::writeFile(dir.path() / "model.glb", "glb");
    test::writeFile(dir.path() / "logo.svgz", "z");
    // The link has a fitting name but points at a text file, so the target decides and the import
    // is refused. This name and LOGO.SVG differ only in case, so the test needs a case-sensitive
    // file system.
    fs::create_symlink(dir.path() / "notes.txt", dir.path() / "logo.svg");
    // Here the target fits as well, and the reply carries the target's name, LOGO.SVG, not the
    // link's.
    fs::create_symlink(dir.path() / "LOGO.SVG", dir.path() / "alias.svg");
    auto at = [&](const char* name) { return (dir.path() / name).string(); };

    struct Case {
        std::vector<std::string> urls;
        std::string dest;
        Json reply;
    };
    // The first entry with an extension fit for the destination is taken: notes.txt is passed over
    // and model.glb wins over the later LOGO.SVG. A watermark does not accept a .glb, and .svgz
    // does not pass for .svg. When nothing fits the error is "no file"; an entry that fits by name
    // but fails later is named in the reply.
    const Case cases[] = {
        {{at("LOGO.SVG")}, "studio", {{"ok", true}, {"name", "LOGO.SVG"}, {"bytes", 6}}},
        {{"file://" + at("LOGO.SVG")}, "studio", {{"ok", true}, {"name", "LOGO.SVG"}, {"bytes", 6}}},
        {{at("alias.svg")}, "watermark", {{"ok", true}, {"name", "LOGO.SVG"}, {"bytes", 6}}},
        {{at("logo.svg")}, "studio", {{"ok", false}, {"error", "ignored"}, {"name", "logo.svg"}}},
        {{at("model.glb")}, "watermark", {{"ok", false}, {"error", "no file"}}},
        {{at("logo.svgz"), at("notes.txt")}, "studio", {{"ok", false}, {"error", "no file"}}},
        {{at("notes.txt"), at("model.glb"), at("LOGO.SVG")},
         "elsewhere",
         {{"ok", true}, {"name", "model.glb"}, {"bytes", 3}}},
        {{"https://example.invalid/x.svg"}, "studio", {{"ok", false}, {"error", "ignored"}, {"name", "x.svg"}}},
        {{at("missing.svg")},
         "studio",
         {{"ok", false}, {"error", "No such file or directory"}, {"name", "missing.svg"}}},
    };
    for (const auto& c : cases) {
        FakePage page;
        StudioImport importer;
        importer.evaluator = page.evaluator();
        Json reply;
        importer.deliver(c.urls, c.dest, [&](const Json& r) { reply = r; });
        EXPECT_EQ(reply, c.reply) << c.urls.front() << " " << c.dest;
    }

    // Without an evaluator the caller still gets a reply. It names the file, so the choice is made
    // before the page is found missing.
    StudioImport noPage;
    Json reply;
    noPage.deliver({at("LOGO.SVG")}, "studio", [&](const Json& r) { reply = r; });
    EXPECT_EQ(reply, (Json{{"ok", false}, {"error", "no web view"}, {"name", "LOGO.SVG"}}));
}

TEST(StudioImport, OnlyARegularFileIsReadAndNothingElseBlocks)
{
    test::TempDir dir("studio-special");
    // Opening a FIFO for reading normally blocks until a writer comes. Nobody writes to this one,
    // so a plain open would hold the calling thread for good.
    ASSERT_EQ(::mkfifo((dir.path() / "x.svg").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.svg");
    struct Case {
        const char* name;
        Json reply;
    };
    const Case cases[] = {
        {"x.svg", {{"ok", false}, {"error", "Not a regular file"}, {"name", "x.svg"}}},
        {"folder.svg", {{"ok", false}, {"error", "Is a directory"}, {"name", "folder.svg"}}},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / c.name;
        FakePage page;
        StudioImport importer;
        importer.evaluator = page.evaluator();
        Json reply;
        // The import runs on a thread of its own, so that a blocked open shows up as a timeout
        // instead of hanging the whole test run.
        auto delivered = std::async(std::launch::async, [&] {
            importer.deliver({path.string()}, "studio", [&](const Json& r) { reply = r; });
        });
        const bool returned = delivered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The future's destructor would wait for the thread too, so a stuck reader has to be
        // released before this scope ends.
        if (!returned) {
            // A reader stuck in open() is let go by a writer, so that the test can end.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            delivered.wait();
            ::close(writer);
        }
        EXPECT_TRUE(returned) << c.name << " held the calling thread";
        // Reading reply is free of a race here, because the other thread has finished by now,
        // either within the limit or after the wait above.
        EXPECT_EQ(reply, c.reply) << c.name;
        // The file is checked before begin is sent, so the page never hears of an import that
        // cannot start.
        EXPECT_TRUE(page.scripts.empty()) << c.name;
    }
}

TEST(StudioImport, ASecondImportWaitsForTheFirst)
{
    test::TempDir dir("studio-queue");
    // One byte over a full chunk gives the first import two chunks, so it has several steps during
    // which the second could cut in.
    test::writeFile(dir.path() / "a.svg", std::string(49153, 'a'));
    test::writeFile(dir.path() / "b.svg", "b");
    // A page that answers only when told, so the first import is still running.
    std::vector<std::pair<std::string, std::function<void(WebView::ScriptResult)>>> held;
    StudioImport importer;
    importer.evaluator = [&](const std::string& script, std::function<void(WebView::ScriptResult)> done) {
        held.emplace_back(script, std::move(done));
    };
    std::vector<std::string> names;
    auto record = [&](const Json& r) { names.push_back(r["name"]); };
    importer.deliver({(dir.path() / "a.svg").string()}, "studio", record);
    importer.deliver({(dir.path() / "b.svg").string()}, "studio", record);
    ASSERT_EQ(held.size(), 1u); // only a's begin is in flight
    // Answering one script makes the importer send the next, so the size is read again on each
    // round. The limit of 20 ends the loop if scripts keep coming.
    for (std::size_t i = 0; i < held.size() && i < 20; ++i) {
        // Adding to the vector may move its elements, so the callback is taken out before it is
        // called.
        auto answer = std::move(held[i].second); // answering may add to `held`
        answer(WebView::ScriptResult{"null", std::nullopt});
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.svg", "b.svg"}));
    ASSERT_EQ(held.size(), 7u); // a: begin, two chunks, finish; b: begin, one chunk, finish
    // Scripts 0 to 3 belong to the first import, so number 4 must be the begin of the second.
    EXPECT_NE(held[4].first.find("\"name\":\"b.svg\""), std::string::npos);
}

} // namespace
