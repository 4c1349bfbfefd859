/*
 * Checks the exact JavaScript text built for a page from MIDI bytes and port rows, and the number
 * and hex formatting that goes with it. Scripts are compared character by character, including the
 * window.__tazuMidi guard, which skips the call on a page where that object does not exist. The
 * last test changes the locale and environment of the whole process, so it has to put both back
 * before it ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/Files.hpp"
#include "tazu/kit/midi/MIDIScripts.hpp"

using namespace tazu;

namespace {

TEST(MIDIScripts, MessageScriptHasTheIdBytesAndTwoDecimalAge)
{
    const std::uint8_t noteOn[] = {144, 60, 100};
    EXPECT_EQ(MIDIScripts::message("alsa-20:0", noteOn, 0.5),
              "window.__tazuMidi && window.__tazuMidi.msg(\"alsa-20:0\",[144,60,100],0.50)");
    const std::uint8_t clock[] = {248};
    EXPECT_EQ(MIDIScripts::message("tazu-mock-1", clock, 0),
              "window.__tazuMidi && window.__tazuMidi.msg(\"tazu-mock-1\",[248],0.00)");
    // A name from outside cannot end the string early.
    EXPECT_EQ(MIDIScripts::message("a\"b\\", clock, 12.345),
              "window.__tazuMidi && window.__tazuMidi.msg(\"a\\\"b\\\\\",[248],12.35)");
}

TEST(MIDIScripts, PortsScriptRepairsNamesFromTheSystem)
{
    // The byte 0xFF cannot occur in valid UTF-8, so it must come out as U+FFFD (EF BF BD). Rows
    // are given as id, name, manufacturer, while the expected JSON has its keys in alphabetical
    // order.
    const MIDIPortRow rows[] = {{"alsa-20:0", std::string("Keys \xFF"), "Maker"},
                                {"tazu-cues-in", "TAZU Cues In", "TAZU"}};
    EXPECT_EQ(MIDIScripts::ports(rows),
              "window.__tazuMidi && window.__tazuMidi.ports([{\"id\":\"alsa-20:0\",\"manufacturer\":\"Maker\","
              "\"name\":\"Keys \xEF\xBF\xBD\"},{\"id\":\"tazu-cues-in\",\"manufacturer\":\"TAZU\",\"name\":\"TAZU "
              "Cues In\"}])");
}

TEST(MIDIScripts, HexBytesAreTwoUpperCaseDigitsJoinedBySpaces)
{
    const std::uint8_t bytes[] = {0x90, 0x3C, 0x64, 0x00, 0xFF};
    EXPECT_EQ(MIDIScripts::hexBytes(bytes), "90 3C 64 00 FF");
    EXPECT_EQ(MIDIScripts::hexBytes({}), "");
}

// GTK sets the user's locale at start-up; a locale with a decimal comma must not reach the page.
TEST(MIDIScripts, AgeKeepsItsPointUnderACommaLocale)
{
    test::TempDir locales("comma-locale");
    auto built = std::system(
        ("localedef -i de_DE -f UTF-8 " + (locales.path() / "de_DE.UTF-8").string() + " >/dev/null 2>&1").c_str());
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    // LOCPATH must be set before this call, because glibc looks there while loading a locale. A
    // null result means the locale was not found and the current one stays in force.
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (built != 0 || set == nullptr) {
        ::unsetenv("LOCPATH");
        GTEST_SKIP() << "no de_DE locale could be built (scripts/setup installs locales)";
    }
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.2f", 0.5);
    EXPECT_STREQ(printed, "0,50"); // the locale is really in force

    const std::uint8_t noteOn[] = {144, 60, 100};
    EXPECT_EQ(MIDIScripts::message("alsa-20:0", noteOn, 0.5),
              "window.__tazuMidi && window.__tazuMidi.msg(\"alsa-20:0\",[144,60,100],0.50)");
    EXPECT_EQ(MIDIScripts::twoDecimals(1234.5), "1234.50");

    // The locale belongs to the process, so leaving it set would change number formatting in tests
    // that run later.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
}

} // namespace
