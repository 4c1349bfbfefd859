/*
 * Runs the log against a real folder and checks the escaping of text from outside with a table.
 * The log tests write through an AppLog, call flush() and then read the file back with
 * readLines(), so the order write, flush, read matters. The sanitizer test touches no file: each
 * row pairs an input with its exact expected bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/AppLog.hpp"
#include "support/Files.hpp"
#include "tazu/kit/text/LogText.hpp"

using namespace tazu;

namespace {

// getline drops the newline and a final newline adds no empty entry, so the size of the result is
// the number of log lines. A file that cannot be opened gives an empty list.
std::vector<std::string> readLines(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(AppLog, CreatesFolderAndFileAndAppends)
{
    auto dir = test::freshFolder("applog-create") / "nested";
    {
        // The inner scope destroys the first log before the second opens the same folder; two
        // lines afterwards mean that the second appended instead of truncating.
        AppLog log(dir);
        EXPECT_TRUE(std::filesystem::exists(log.url()));
        log.write("http: first");
        log.flush();
    }
    AppLog again(dir);
    again.write("http: second");
    again.flush();
    auto lines = readLines(again.url());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ http: first)"))) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" http: second"));
    std::filesystem::remove_all(dir.parent_path());
}

TEST(AppLog, LinesFromTwoThreadsStayWholeAndInOrderPerThread)
{
    auto dir = test::freshFolder("applog-threads");
    AppLog log(dir);
    constexpr int perThread = 500;
    auto writer = [&](char tag) {
        for (int i = 0; i < perThread; ++i) {
            log.write(std::string(1, tag) + " " + std::to_string(i) + " " + std::string(200, tag));
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    log.flush();
    auto lines = readLines(log.url());
    ASSERT_EQ(lines.size(), 2u * perThread);
    int next[2] = {0, 0};
    for (const auto& line : lines) {
        // Skips the timestamp, which holds no space, and leaves for example "a 7 aaa..." to split
        // into tag, number and body.
        std::istringstream in(line.substr(line.find(' ') + 1));
        char tag;
        int n;
        std::string body;
        in >> tag >> n >> body;
        ASSERT_TRUE(tag == 'a' || tag == 'b') << line;
        // The threads may interleave, so each tag has its own counter; a lost, repeated or swapped
        // line breaks its sequence.
        EXPECT_EQ(n, next[tag - 'a']++);
        EXPECT_EQ(body, std::string(200, tag));
    }
    std::filesystem::remove_all(dir);
}

TEST(LogText, NetworkTextCannotForgeLinesOrLeakTokens)
{
    struct Case {
        std::string in, out;
    };
    // Some literals are split because a hex escape swallows every hex digit that follows: "\x01d"
    // in one piece would be a single escape, not a control byte and a "d".
    const Case cases[] = {
        {"relay: hello", "relay: hello"},
        {"nav evil\n2026-01-01T00:00:00Z FATAL forged", "nav evil\\n2026-01-01T00:00:00Z FATAL forged"},
        {"a\rb\tc\x01"
         "d\x7f",
         "a\\rb\\tc\\x01d\\x7f"},
        {"GET /remote.html?token=abc123&relay=5301", "GET /remote.html?token=\xE2\x80\xA6&relay=5301"},
        {"url http://h/x?a=1&token=s3cr3t#frag", "url http://h/x?a=1&token=\xE2\x80\xA6#frag"},
        {"csrftoken=keep", "csrftoken=keep"},
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d\xC2\x9B"
         "e",
         "a\\u0085b\\u2028c\\u2029d\\u009be"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"token= empty", "token= empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogText::sanitized(c.in), c.out);
    }
}

} // namespace
