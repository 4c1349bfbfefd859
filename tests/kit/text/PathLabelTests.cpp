#include <gtest/gtest.h>

#include <string>

#include "tazu/kit/text/PathLabel.hpp"

using namespace tazu;

namespace {

TEST(PathLabel, TheHomeFolderIsMatchedOnAFolderBoundary)
{
    struct Case {
        const char* path;
        const char* home;
        const char* label;
    };
    const Case cases[] = {
        {"/home/ann/rec", "/home/ann", "~/rec"},
        {"/home/ann", "/home/ann", "~"},
        {"/home/ann/", "/home/ann", "~/"},
        {"/home/ann/rec", "/home/ann/", "~/rec"},
        {"/home/anna/rec", "/home/ann", "/home/anna/rec"},
        {"/home/ann-old", "/home/ann", "/home/ann-old"},
        {"/home/an", "/home/ann", "/home/an"},
        {"/srv/rec", "/home/ann", "/srv/rec"},
        {"/home/ann/rec", "", "/home/ann/rec"},
        {"/home/ann/rec", "relative", "/home/ann/rec"},
        {"/srv/rec", "/", "/srv/rec"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathLabel::homeAsTilde(c.path, c.home), c.label) << c.path << " under " << c.home;
    }
}

} // namespace
