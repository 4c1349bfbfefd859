#include <gtest/gtest.h>

#include "tazu/kit/remote/RemoteState.hpp"

namespace tazu {
namespace {

using Colours = std::vector<std::string>;

TEST(SwatchColors, Table)
{
    struct Case {
        std::string css;
        Colours expected;
    };
    const std::string twentyNines(20, '9');
    const Case cases[] = {
        {"#abc", {"#abc"}},
        {"#linear-gradient(rgb(1,2,3))", {"#linear-gradient(rgb(1,2,3))"}},
        {" #ff0000", {}},
        {"linear-gradient(90deg, rgb(255,0,0) 0%, rgba(0, 0, 255, 0.5) 100%)", {"#ff0000", "#0000ff"}},
        {"linear-gradient(#ff0000, #00ff00)", {}},
        {"rgb(300, 1, 254)", {"#ff01fe"}},
        {"rgb(" + twentyNines + ",0,0)", {"#000000"}},
        {"rgb(10%,20%,30%)", {}},
        {"RGB(1,2,3)", {}},
        {"red", {}},
        {"hsl(10, 20%, 30%)", {}},
        {"rgb( 7 ,\t8 ,\n9", {"#070809"}},
        // Unicode digits and spaces match the pattern; a non-ASCII digit run reads as 0.
        {"rgb(\u0661\u0662,5,6)", {"#000506"}},
        {"rgb(\u00a01,2,3)", {"#010203"}},
        {"rgb(0,0,0)rgb(16,32,48)", {"#000000", "#102030"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(swatchColors(c.css), c.expected) << c.css;
    }
}

TEST(RemoteRecords, KeysAndModes)
{
    RemoteLibraryPreset p{"N/1", "Paint", "factory"};
    EXPECT_EQ(RemoteThumbKey::preset("Paint", "N/1"), std::string("p:Paint\x1FN/1"));
    EXPECT_EQ(p.id(), RemoteThumbKey::preset("Paint", "N/1"));
    EXPECT_EQ(RemoteThumbKey::mode("Paint"), "m:Paint");
    const auto& all = RemoteModes::all();
    ASSERT_EQ(all.size(), 28u);
    EXPECT_EQ(all.front(), "Paint");
    EXPECT_EQ(all.back(), "Studio");
    EXPECT_NE(std::find(all.begin(), all.end(), RemoteModes::camera), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), RemoteModes::lidar), all.end());
}

// --- State parsing ---------------------------------------------------------------------------------

RemoteState parsed(const std::string& data)
{
    auto s = RemoteState::parse(R"({"type":"state","data":)" + data + "}");
    EXPECT_TRUE(s) << data;
    return s.value_or(RemoteState{});
}

TEST(RemoteState, RefusedTexts)
{
    for (const char* text : {R"({"type":"State","data":{}})", R"({"type":"state","data":[]})", R"({"type":"state"})",
                             "not json", "[1,2]", R"({"data":{}})"}) {
        EXPECT_FALSE(RemoteState::parse(text)) << text;
    }
    EXPECT_EQ(parsed("{}"), RemoteState{});
    EXPECT_EQ(parsed("{}").transitionMode, "Morph");
}

TEST(RemoteState, LenientFields)
{
    auto s = parsed(R"({"modes":[{"name":"A"},{"name":"B"},3],"thumbs":{"m:A":"x","m:B":1},
        "transitionModes":["Cut",2],"paused":1,"mode":5,"currentLook":"L","demoShow":{"on":true,"reason":7}})");
    EXPECT_TRUE(s.modes.empty());
    EXPECT_EQ(s.modeNames(), RemoteModes::all());
    EXPECT_FALSE(s.thumbs);
    EXPECT_TRUE(s.transitionModes.empty());
    EXPECT_FALSE(s.paused);
    EXPECT_EQ(s.mode, "");
    EXPECT_EQ(s.currentLook, "L");
    EXPECT_EQ(s.demoShow, (RemoteDemoShow{true, false, std::nullopt}));

    s = parsed(R"J({"modes":[{"user":true},{"name":"Paint"}],"thumbs":{"m:Paint":"data"},
        "looks":[{"name":"One","swatch":"rgb(1,2,3)"},{"name":"Num","swatch":4},{"name":"List","swatch":["a","b"]},{}],
        "library":[{"name":"X"},{"name":"X","mode":"M","kind":3}],"presets":[{"name":"P","kind":"user"}]})J");
    EXPECT_EQ(s.modes, (std::vector<RemoteMode>{{"Paint", false}}));
    EXPECT_EQ(s.modeNames(), std::vector<std::string>{"Paint"});
    EXPECT_EQ(s.thumbs->at("m:Paint"), "data");
    EXPECT_EQ(s.looks, (std::vector<RemoteLook>{{"One", {"#010203"}}, {"Num", {}}, {"List", {"a", "b"}}}));
    EXPECT_EQ(s.library, (std::vector<RemoteLibraryPreset>{{"X", "M", ""}}));
    EXPECT_EQ(s.presets, (std::vector<RemotePreset>{{"P", "user"}}));
}

TEST(RemoteState, DeckAndCurrentPreset)
{
    auto s =
        parsed(R"({"mode":"Paint","presets":[{"name":"P1","kind":"factory"},{"name":"P2"}],"currentPreset":"P2"})");
    EXPECT_EQ(s.deckLibrary(), (std::vector<RemoteLibraryPreset>{{"P1", "Paint", "factory"}, {"P2", "Paint", ""}}));
    EXPECT_EQ(s.currentLibraryPreset(), (RemoteLibraryPreset{"P2", "Paint", ""}));
    s.currentPresetMode = "Other";
    EXPECT_FALSE(s.currentLibraryPreset());
    s.currentPreset.reset();
    EXPECT_FALSE(s.currentLibraryPreset());
}

TEST(RemoteState, StepLibrary)
{
    RemoteState s;
    EXPECT_FALSE(s.stepLibrary(1));
    EXPECT_FALSE(s.stepLibrary(-1));
    s.library = {{"A", "M1", "f"}, {"B", "M2", "f"}, {"C", "M2", "f"}};
    s.mode = "M2";
    s.currentPreset = "C";
    struct Case {
        std::int64_t step;
        std::string expected;
    };
    for (auto c : {Case{1, "A"}, Case{-5, "B"}, Case{0, "A"}, Case{INT64_MIN, "B"}, Case{INT64_MAX, "A"}}) {
        EXPECT_EQ(s.stepLibrary(c.step)->name, c.expected) << c.step;
    }
    s.currentPreset.reset();
    EXPECT_EQ(s.stepLibrary(1)->name, "B");
    EXPECT_EQ(s.stepLibrary(-1)->name, "A");
    s.mode = "M1";
    EXPECT_EQ(s.stepLibrary(-1)->name, "C"); // the mode's first entry opens the deck
    s.mode = "None";
    EXPECT_EQ(s.stepLibrary(1)->name, "A");
    EXPECT_EQ(s.stepLibrary(-1)->name, "C");
}

} // namespace
} // namespace tazu
