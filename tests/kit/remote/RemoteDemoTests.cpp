/*
 * Exercises the offline demo that stands in for a connected show. Demo::catalog() supplies the
 * modes, presets, looks and controls, initialState() turns them into an opening state, and apply()
 * changes that state from a JSON message and returns whether it was accepted. autoStep() advances
 * the same state while the demo show is on. Several tests carry one state through a chain of
 * calls, so their later expectations depend on the earlier steps.
 */
#include <gtest/gtest.h>

#include <set>

#include "tazu/kit/remote/RemoteDemo.hpp"
#include "tazu/kit/remote/RemoteMessage.hpp"

namespace tazu {
namespace {

namespace Demo = RemoteDemo;

// The decoder answers malformed data with dropped entries or empty lists instead of an error, so a
// damaged catalogue would load quietly. These totals are what reveals the loss, and they must be
// updated whenever the embedded data changes.
TEST(RemoteDemoCatalog, EmbeddedCounts)
{
    const auto& c = Demo::catalog();
    EXPECT_EQ(c.startMode, "Paint");
    EXPECT_EQ(c.startLook, "Clean");
    EXPECT_EQ(c.modes, RemoteModes::all());
    ASSERT_EQ(c.looks.size(), 23u);
    EXPECT_EQ(c.looks.back().name, "Crackle Glow");
    for (const auto& look : c.looks) {
        EXPECT_EQ(look.swatch.size(), 7u) << look.name;
    }
    EXPECT_EQ(c.looks.front().swatch,
              (std::vector<std::string>{"#14141a", "#d9404d", "#f2b340", "#4dbf73", "#4080e6", "#a659d9", "#ebebe6"}));
    std::size_t presets = 0;
    for (const auto& [mode, names] : c.presets) {
        presets += names.size();
    }
    EXPECT_EQ(presets, 195u);
    EXPECT_EQ(c.presets.size(), 28u);
    EXPECT_EQ(c.presets.at("Studio").size(), 16u);

    // Adds to counters owned by the caller, so the slider, select and check totals span both the
    // shared and the per-mode controls, while control counts and keys are kept apart.
    auto tally = [](const std::vector<Demo::Section>& sections, std::size_t& controls, std::size_t& sliders,
                    std::size_t& selects, std::size_t& checks, std::set<std::string>& keys) {
        for (const auto& s : sections) {
            for (const auto& ctl : s.controls) {
                ++controls;
                keys.insert(ctl.key);
                // holds_alternative yields a bool, which adds 0 or 1.
                sliders += std::holds_alternative<Demo::Control::Slider>(ctl.kind);
                selects += std::holds_alternative<Demo::Control::Select>(ctl.kind);
                checks += std::holds_alternative<Demo::Control::Check>(ctl.kind);
            }
        }
    };
    std::size_t sharedControls = 0, modeControls = 0, sliders = 0, selects = 0, checks = 0, modeSections = 0;
    std::set<std::string> sharedKeys, modeKeys;
    tally(c.shared, sharedControls, sliders, selects, checks, sharedKeys);
    for (const auto& [mode, sections] : c.controls) {
        modeSections += sections.size();
        EXPECT_EQ(sections.front().title, "Dynamics") << mode;
        tally(sections, modeControls, sliders, selects, checks, modeKeys);
    }
    EXPECT_EQ(c.shared.size(), 2u);
    EXPECT_EQ(sharedControls, 20u);
    EXPECT_EQ(c.controls.size(), 28u);
    EXPECT_EQ(modeSections, 143u);
    EXPECT_EQ(modeControls, 726u);
    // Fewer keys than controls means that keys repeat: 726 - 650 = 76 controls reuse one already
    // seen. A key on its own therefore does not identify a single control across the catalogue.
    EXPECT_EQ(modeKeys.size(), 650u);
    // The three kinds account for every control: 611 + 115 + 20 = 746, which is the 20 shared plus
    // the 726 per-mode ones.
    EXPECT_EQ(sliders, 611u);
    EXPECT_EQ(selects, 115u);
    EXPECT_EQ(checks, 20u);
}

TEST(RemoteDemoCatalog, TellingRows)
{
    // Returns the first control with the key among the sections given for the mode. A miss is
    // recorded with ADD_FAILURE, because the ASSERT macros cannot be used in a function that
    // returns a value, and an empty control is handed back.
    auto find = [](std::string_view mode, std::string_view key) {
        for (const auto& s : Demo::controls(mode)) {
            for (const auto& c : s.controls) {
                if (c.key == key) {
                    return c;
                }
            }
        }
        ADD_FAILURE() << key;
        return Demo::Control{};
    };
    auto shape = find("Paint", "spShape");
    EXPECT_EQ(shape.label, "Object: Splash Type");
    EXPECT_EQ(std::get<Demo::Control::Select>(shape.kind).options,
              (std::vector<std::string>{"Mixed", "Crowns", "Ropes", "Spray"}));
    // The std::string is spelled out so that the value holds text; a bare literal is a pointer,
    // which can convert to bool.
    EXPECT_EQ(shape.initial, Demo::DemoValue{std::string("Mixed")});
    auto rate = find("Paint", "spRate");
    EXPECT_EQ(std::get<Demo::Control::Slider>(rate.kind), (Demo::Control::Slider{0.2, 6, 0.05}));
    EXPECT_EQ(rate.initial, Demo::DemoValue{2.2});
    EXPECT_EQ(find("3D Fractal", "frStudio").initial, Demo::DemoValue{true});
    EXPECT_EQ(std::get<Demo::Control::Select>(find("Wormhole", "whWall").kind).options.size(), 27u);
    EXPECT_EQ(std::get<Demo::Control::Select>(find("Crystal Corridor", "ccPanel").kind).options.size(), 28u);
    EXPECT_EQ(std::get<Demo::Control::Select>(find("Studio", "soBackMode").kind).options.size(), 25u);
    EXPECT_EQ(find("Paint", "tonemapMode").initial, Demo::DemoValue{std::string("AgX")});

    auto inferno = Demo::controls("Inferno");
    // The shared sections come after the mode's own, so Inferno has four of its own, with the
    // shared pair at 4 and 5.
    ASSERT_EQ(inferno.size(), 6u);
    EXPECT_EQ(inferno[4].title, "Color Grade");
    EXPECT_EQ(inferno[5].title, "Post FX");
    // An unknown mode is not an error: it gets the two shared sections.
    EXPECT_EQ(Demo::controls("No Such Mode").size(), 2u);
}

TEST(RemoteDemoCatalog, DecodingRules)
{
    // Empty text, a non-object and broken JSON give an empty catalogue without throwing.
    EXPECT_EQ(Demo::decode(""), Demo::Catalog{});
    EXPECT_EQ(Demo::decode("[]"), Demo::Catalog{});
    EXPECT_EQ(Demo::decode("{nope"), Demo::Catalog{});
    // One element of the wrong type discards the whole list, not just that element; the preset map
    // behaves the same way.
    EXPECT_TRUE(Demo::decode(R"({"modes":["A",1]})").modes.empty());
    EXPECT_TRUE(Demo::decode(R"({"presets":{"A":["x"],"B":"y"}})").presets.empty());
    // A look without a name is dropped on its own, and a swatch given as a single string becomes a
    // list of one. A missing swatch is allowed and stays empty. An element that is not an object,
    // as in the check below, empties the whole list.
    auto looks = Demo::decode(R"({"looks":[{"swatch":"#fff"},{"name":"H","swatch":"#123456"},{"name":"N"}]})").looks;
    EXPECT_EQ(looks, (std::vector<RemoteLook>{{"H", {"#123456"}}, {"N", {}}}));
    EXPECT_TRUE(Demo::decode(R"({"looks":[{"name":"A"},"x"]})").looks.empty());

    // Wraps a single control in the smallest valid section. A section left without controls is
    // dropped, so an empty shared list means that the control was refused.
    auto one = [](const std::string& control) -> std::optional<Demo::Control> {
        auto c = Demo::decode(R"({"shared":[{"title":"T","ctls":[)" + control + "]}]}");
        if (c.shared.empty()) {
            return std::nullopt;
        }
        return c.shared[0].controls[0];
    };
    using Slider = Demo::Control::Slider;
    // A slider needs a minimum below its maximum; equal ends leave no range.
    EXPECT_FALSE(one(R"({"k":"a","l":"A","t":"slider","min":1,"max":1})"));
    // A step of zero or less is replaced by 0.01, so the slider can still move.
    EXPECT_EQ(std::get<Slider>(one(R"({"k":"a","l":"A","t":"slider","min":0,"max":5,"step":0})")->kind).step, 0.01);
    EXPECT_EQ(std::get<Slider>(one(R"({"k":"a","l":"A","t":"slider","min":0,"max":5,"step":-1})")->kind).step, 0.01);
    // The initial value is clamped into the range, 7 to 5 here, and a missing one starts at the
    // minimum, 2 in the next check.
    EXPECT_EQ(one(R"({"k":"a","l":"A","t":"slider","min":0,"max":5,"v":7})")->initial, Demo::DemoValue{5.0});
    EXPECT_EQ(one(R"({"k":"a","l":"A","t":"slider","min":2,"max":5})")->initial, Demo::DemoValue{2.0});
    EXPECT_FALSE(one(R"({"k":"a","l":"A","t":"select","o":[]})"));
    // Unlike a slider's value, a select's initial text is kept even when it is not among the
    // options.
    EXPECT_EQ(one(R"({"k":"a","l":"A","t":"select","o":["x"],"v":"z"})")->initial, Demo::DemoValue{std::string("z")});
    // Text is not read as a flag, so a quoted true leaves the box unchecked.
    EXPECT_EQ(one(R"({"k":"a","l":"A","t":"check","v":"true"})")->initial, Demo::DemoValue{false});
    EXPECT_FALSE(one(R"({"k":"a","l":"A","t":"knob"})"));
    EXPECT_FALSE(one(R"({"k":"a","t":"check"})"));
    // A section without a title is dropped even if its control is good. For per-mode controls, the
    // mode keeps its entry with an empty list, which is why at("M") below does not throw.
    EXPECT_TRUE(Demo::decode(R"({"shared":[{"ctls":[{"k":"a","l":"A","t":"check"}]}]})").shared.empty());
    EXPECT_TRUE(Demo::decode(R"({"controls":{"M":[{"title":"T","ctls":[{"t":"x"}]}]}})").controls.at("M").empty());
}

TEST(RemoteDemo, OpeningState)
{
    auto s = Demo::initialState();
    EXPECT_EQ(s.mode, "Paint");
    // The state's preset list covers the current mode, six for Paint, while the library holds the
    // 195 of the full catalogue.
    ASSERT_EQ(s.presets.size(), 6u);
    EXPECT_EQ(s.presets.front(), (RemotePreset{"Carnival Burst", "factory"}));
    EXPECT_EQ(s.presets.back().name, "Drip Wall (canvas)");
    EXPECT_EQ(s.currentPreset, "Carnival Burst");
    EXPECT_EQ(s.currentPresetMode, "Paint");
    EXPECT_EQ(s.currentLook, "Clean");
    EXPECT_EQ(s.modes.size(), 28u);
    EXPECT_EQ(s.library.size(), 195u);
    EXPECT_EQ(s.transitionMode, "Morph");
    EXPECT_EQ(s.demoShow, (RemoteDemoShow{false, false, std::nullopt}));
    EXPECT_FALSE(s.thumbs);
}

TEST(RemoteDemo, ApplyingMessages)
{
    namespace M = RemoteMessage;
    auto s = Demo::initialState();
    // A refused message must return false and also leave the state exactly as it was, so nothing
    // may be written before the message is fully checked.
    auto unchanged = [&](const std::string& message) {
        auto before = s;
        EXPECT_FALSE(Demo::apply(message, s)) << message;
        EXPECT_EQ(s, before) << message;
    };
    // Paint is already the current mode, and Holi Burst belongs to Color Powder, so it is not
    // found without naming that mode. The blank name trims to nothing, the direction is text
    // instead of a number, and 1e300 is too large for a step.
    for (const std::string& m : {M::mode("Paint"), M::mode("Nope"), M::preset("Holi Burst"), M::look("No Look"),
                                 M::presetSave("   "), M::action("play"), std::string("not json"),
                                 std::string(R"({"type":"presetAdmin","data":{"op":"step","dir":"1"}})"),
                                 std::string(R"({"type":"look","data":{"step":1e300}})"), M::cameraBye()}) {
        unchanged(m);
    }
    EXPECT_TRUE(Demo::apply(M::mode("Geode"), s));
    EXPECT_EQ(s.mode, "Geode");
    // Changing the mode clears the current preset, whereas choosing a preset together with its
    // mode, as below, sets both.
    EXPECT_FALSE(s.currentPreset);
    EXPECT_TRUE(Demo::apply(M::preset("Holi Burst", "Color Powder"), s));
    EXPECT_EQ(s.mode, "Color Powder");
    EXPECT_EQ(s.currentPreset, "Holi Burst");

    // Saving: trimmed, 40 characters, once per name; "to" and the older "name".
    EXPECT_TRUE(Demo::apply(M::presetSave("  Mine  "), s));
    EXPECT_TRUE(Demo::apply(M::presetSave("Mine"), s));
    EXPECT_TRUE(Demo::apply(R"({"type":"presetAdmin","data":{"op":"save","name":"Old"}})", s));
    EXPECT_EQ(s.currentPreset, "\u2605 Old");
    EXPECT_TRUE(
        Demo::apply(R"({"type":"presetAdmin","data":{"op":"save","name":")" + std::string(50, 'x') + "\"}}", s));
    // The star and space are added after the cut, so the limit of 40 applies to the name alone.
    EXPECT_EQ(s.currentPreset, "\u2605 " + std::string(40, 'x'));
    auto users = std::count_if(s.library.begin(), s.library.end(), [](const auto& e) { return e.kind == "user"; });
    // Four saves leave three entries: the second Mine is accepted but adds nothing.
    EXPECT_EQ(users, 3);
    EXPECT_EQ(s.library[12], (RemoteLibraryPreset{"\u2605 Mine", "Color Powder", "user"})); // after its 6 + 6 factory
    EXPECT_EQ(s.presets[6], (RemotePreset{"\u2605 Mine", "user"}));

    EXPECT_TRUE(Demo::apply(M::mode("Paint"), s));
    EXPECT_TRUE(Demo::apply(M::mode("Color Powder"), s));
    // Coming back to a mode rebuilds its list from the library, so the saved presets return: 6
    // factory + 3 saved = 9.
    EXPECT_EQ(s.presets.size(), 9u);
    EXPECT_EQ(s.presets[6].name, "\u2605 Mine");

    // Stepping presets and looks.
    EXPECT_TRUE(Demo::apply(M::presetStep(-1), s));
    EXPECT_EQ(s.currentPreset, s.presets.back().name);
    // One step forward from the last entry wraps round to the first.
    EXPECT_TRUE(Demo::apply(M::presetStep(1), s));
    EXPECT_EQ(s.currentPreset, s.presets.front().name);
    EXPECT_TRUE(Demo::apply(M::look("Crackle Glow"), s));
    // Crackle Glow is the last of the looks, so the step wraps to Clean.
    EXPECT_TRUE(Demo::apply(M::lookStep(1), s));
    EXPECT_EQ(s.currentLook, "Clean");
    // The fraction is cut toward zero, -1.9 to -1, which goes back to the last look; rounding down
    // to -2 would land one earlier.
    EXPECT_TRUE(Demo::apply(R"({"type":"look","data":{"step":-1.9}})", s));
    EXPECT_EQ(s.currentLook, "Crackle Glow");

    // The demo show switch.
    EXPECT_TRUE(Demo::apply(M::action("demo:toggle"), s));
    EXPECT_EQ(s.demoShow, (RemoteDemoShow{true, false, "start"}));
    EXPECT_TRUE(Demo::apply(M::action("demo:toggle"), s));
    EXPECT_EQ(s.demoShow, (RemoteDemoShow{false, false, std::nullopt}));
    // Switching off a show that is already off still counts as accepted, unlike choosing the
    // current mode again.
    EXPECT_TRUE(Demo::apply(M::demoShow(false), s));
}

TEST(RemoteDemo, SteppedNeverOverflows)
{
    std::vector<std::string> names = {"a", "b", "c"};
    struct Case {
        std::optional<std::string> current;
        std::int64_t step;
        std::string expected;
    };
    // A missing or unknown name counts as position -1, so step 1 gives a, and step -3 gives -4,
    // which wraps to 2, c. For the extremes the step is reduced before the addition: INT64_MAX
    // leaves 1 when divided by 3, so b at 1 moves to 2, while c at 2 moves to 3 and wraps to a.
    const Case cases[] = {
        {"c", 1, "a"},   {"a", -1, "c"},        {std::nullopt, 0, "c"}, {std::nullopt, 1, "a"},
        {"zz", -3, "c"}, {"b", INT64_MAX, "c"}, {"b", INT64_MIN, "c"},  {"c", INT64_MAX, "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Demo::stepped(names, c.current, c.step), c.expected) << c.step;
    }
}

TEST(RemoteDemo, AutoStep)
{
    auto s = Demo::initialState();
    auto before = s;
    Demo::autoStep(s, 3);
    EXPECT_EQ(s, before); // the show is off
    // Turning the show on comes first, because autoStep leaves the state alone while it is off.
    Demo::apply(RemoteMessage::demoShow(true), s);
    // Counts 0 and -1 move to the next preset within Paint. Count 3 moves on to the next mode
    // instead and selects its first preset, where a plain mode message would leave none selected.
    Demo::autoStep(s, 0);
    EXPECT_EQ(s.currentPreset, "Crown Storm");
    Demo::autoStep(s, -1);
    EXPECT_EQ(s.currentPreset, "Honey Ropes");
    Demo::autoStep(s, 3);
    EXPECT_EQ(s.mode, "Color Powder");
    EXPECT_EQ(s.currentPreset, "Holi Burst");
    EXPECT_EQ(s.demoShow->reason, "timer");
    // The mode is set directly, without apply, so the preset list still belongs to the former
    // mode. The step at count 7 has to work from the mode name, and goes from Studio to Paint.
    s.mode = "Studio";
    Demo::autoStep(s, 7);
    EXPECT_EQ(s.mode, "Paint");
}

TEST(RemoteDemo, Banner)
{
    // The dash is the character U+2014, so a plain hyphen in the banner would fail.
    EXPECT_EQ(Demo::bannerText, "Demo \u2014 connect a Mac to control a live show");
}

} // namespace
} // namespace tazu
