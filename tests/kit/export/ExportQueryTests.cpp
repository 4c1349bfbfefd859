/*
 * Runs tables of inputs through a query parser for encode options, a strict number reader and a
 * file name cleaner. In these tables parsing does not fail: a missing or unreadable field takes
 * its default, and a readable size, rate or quality outside its range moves to the nearest limit.
 * The bitrate is the exception, since an absent, zero or negative one is derived from the final
 * picture size and frame rate.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "tazu/kit/export/ExportQuery.hpp"
#include "tazu/kit/text/DecimalText.hpp"

using namespace tazu;

namespace {

using Query = std::map<std::string, std::string>;

} // namespace

namespace tazu {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// EncodeOptions. In the unnamed namespace it would be missed, and a failed row would not print in
// this form.
void PrintTo(const EncodeOptions& o, std::ostream* out)
{
    *out << o.w << "x" << o.h << "@" << o.fps << " crf " << o.crf << " " << o.maxrateK << "k level " << o.level;
}
} // namespace tazu

namespace {

struct OptionsCase {
    const char* name;
    Query query;
    EncodeOptions expected;
};

// The default level is the one parse falls back to, so only rows that expect another level name
// one.
EncodeOptions options(int w, int h, int fps, int crf, int maxrateK, std::string level = "5.1")
{
    return EncodeOptions{w, h, fps, crf, maxrateK, std::move(level)};
}

// Width is rounded first and made even second: 16.5 becomes 17 and then 18, while 16.4 becomes 16.
// A text must be a number from its first to its last character, so " 30" is unreadable and leaves
// 60, whereas the readable 240 is clamped to 120.
TEST(ExportQuery, ParsesEncodeOptions)
{
    // Derived bitrates follow width * height * fps / 10368, rounded, with a floor of 4000. 1002 *
    // 1080 * 60 / 10368 = 6262.5 gives 6263, so the width already raised to even is used; 1280 *
    // 720 * 30 gives 2667 and lands on the floor. The limit of 200000 applies to a given bitrate
    // only: the largest picture derives 682667, and its product 7077888000 needs more than 32
    // bits. Rows with maxrate 5 switch the derivation off to isolate another field.
    const OptionsCase cases[] = {
        {"empty query", {}, options(1920, 1080, 60, 20, 12000)},
        {"odd width raised", {{"w", "1001"}}, options(1002, 1080, 60, 20, 6263)},
        {"17 raised to 18", {{"w", "17"}, {"maxrate", "5"}}, options(18, 1080, 60, 20, 5)},
        {"fraction rounded", {{"w", "16.4"}, {"maxrate", "5"}}, options(16, 1080, 60, 20, 5)},
        {"half away from zero", {{"w", "16.5"}, {"maxrate", "5"}}, options(18, 1080, 60, 20, 5)},
        {"small width clamped", {{"w", "5"}, {"maxrate", "5"}}, options(16, 1080, 60, 20, 5)},
        {"7679 raised", {{"w", "7679"}, {"maxrate", "5"}}, options(7680, 1080, 60, 20, 5)},
        {"large width clamped", {{"w", "9000"}, {"maxrate", "5"}}, options(7680, 1080, 60, 20, 5)},
        {"huge finite value clamped", {{"w", "2e30"}, {"maxrate", "5"}}, options(7680, 1080, 60, 20, 5)},
        {"not a number", {{"w", "wide"}}, options(1920, 1080, 60, 20, 12000)},
        {"exponent", {{"h", "7.2e2"}, {"maxrate", "5"}}, options(1920, 720, 60, 20, 5)},
        {"fps 0", {{"fps", "0"}, {"maxrate", "5"}}, options(1920, 1080, 1, 20, 5)},
        {"fps 29.97", {{"fps", "29.97"}}, options(1920, 1080, 30, 20, 6000)},
        {"fps 240", {{"fps", "240"}}, options(1920, 1080, 120, 20, 24000)},
        {"fps inf", {{"fps", "inf"}}, options(1920, 1080, 60, 20, 12000)},
        {"fps infinity", {{"fps", "-infinity"}}, options(1920, 1080, 60, 20, 12000)},
        {"fps nan", {{"fps", "nan"}}, options(1920, 1080, 60, 20, 12000)},
        {"fps overflowing to infinity", {{"fps", "1e999"}}, options(1920, 1080, 60, 20, 12000)},
        {"leading blank", {{"fps", " 30"}}, options(1920, 1080, 60, 20, 12000)},
        {"trailing blank", {{"fps", "30 "}}, options(1920, 1080, 60, 20, 12000)},
        {"empty text", {{"fps", ""}}, options(1920, 1080, 60, 20, 12000)},
        {"hex float", {{"fps", "0x1Ep0"}}, options(1920, 1080, 30, 20, 6000)},
        {"crf below", {{"crf", "-3"}}, options(1920, 1080, 60, 0, 12000)},
        {"crf above", {{"crf", "60"}}, options(1920, 1080, 60, 51, 12000)},
        {"maxrate clamped", {{"maxrate", "500000"}}, options(1920, 1080, 60, 20, 200000)},
        {"maxrate 0 derives", {{"maxrate", "0"}}, options(1920, 1080, 60, 20, 12000)},
        {"derived floor", {{"w", "1280"}, {"h", "720"}, {"fps", "30"}}, options(1280, 720, 30, 20, 4000)},
        {"derived 4K", {{"w", "3840"}, {"h", "2160"}, {"fps", "60"}}, options(3840, 2160, 60, 20, 48000)},
        {"derived at the largest",
         {{"w", "7680"}, {"h", "7680"}, {"fps", "120"}},
         options(7680, 7680, 120, 20, 682667)},
        {"negative maxrate derives", {{"maxrate", "-5"}}, options(1920, 1080, 60, 20, 12000)},
        {"level 4.2", {{"level", "4.2"}}, options(1920, 1080, 60, 20, 12000, "4.2")},
        {"level 6", {{"level", "6"}}, options(1920, 1080, 60, 20, 12000, "6")},
        {"level 4.3", {{"level", "4.3"}}, options(1920, 1080, 60, 20, 12000)},
        {"level 7", {{"level", "7"}}, options(1920, 1080, 60, 20, 12000)},
        {"level with a space", {{"level", "5.1 "}}, options(1920, 1080, 60, 20, 12000)},
        {"level word", {{"level", "high"}}, options(1920, 1080, 60, 20, 12000)},
        {"level empty", {{"level", ""}}, options(1920, 1080, 60, 20, 12000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExportQuery::parse(c.query), c.expected) << c.name;
    }
}

TEST(ExportQuery, ReadsNumbersAsWholeTextsInAnyLocale)
{
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Overflow and underflow differ: 1e400 has no finite value and is refused, while 1e-400 is
    // accepted as 0. Hex works with a binary exponent too: 0x1.8p1 is 1.5 * 2 = 3.
    const Case cases[] = {
        {"12", 12.0},    {"+12", 12.0}, {"-0.5", -0.5}, {".5", 0.5}, {"1e3", 1000.0}, {"0x10", 16.0}, {"0x1.8p1", 3.0},
        {"1e-400", 0.0}, {"12px", {}},  {" 1", {}},     {"1 ", {}},  {"\t1", {}},     {"inf", {}},    {"+inf", {}},
        {"NaN", {}},     {"1e400", {}}, {"", {}},       {"0,5", {}}, {"--1", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalText::finiteNumber(c.text), c.value) << c.text;
    }
    // \000 is a complete octal escape, so the text is '1', NUL, '2', and the length 3 keeps all of
    // it. A reader that stopped at the NUL would accept it as 1.
    EXPECT_EQ(DecimalText::finiteNumber(std::string("1\0002", 3)), std::nullopt);
}

TEST(ExportQuery, SafeName)
{
    // A scalar other than an ASCII letter, a digit, '.', '_' or '-' becomes one underscore, so the
    // four emoji bytes give one, while invalid bytes get one each. An extra underscore goes in
    // front only if the name would start with '.' or '-': " -x" already begins with one once its
    // blank is replaced.
    const std::pair<std::string, std::string> cases[] = {
        {"My Show #1.mp4", "My_Show__1.mp4"},
        {"caf\xC3\xA9.wav", "caf_.wav"},   // precomposed é: one scalar
        {"cafe\xCC\x81.wav", "cafe_.wav"}, // e + combining accent: the base letter stays
        {"a/b", "a_b"},
        {"../../etc/passwd", "_.._.._etc_passwd"},
        // Neither hidden nor option-like, and never "." or "..".
        {"..", "_.."},
        {".", "_."},
        {".hidden.mp4", "_.hidden.mp4"},
        {"-rf", "_-rf"},
        {"--help.wav", "_--help.wav"},
        {" -x", "_-x"},
        {"a.-b", "a.-b"},
        {"_x", "_x"},
        {"", ""},
        {"A-z_0.9", "A-z_0.9"},
        {"tab\there", "tab_here"},
        {"emoji\xF0\x9F\x8E\xA5", "emoji_"},
        {"bad\xFF\xFEutf", "bad__utf"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ExportQuery::safeName(input), expected) << input;
    }
}

} // namespace
