#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tazu/kit/showstate/ShowState.hpp"

using namespace tazu;

namespace {

ShowStateSnapshot minimal()
{
    ShowStateSnapshot s;
    s.mode = "tunnel";
    s.updatedAt = 1700000000.5;
    return s;
}

ShowStateSnapshot full()
{
    ShowStateSnapshot s = minimal();
    s.ftStyle = 3;
    s.modePreset = "a/b";
    s.look = "neon";
    s.outputOpen = true;
    s.outputScreen = 1;
    s.outputFullscreen = true;
    s.cleanExit = true;
    s.dynamics["zeta"] = JSONValue::makeNumber(0.25);
    s.dynamics["alpha"] = JSONValue::makeObject(
        {{"y", JSONValue::makeBool(true)}, {"b", JSONValue::makeArray({JSONValue(), JSONValue::makeString("x")})}});
    return s;
}

TEST(ShowStateSnapshot, WritesExactSortedBytes)
{
    EXPECT_EQ(*minimal().jsonData(), R"({"cleanExit":false,"dynamics":{},"mode":"tunnel","outputFullscreen":false,)"
                                     R"("outputOpen":false,"updatedAt":1700000000.5,"version":1})");
    EXPECT_EQ(*full().jsonData(),
              R"({"cleanExit":true,"dynamics":{"alpha":{"b":[null,"x"],"y":true},"zeta":0.25},"ftStyle":3,)"
              R"("look":"neon","mode":"tunnel","modePreset":"a\/b","outputFullscreen":true,"outputOpen":true,)"
              R"("outputScreen":1,"updatedAt":1700000000.5,"version":1})");
}

TEST(ShowStateSnapshot, RoundTripsThroughItsBytes)
{
    for (const auto& s : {minimal(), full()}) {
        auto back = ShowStateSnapshot::decode(*s.jsonData());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
}

TEST(ShowStateSnapshot, NonFiniteNumbers)
{
    auto s = minimal();
    s.dynamics["inf"] = JSONValue::makeNumber(std::numeric_limits<double>::infinity());
    s.dynamics["nan"] = JSONValue::makeNumber(std::nan(""));
    EXPECT_EQ(*s.jsonData(), R"({"cleanExit":false,"dynamics":{"inf":0,"nan":0},"mode":"tunnel",)"
                             R"("outputFullscreen":false,"outputOpen":false,"updatedAt":1700000000.5,"version":1})");
    s.updatedAt = std::nan("");
    EXPECT_FALSE(s.jsonData());
}

TEST(ShowStateSnapshot, DecodingRules)
{
    const std::string base = R"("version":1,"mode":"m","dynamics":{},"outputOpen":false,)"
                             R"("outputFullscreen":false,"cleanExit":false,"updatedAt":5)";
    struct Case {
        std::string json;
        bool decodes;
    } cases[] = {
        {"{" + base + "}", true},
        {"{" + base + R"(,"ftStyle":null,"look":null})", true},
        {"{" + base + R"(,"ftStyle":"3"})", false},
        {"{" + base + R"(,"outputScreen":1.5})", false},
        {"{" + base + R"(,"modePreset":7})", false},
        {"{" + base + R"(,"newerField":{"x":1}})", true},
        {R"({"version":1,"mode":"m","outputOpen":false,"outputFullscreen":false,"cleanExit":false,"updatedAt":5})",
         false},
        {R"({"version":1,"mode":"m","dynamics":[],"outputOpen":false,"outputFullscreen":false,"cleanExit":false,)"
         R"("updatedAt":5})",
         false},
        {R"({"version":1,"mode":"m","dynamics":{},"outputOpen":1,"outputFullscreen":false,"cleanExit":false,)"
         R"("updatedAt":5})",
         false},
        {R"({"version":99,"mode":"m","dynamics":{},"outputOpen":false,"outputFullscreen":false,"cleanExit":false,)"
         R"("updatedAt":true})",
         false},
        {"[1]", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShowStateSnapshot::decode(c.json).has_value(), c.decodes) << c.json;
    }
    auto s = ShowStateSnapshot::decode("{" + base + R"(,"ftStyle":null,"newerField":2})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->ftStyle);
    EXPECT_EQ(s->jsonData()->find("newerField"), std::string::npos);
}

TEST(JSONValue, BooleansAndNumbersStayApart)
{
    auto parsed = JSON::parse(R"({"t":true,"one":1,"big":12345678901,"s":"x","n":null,"a":[false,2.5]})");
    ASSERT_TRUE(parsed);
    auto v = JSONValue::fromAny(*parsed);
    ASSERT_EQ(v.kind(), JSONValue::Kind::object);
    const auto& o = v.objectValue();
    EXPECT_EQ(o.at("t"), JSONValue::makeBool(true));
    EXPECT_EQ(o.at("one"), JSONValue::makeNumber(1));
    EXPECT_NE(o.at("one"), JSONValue::makeBool(true));
    EXPECT_EQ(o.at("big"), JSONValue::makeNumber(12345678901.0));
    EXPECT_EQ(o.at("n"), JSONValue());
    EXPECT_EQ(o.at("a"), JSONValue::makeArray({JSONValue::makeBool(false), JSONValue::makeNumber(2.5)}));
    EXPECT_EQ(v.toAny(), Json::parse(R"({"t":true,"one":1.0,"big":12345678901.0,"s":"x","n":null,"a":[false,2.5]})"));
}

TEST(JSONValue, EqualityFollowsDoubles)
{
    EXPECT_NE(JSONValue::makeNumber(std::nan("")), JSONValue::makeNumber(std::nan("")));
    EXPECT_EQ(JSONValue::makeNumber(0.0), JSONValue::makeNumber(-0.0));
    EXPECT_NE(JSONValue::makeString("1"), JSONValue::makeNumber(1));
}

TEST(JSONValue, UnsupportedKinds)
{
    Json binary = Json::binary({1, 2, 3});
    EXPECT_EQ(JSONValue::fromAny(binary), JSONValue());
    EXPECT_FALSE(JSONValue::decode(Json::array({1, binary})));
    EXPECT_TRUE(JSONValue::decode(Json::array({1, nullptr})));
}

} // namespace
