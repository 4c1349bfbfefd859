// FFmpeg's loader when it cannot be had: an outcome, never a crash, and not tried again.
#include <gtest/gtest.h>

#include <string>

#include "platform/media/Libav.hpp"

using namespace tazu;

TEST(Libav, FailureIsReportedOnEveryCall)
{
    const struct {
        const char* library;
        const char* named; // in the message
    } cases[] = {
        {"libtazu-no-such-library.so.0", "libtazu-no-such-library.so.0"},
        {"libm.so.6", "av_audio_fifo_alloc"}, // a library, but not FFmpeg's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        LibavLoader loader({c.library});
        const auto first = loader.load();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->rfind("the FFmpeg libraries could not be loaded: ", 0), 0u) << *first;
        EXPECT_NE(first->find(c.named), std::string::npos) << *first;
        EXPECT_EQ(loader.load(), first);
        EXPECT_EQ(loader.functions().av_frame_alloc, nullptr);
    }
}
