// Which addresses are the frame scheme's, and which of those carry a frame through the ring.
#include <gtest/gtest.h>

#include "tazu/kit/video/FrameSchemeAddress.hpp"

using namespace tazu;

namespace {

TEST(FrameSchemeAddress, OnlyFramePostsTravelThroughTheRing)
{
    // Letter case in scheme and host does not matter. The scheme must match in full and be
    // followed by a colon, so "tazu-frames:" and a bare "tazu-frame" are both refused.
    const struct {
        const char* url;
        bool ofScheme;
        bool carried;
    } cases[] = {
        {"tazu-frame://out/f?w=2&h=2", true, true},
        {"TAZU-FRAME://Out/f", true, true},
        {"tazu-frame://rec/frame?w=2", true, true},
        {"tazu-frame://REC/audio?sr=48000", true, true},
        {"tazu-frame://rec/status", true, false},
        {"tazu-frame://rec/start?w=2", true, false},
        {"tazu-frame://rec/x/frame", true, false},
        {"tazu-frame://rec", true, false},
        {"tazu-frame://%72ec/stop", true, false},
        {"tazu-frame:///f", true, false},
        {"tazu-frame:out", true, false},
        {"tazu-frame:", true, false},
        {"http://out/f", false, false},
        {"tazu-frames://out/f", false, false},
        {"tazu-frame", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameSchemeAddress::isOfScheme(c.url), c.ofScheme) << c.url;
        EXPECT_EQ(FrameSchemeAddress::carriesFrame(c.url), c.carried) << c.url;
    }
}

} // namespace
