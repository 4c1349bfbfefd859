#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/text/UTF8.hpp"

using namespace tazu;

namespace {

struct WriteCase {
    const char* name;
    Json value;
    JSONWriteOptions options;
    std::string expected;
};

TEST(JSONWrite, ExactBytes)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const WriteCase cases[] = {
        {"whole double has no fraction", Json(1.0), {}, "1"},
        {"negative zero", Json(-0.0), {}, "0"},
        {"fraction shortest", Json(0.1), {}, "0.1"},
        {"large whole double", Json(1e20), {}, "1e+20"},
        {"NaN is null", Json(nan), {}, "null"},
        {"infinity is null", Json(-inf), {}, "null"},
        {"integers", Json::array({-5, 0, 18446744073709551615ull}), {}, "[-5,0,18446744073709551615]"},
        {"slashes escaped by default", Json("/tazu/bpm"), {}, "\"\\/tazu\\/bpm\""},
        {"slashes unescaped on request", Json("/tazu/bpm"), {false, false}, "\"/tazu/bpm\""},
        {"control characters",
         Json(std::string("a\"\\\b\f\n\r\t\x01\x1f", 10)),
         {},
         "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\""},
        {"non-ASCII stays raw", Json("caf\xC3\xA9 \xE2\x82\xAC"), {}, "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        {"invalid UTF-8 repaired",
         Json(std::string("a\xFF"
                          "b")),
         {},
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"objects compact and sorted",
         Json{{"type", "x"}, {"data", {{"b", true}, {"a", nullptr}}}},
         {true, true},
         "{\"data\":{\"a\":null,\"b\":true},\"type\":\"x\"}"},
        {"empty containers", Json{{"o", Json::object()}, {"a", Json::array()}}, {}, "{\"a\":[],\"o\":{}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::write(c.value, c.options), c.expected) << c.name;
    }
}

TEST(JSONWrite, OrderedObjectsKeepOrderUnlessSortingIsAsked)
{
    OrderedJson v = {{"pid", 1}, {"name", "a"}, {"bundleId", "b/c"}};
    EXPECT_EQ(JSON::write(v, {false, false}), "{\"pid\":1,\"name\":\"a\",\"bundleId\":\"b/c\"}");
    EXPECT_EQ(JSON::write(v, {true, true}), "{\"bundleId\":\"b\\/c\",\"name\":\"a\",\"pid\":1}");
}

TEST(JSONParse, AcceptsAndRefuses)
{
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{\"a\":1}", true},
        {"[1,2,3]", true},
        {"\"text\"", true},
        {"{\"a\":", false},
        {"{\"a\":1} trailing", false},
        {"", false},
        {std::string(512, '[') + std::string(512, ']'), true},
        {std::string(513, '[') + std::string(513, ']'), false},
        {"[\"" + std::string(600, '[') + "\"]", true}, // brackets inside a string are not nesting
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::parse(c.text).has_value(), c.ok) << c.text.substr(0, 40);
    }
}

TEST(JSONParse, InvalidUTF8IsReplacedNotThrown)
{
    auto v = JSON::parseObject("{\"name\":\"a\xC3(b\"}");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["name"], "a\xEF\xBF\xBD(b");
    EXPECT_FALSE(JSON::parseObject("[1]"));
}

TEST(JSONNumbers, CheckedIntegerConversion)
{
    EXPECT_EQ(JSON::toInt64(Json(3.7)), 3);
    EXPECT_EQ(JSON::toInt64(Json(-3.7)), -3);
    EXPECT_EQ(JSON::exactInt64(Json(3.7)), std::nullopt);
    EXPECT_EQ(JSON::exactInt64(Json(4.0)), 4);
    EXPECT_EQ(JSON::toInt64(Json(1e19)), std::nullopt);
    EXPECT_EQ(JSON::toInt64(Json(-9223372036854775808.0)), INT64_MIN);
    EXPECT_EQ(JSON::toInt64(Json(9223372036854775808.0)), std::nullopt);
    EXPECT_EQ(JSON::toInt64(Json(18446744073709551615ull)), std::nullopt);
    EXPECT_EQ(JSON::toInt64(std::nan("")), std::nullopt);
    EXPECT_EQ(JSON::toInt64(Json("5")), std::nullopt);
    EXPECT_EQ(JSON::toInt64(Json(true)), std::nullopt);
}

TEST(UTF8, RepairFollowsMaximalSubparts)
{
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\x80", r},
        {"\xE0\x80", r + r},         // E0 needs A0..BF next: two separate faults
        {"\xE1\x80", r},             // a truncated but valid prefix is one fault
        {"\xED\xA0\x80", r + r + r}, // surrogates are not UTF-8
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTF8::repaired(c.in), c.out);
        EXPECT_EQ(UTF8::isValid(c.in), c.in == c.out);
    }
    EXPECT_EQ(UTF8::prefixOnBoundary("a\xC3\xA9", 2), "a");
    EXPECT_EQ(UTF8::prefixOnBoundary("a\xC3\xA9", 3), "a\xC3\xA9");
}

} // namespace
