/*
 * Checks that a list of 32-bit MIDI packet words yields the MIDI 1.0 messages inside it, in order.
 * Each table row gives the words and the messages expected from midi1Messages, and an empty result
 * is a normal outcome.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tazu/kit/midi/UMP.hpp"

using namespace tazu;

namespace {

struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    std::vector<UMP::Message> expected;
};

TEST(UMP, Midi1MessagesFromPackets)
{
    // The top 4 bits of a message's first word give its type, and the type fixes its length in
    // words. The sysex row depends on that: 0x30160102 takes 0x03040506 with it, so the second
    // word is never read as a packet of its own. In 0x2B913C64 the type is 2, the group is B and
    // the message is 91 3C 64.
    const Case cases[] = {
        {"note on, type 2", {0x20903C64}, {{0x90, 0x3C, 0x64}}},
        {"clock, type 1", {0x10F80000}, {{0xF8}}},
        {"program change drops its second data byte", {0x20C00505}, {{0xC0, 0x05}}},
        {"song position keeps both data bytes", {0x10F22C05}, {{0xF2, 0x2C, 0x05}}},
        {"quarter frame and song select keep one", {0x10F17F00, 0x10F30300}, {{0xF1, 0x7F}, {0xF3, 0x03}}},
        {"pitch bend", {0x20E07F7F}, {{0xE0, 0x7F, 0x7F}}},
        {"channel pressure", {0x20D34000}, {{0xD3, 0x40}}},
        {"tune request, start, stop, reset",
         {0x10F60000, 0x10FA0000, 0x10FC0000, 0x10FF0000},
         {{0xF6}, {0xFA}, {0xFC}, {0xFF}}},
        {"data bytes lose their top bit", {0x2090BCE4}, {{0x90, 0x3C, 0x64}}},
        {"every group arrives", {0x2B913C64}, {{0x91, 0x3C, 0x64}}},
        {"sysex between two note-ons is skipped",
         {0x20903C64, 0x30160102, 0x03040506, 0x20903E64},
         {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}}},
        {"MIDI 2.0 note on yields nothing", {0x40903C00, 0xFFFF0000}, {}},
        {"status below 0x80 yields nothing", {0x20703C64}, {}},
        {"0xF0 and 0xF7 as type 1 yield nothing", {0x10F00000, 0x10F70000}, {}},
        {"utility word is skipped", {0x00000000, 0x10F80000}, {{0xF8}}},
        {"a list ending inside a two-word message", {0x10F80000, 0x40903C00}, {{0xF8}}},
        {"a list ending inside a four-word message", {0x50000000, 0x00000000}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UMP::midi1Messages(c.words), c.expected) << c.name;
    }
}

} // namespace
