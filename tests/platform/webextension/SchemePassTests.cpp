// Passes for frame-scheme requests with a body: the address the service sees is exactly the one the
// page asked for, and a pass lets one request out, never a second or a made-up one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/webextension/SchemePass.hpp"

namespace tazu {
namespace {

const std::string pass = "0123456789abcdef0123456789abcdef";

TEST(SchemePass, TakingThePassGivesBackTheAddressAsThePageWroteIt)
{
    const struct {
        std::string url;
        std::optional<std::string> address; // nullopt: no pass found
    } cases[] = {
        {"tazu-frame://out/f?w=2&h=2&tazu-pass=" + pass, "tazu-frame://out/f?w=2&h=2"},
        {"tazu-frame://rec/frame?tazu-pass=" + pass, "tazu-frame://rec/frame"},
        {"tazu-frame://out/f??tazu-pass=" + pass, "tazu-frame://out/f?"},
        {"tazu-frame://out/f?w=2&tazu-pass=" + pass + "#top", "tazu-frame://out/f?w=2#top"},
        {"tazu-frame://out/f?w=2", std::nullopt},
        {"tazu-frame://out/f#tazu-pass=" + pass, std::nullopt},
        {"tazu-frame://out/f?tazu-pass=" + pass + "&w=2", std::nullopt}, // not the last item
        {"tazu-frame://out/f?xtazu-pass=" + pass, std::nullopt},
        {"tazu-frame://out/f?tazu-pass=" + pass.substr(1), std::nullopt}, // too short
        {"tazu-frame://out/f?tazu-pass=0123456789ABCDEF0123456789ABCDEF", std::nullopt},
        {"tazu-frame://out/f?tazu-pass=0123456789abcdef0123456789abcdeg", std::nullopt},
    };
    for (const auto& c : cases) {
        auto taken = SchemePass::take(c.url);
        ASSERT_EQ(taken.has_value(), c.address.has_value()) << c.url;
        if (taken) {
            EXPECT_EQ(taken->address, *c.address) << c.url;
            EXPECT_EQ(taken->pass, pass) << c.url;
        }
    }
}

TEST(SchemePass, APassLetsOneRequestOut)
{
    SchemePass::Book book(2);
    auto first = book.issue();
    auto second = book.issue();
    EXPECT_EQ(first.size(), SchemePass::passLength);
    EXPECT_NE(first, second);
    EXPECT_TRUE(SchemePass::take("tazu-frame://out/f?tazu-pass=" + first)) << "a pass the wrapper can append";
    EXPECT_TRUE(book.redeem(second));
    EXPECT_FALSE(book.redeem(second)) << "used once";
    EXPECT_FALSE(book.redeem(pass)) << "never given out";
    auto third = book.issue();
    auto fourth = book.issue(); // past the limit: the oldest open pass is forgotten
    EXPECT_FALSE(book.redeem(first));
    EXPECT_TRUE(book.redeem(fourth));
    EXPECT_TRUE(book.redeem(third));
}

} // namespace
} // namespace tazu
