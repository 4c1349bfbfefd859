#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tazu/kit/remote/RemoteMessage.hpp"

namespace tazu {
namespace {

namespace M = RemoteMessage;

TEST(RemoteMessage, ExactTexts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string name45(45, 'n');
    struct Case {
        std::string built;
        std::string expected;
    };
    const Case cases[] = {
        {M::registerText(), R"({"role":"remote","type":"register"})"},
        {M::helloText(), R"({"type":"hello"})"},
        {M::registration("c1", "Phone", "ios", std::nullopt, std::nullopt),
         R"({"cid":"c1","kind":"ios","name":"Phone","role":"remote","type":"register"})"},
        {M::registration("c1", "Phone", "ios", std::nullopt, std::string()),
         R"({"cid":"c1","kind":"ios","name":"Phone","role":"remote","type":"register"})"},
        {M::registration("c1", "A/B", "ios", AppReleaseVersion("2.4", 812, std::nullopt), std::string("tok")),
         R"({"cid":"c1","kind":"ios","macBuild":812,"marketingVersion":"2.4","name":"A\/B","role":"remote",)"
         R"("token":"tok","type":"register"})"},
        {M::registration("c", name45, "ios", std::nullopt, std::nullopt),
         R"({"cid":"c","kind":"ios","name":")" + std::string(40, 'n') + R"(","role":"remote","type":"register"})"},
        {M::hello(2, std::nullopt), R"({"data":{"protocolVersion":2},"type":"hello"})"},
        {M::hello(2, AppReleaseVersion("1.0", std::nullopt, 95)),
         R"({"data":{"iosBuild":95,"marketingVersion":"1.0","protocolVersion":2},"type":"hello"})"},
        {M::preset("A/B"), R"({"data":{"name":"A/B"},"type":"preset"})"},
        {M::preset("P", "Paint"), R"({"data":{"mode":"Paint","name":"P"},"type":"preset"})"},
        {M::presetStep(-1), R"({"data":{"dir":-1,"op":"step"},"type":"presetAdmin"})"},
        {M::presetSave("  A/B  "), R"({"data":{"op":"save","to":"A/B"},"type":"presetAdmin"})"},
        {M::presetSave("   "), R"({"data":{"op":"save","to":""},"type":"presetAdmin"})"},
        {M::presetSave(" " + name45),
         R"({"data":{"op":"save","to":")" + std::string(40, 'n') + R"("},"type":"presetAdmin"})"},
        {M::demoShow(true), R"({"data":{"action":"demo:on"},"type":"action"})"},
        {M::demoShow(false), R"({"data":{"action":"demo:off"},"type":"action"})"},
        {M::look("Noir"), R"({"data":{"name":"Noir"},"type":"look"})"},
        {M::lookStep(3), R"({"data":{"step":3},"type":"look"})"},
        {M::mode("Video"), R"({"data":{"mode":"Video"},"type":"param"})"},
        {M::param(Json{{"b", 0.5}, {"a", "x/y"}}), R"({"data":{"a":"x/y","b":0.5},"type":"param"})"},
        {M::param(Json{{"b", nan}}), ""},
        {M::param(Json{{"deep", {{"x", Json::array({1.0, std::numeric_limits<double>::infinity()})}}}}), ""},
        {M::cameraBye(), R"({"data":{"kind":"bye","sid":"jpeg"},"type":"rtc"})"},
        {M::touch(1, {{7, 0.123456, 0.5, 16}}, {}, std::nullopt, false),
         R"({"data":{"p":[[7,0.1235,0.5,16]],"s":1,"u":[]},"type":"touch"})"},
        {M::touch(2, {}, {3, 4}, M::Gesture{0.123449, 1, 0.5, 0.25}, true),
         R"({"data":{"g":[0.1234,1,0.5,0.25],"k":"clear","p":[],"s":2,"u":[3,4]},"type":"touch"})"},
        {M::touch(1, {{1, nan, 0, 1}}, {}, std::nullopt, false), ""},
        {M::touchConfig(5, 1, 1, true, std::nullopt, std::nullopt, std::nullopt),
         R"({"data":{"c":{"glow":1,"inject":true,"warp":1},"p":[],"s":5,"u":[]},"type":"touch"})"},
        {M::remoteAdmin("kick", Json{{"op", "other"}, {"cid", "r1"}}),
         R"({"data":{"cid":"r1","op":"kick"},"type":"remoteAdmin"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.built, c.expected);
    }
}

TEST(RemoteMessage, TouchLookClampsRoundsAndFilters)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        M::TouchLook look;
        std::string c; // the "c" object, or "" when none is sent
    };
    auto with = [](auto set) {
        M::TouchLook look;
        set(look);
        return look;
    };
    const Case cases[] = {
        {with([](auto& l) { l.warp = 5.0; }), R"({"warp":3})"},
        {with([](auto& l) { l.warp = -1.0; }), R"({"warp":0})"},
        {with([&](auto& l) { l.warp = nan; }), R"({"warp":3})"},
        {with([](auto& l) { l.glow = 0.125; }), R"({"glow":0.13})"},
        {with([](auto& l) { l.glow = 1.005; }), R"({"glow":1})"},
        {with([](auto& l) { l.width = 0.1; }), R"({"width":0.25})"},
        {with([](auto& l) { l.fade = 10.0; }), R"({"fade":6})"},
        {with([](auto& l) { l.fade = 0.0; }), R"({"fade":0.2})"},
        {with([](auto& l) { l.inject = false, l.color = "Neon"; }), R"({"color":"Neon","inject":false})"},
        {with([](auto& l) { l.color = "neon"; }), ""},
        {with([](auto& l) { l.color = "Purple"; }), ""},
        {M::TouchLook(), ""},
    };
    for (const auto& c : cases) {
        auto text = M::touch(1, {}, {}, std::nullopt, false, c.look);
        auto parsed = JSON::parse(text);
        ASSERT_TRUE(parsed) << text;
        const Json* look = JSON::member((*parsed)["data"], "c");
        EXPECT_EQ(look ? JSON::write(*look) : "", c.c) << text;
    }
    EXPECT_EQ(M::touchColors(), (std::vector<std::string>{"Rainbow", "Neon", "Fire", "Ice", "White"}));
}

} // namespace
} // namespace tazu
