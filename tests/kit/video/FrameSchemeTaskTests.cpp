/*
 * Checks how many body bytes a post may bring, which is derived from its host, path and query and
 * capped by a ceiling that the caller passes in.
 */
#include "tazu/kit/video/FrameSchemeTask.hpp"

#include <gtest/gtest.h>

namespace tazu {
namespace {

TEST(FrameSchemeBodyLimit, AFrameMayBringItsOwnSizeAndEverythingElseTheCeiling)
{
    // This is 1,073,741,824 bytes. The 65536 × 65536 RGBA row would need 17,179,869,184 and is cut
    // down to it.
    constexpr std::uint64_t ceiling = 1 << 30;
    // A frame size that is missing, not positive, unreadable or too large to compute allows 0
    // bytes. Audio is more lenient: a missing or unreadable rate becomes 48000, channels are kept
    // within 1 and 2, and 1e12 is lowered to 384000, though a negative rate still gives 0. The
    // path is percent-decoded and its last part decides, so "/a/fr%61me/" counts as a frame.
    const struct {
        std::string host, path, query;
        std::uint64_t limit;
    } cases[] = {
        {"out", "/f", "w=16&h=16", 384}, // NV12: 256 luma + 64 U-V pairs
        {"out", "/f", "w=16&h=16&fmt=rgba", 1024},
        {"out", "/f", "w=3&h=3", 11}, // chroma halves rounded down
        {"out", "/f", "w=0&h=16", 0},
        {"out", "/f", "w=-16&h=16", 0},
        {"out", "/f", "w=16px&h=16", 0},
        {"out", "/f", "w=3037000500&h=3037000500&fmt=rgba", 0}, // past 64 bits
        {"out", "/f", "w=65536&h=65536&fmt=rgba", ceiling},
        {"rec", "/frame", "w=16&h=16&fmt=rgba", 384}, // the recorder's frames are NV12
        {"rec", "/a/fr%61me/", "w=16&h=16", 384},
        {"rec", "/frame", "", 0},
        // Audio: five seconds of 32-bit samples at the post's rate and channels.
        {"rec", "/audio", "sr=48000&ch=2", 5 * 48000 * 2 * 4},
        {"rec", "/audio", "", 5 * 48000 * 2 * 4},
        {"rec", "/audio", "sr=44100&ch=1", 5 * 44100 * 1 * 4},
        {"rec", "/audio", "sr=44100&ch=0", 5 * 44100 * 1 * 4},
        {"rec", "/audio", "sr=44100&ch=6", 5 * 44100 * 2 * 4},
        {"rec", "/audio", "sr=fast&ch=two", 5 * 48000 * 2 * 4},
        {"rec", "/audio", "sr=1e12", 5 * 384000 * 2 * 4},
        {"rec", "/audio", "sr=-48000", 0},
        {"rec", "/start", "w=16&h=16", ceiling},
    };
    for (const auto& c : cases) {
        FrameSchemeTask task;
        task.host = c.host;
        task.path = c.path;
        task.query = c.query;
        EXPECT_EQ(frameSchemeBodyLimit(task, ceiling), c.limit) << c.host << c.path << "?" << c.query;
    }
}

} // namespace
} // namespace tazu
