#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/text/QueryText.hpp"

using namespace tazu;
using namespace std::string_literals;

namespace {

using Opt = std::optional<std::string>;
constexpr std::nullopt_t none = std::nullopt;

struct ItemsCase {
    const char* name;
    std::string_view query;
    QueryText::Rules rules;
    std::vector<QueryText::Item> items;
};

TEST(QueryText, ItemsUnderEachRuleSet)
{
    const auto url = QueryText::urlRules;
    const auto form = QueryText::formRules;
    const ItemsCase cases[] = {
        {"empty query", "", url, {}},
        {"empty query, form", "", form, {}},
        {"name and value, item without =", "a=1&b", url, {{"a=1", "a", "1"}, {"b", "b", none}}},
        {"empty items are items",
         "a=1&&b=2&",
         url,
         {{"a=1", "a", "1"}, {"", "", none}, {"b=2", "b", "2"}, {"", "", none}}},
        {"only the first = splits", "k=b=c", url, {{"k=b=c", "k", "b=c"}}},
        {"empty name", "=v", url, {{"=v", "", "v"}}},
        {"plus stays a plus", "a+b=c+d", url, {{"a+b=c+d", "a+b", "c+d"}}},
        {"escapes decode", "n%61me=caf%C3%A9%20au", url, {{"n%61me=caf%C3%A9%20au", "name", "café au"}}},
        {"bad escape in the value", "x=%zz&y=2", url, {{"x=%zz", "x", none}, {"y=2", "y", "2"}}},
        {"bad escape in the name", "%zz=1", url, {{"%zz=1", none, "1"}}},
        {"truncated escapes", "a=%4&b=%&c%=1", url, {{"a=%4", "a", none}, {"b=%", "b", none}, {"c%=1", none, "1"}}},
        {"NUL decodes", "x=a%00b", url, {{"x=a%00b", "x", "a\0b"s}}},
        {"non-UTF-8 is unreadable", "x=%FF&%C3=1", url, {{"x=%FF", "x", none}, {"%C3=1", none, "1"}}},
        {"form: empty pieces dropped, valueless is empty", "a=1&&b&", form, {{"a=1", "a", "1"}, {"b", "b", ""}}},
        {"form: empty value", "k=", form, {{"k=", "k", ""}}},
        {"form: =v names the key v", "=v", form, {{"=v", "v", ""}}},
        {"form: only =", "==&&", form, {}},
        {"form: plus is a blank, escaped plus is not", "a+b=c%2Bd", form, {{"a+b=c%2Bd", "a b", "c+d"}}},
        {"form: bad escape kept as written", "x=%zz+1&%=%", form, {{"x=%zz+1", "x", "%zz+1"}, {"%=%", "%", "%"}}},
        {"form: non-UTF-8 kept as written", "x=%FF", form, {{"x=%FF", "x", "%FF"}}},
        {"form: NUL decodes", "x=%00", form, {{"x=%00", "x", "\0"s}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryText::items(c.query, c.rules), c.items) << c.name;
    }
}

TEST(QueryText, ValuesKeepTheLaterOfRepeatedNames)
{
    struct Case {
        const char* name;
        std::string_view query;
        QueryText::Rules rules;
        std::map<std::string, std::string> values;
    };
    const Case cases[] = {
        {"later wins", "a=1&a=2&b=3", QueryText::urlRules, {{"a", "2"}, {"b", "3"}}},
        {"valueless and unreadable items are skipped", "a=1&a&a=%zz&%zz=4", QueryText::urlRules, {{"a", "1"}}},
        {"empty value counts", "a=1&a=", QueryText::urlRules, {{"a", ""}}},
        {"form: later wins, valueless is empty", "a=1&a=2&&b", QueryText::formRules, {{"a", "2"}, {"b", ""}}},
        {"form: k=b=c, =v and a+b",
         "k=b=c&=v&a+b=c%2Bd&x=%zz",
         QueryText::formRules,
         {{"k", "b=c"}, {"v", ""}, {"a b", "c+d"}, {"x", "%zz"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryText::values(c.query, c.rules), c.values) << c.name;
    }
}

TEST(QueryText, FirstValueTakesTheFirstItemOfTheName)
{
    struct Case {
        std::string_view query;
        Opt value;
    };
    const Case cases[] = {
        {"token=a&token=b", "a"},
        {"x=1&token=b", "b"},
        {"token&token=b", none},     // the first has no value: absent
        {"token=%zz&token=b", none}, // the first does not decode: absent
        {"%zz=1&token=b", "b"},      // an unreadable name is no match
        {"tok%65n=x", "x"},          // names compare decoded
        {"Token=x", none},           // and case-sensitively
        {"token=", ""},
        {"token=a+b", "a+b"},
        {"", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueryText::firstValue(c.query, "token"), c.value) << c.query;
    }
}

} // namespace
