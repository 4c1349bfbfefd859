/*
 * Checks how audio capture names, process entries and backend choices behave at their edges. Raw
 * strings and dictionaries are read strictly: what does not match exactly gives nullopt rather
 * than a default. The policy tests are tables of inputs and expected results, run in a loop that
 * labels each failure with its case. The app list is compared as a whole vector, so the order of
 * the rows counts as much as their content.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "tazu/kit/audio/AudioCapture.hpp"
#include "tazu/kit/audio/AudioCapturePolicy.hpp"

using namespace tazu;

namespace {

TEST(AudioCapture, RawStringsMatchExactly)
{
    EXPECT_EQ(audioCaptureTCCState("timedOut"), AudioCaptureTCCState::timedOut);
    EXPECT_EQ(audioCaptureTCCState("timedout"), std::nullopt);
    EXPECT_EQ(audioCaptureTCCState("TimedOut"), std::nullopt);
    EXPECT_EQ(audioCaptureModeKind(""), std::nullopt);
    EXPECT_EQ(audioCaptureModeKind("app"), AudioCaptureModeKind::app);
    for (auto backend : {AudioCaptureBackend::coreAudioProcessTap, AudioCaptureBackend::screenCaptureKitFallback,
                         AudioCaptureBackend::unavailable}) {
        EXPECT_EQ(audioCaptureBackend(rawValue(backend)), backend);
    }
    EXPECT_EQ(audioCaptureBackend("Unavailable"), std::nullopt);
}

TEST(AudioCapture, EntryDictionaryKeepsTheUnsignedIdAndReadsBack)
{
    // 4294967295 is the largest unsigned 32-bit value; passing through a signed 32-bit integer
    // would turn it into -1. The padded name must also come back untrimmed.
    AudioProcessEntry entry{7, 4294967295u, "org.x", " Music ", true};
    auto dict = entry.toDict();
    EXPECT_EQ(dict["processObjectId"].get<std::uint64_t>(), 4294967295u);
    EXPECT_EQ(AudioProcessEntry::fromDict(dict), entry);

    // Each bad dictionary starts from a fresh copy of the good one, so a refusal can only come
    // from the single change made to it.
    auto without = dict;
    without.erase("name");
    EXPECT_EQ(AudioProcessEntry::fromDict(without), std::nullopt);
    auto wrongType = dict;
    // A JSON number is not a boolean, so 1 is refused rather than read as true.
    wrongType["isAudioActive"] = 1;
    EXPECT_EQ(AudioProcessEntry::fromDict(wrongType), std::nullopt);
    auto negativeId = dict;
    negativeId["processObjectId"] = -1;
    EXPECT_EQ(AudioProcessEntry::fromDict(negativeId), std::nullopt);
}

TEST(AudioCapturePolicy, BackendByVersion)
{
    using B = AudioCaptureBackend;
    // The rows sit on both sides of each boundary: 14.1.2 still gets the fallback while 14.2.0
    // gets the process tap, and 12.7.0 gets nothing while 13.0.0 gets the fallback.
    const std::pair<AudioCapturePolicy::OSVersion, B> cases[] = {
        {{14, 2, 0}, B::coreAudioProcessTap},
        {{14, 4, 1}, B::coreAudioProcessTap},
        {{15, 0, 0}, B::coreAudioProcessTap},
        {{26, 0, 0}, B::coreAudioProcessTap},
        {{13, 0, 0}, B::screenCaptureKitFallback},
        {{13, 6, 7}, B::screenCaptureKitFallback},
        {{14, 0, 0}, B::screenCaptureKitFallback},
        {{14, 1, 2}, B::screenCaptureKitFallback},
        {{12, 7, 0}, B::unavailable},
        {{11, 0, 0}, B::unavailable},
        {{-1, 9, 0}, B::unavailable},
    };
    for (const auto& [version, backend] : cases) {
        EXPECT_EQ(AudioCapturePolicy::selectBackend(version), backend) << version.major << "." << version.minor;
    }
}

struct CurateCase {
    const char* what;
    std::vector<AudioProcessEntry> rows;
    std::vector<AudioProcessEntry> expected;
};

TEST(AudioCapturePolicy, CuratesTheAppList)
{
    // A program starts in the "C" locale, which is not bound to treat É and é as one letter; the
    // ÉCOLE case needs them to tie so that pid 2 comes before pid 3.
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::int32_t self = 500;
    // Rows sharing pid 42 differ in their other fields, so the expected row shows which one
    // survived and that nothing was mixed in from the other.
    const CurateCase cases[] = {
        {"empty", {}, {}},
        {"bad pids and self", {{0, 1, "", "a", true}, {-1, 1, "", "b", true}, {self, 1, "", "me", true}}, {}},
        {"blank names dropped, padded kept",
         {{1, 0, "", "   ", false}, {2, 0, "", "\n", false}, {3, 0, "", " Music ", false}},
         {{3, 0, "", " Music ", false}}},
        {"an active row replaces an inactive one whole",
         {{42, 1, "a", "A", false}, {42, 2, "b", "B", true}},
         {{42, 2, "b", "B", true}}},
        {"both active: the first stays", {{42, 1, "", "A", true}, {42, 2, "", "B", true}}, {{42, 1, "", "A", true}}},
        {"both inactive: the first stays",
         {{42, 1, "", "A", false}, {42, 2, "", "B", false}},
         {{42, 1, "", "A", false}}},
        {"active first, then names without case",
         {{10, 0, "", "beta", false}, {11, 0, "", "Alpha", false}, {12, 0, "", "zeta", true}},
         {{12, 0, "", "zeta", true}, {11, 0, "", "Alpha", false}, {10, 0, "", "beta", false}}},
        {"names equal but for case: by pid",
         {{900, 0, "", "Player", false}, {12, 0, "", "player", false}},
         {{12, 0, "", "player", false}, {900, 0, "", "Player", false}}},
        {"non-ASCII names equal but for case: by pid",
         {{3, 0, "", "ÉCOLE", false}, {2, 0, "", "école", false}},
         {{2, 0, "", "école", false}, {3, 0, "", "ÉCOLE", false}}},
        {"invalid UTF-8 names are still ordered",
         {{2, 0, "", "b\xff", false}, {1, 0, "", "a\xff", false}},
         {{1, 0, "", "a\xff", false}, {2, 0, "", "b\xff", false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioCapturePolicy::curateAppList(c.rows, self), c.expected) << c.what;
    }
}

TEST(AudioCapturePolicy, OrderDoesNotDependOnTheInputOrder)
{
    // The pids are distinct on purpose: among duplicates of equal activity the first row stays,
    // which would depend on input order. Here active pid 4 leads, then "A" and "a" tie and go by
    // pid as 2, 3, then 5.
    std::vector<AudioProcessEntry> rows{
        {5, 0, "", "b", false}, {4, 0, "", "B", true}, {3, 0, "", "a", false}, {2, 0, "", "A", false}};
    // No row has pid 0, so passing it as the own pid drops nothing.
    auto forward = AudioCapturePolicy::curateAppList(rows, 0);
    std::vector<AudioProcessEntry> reversed(rows.rbegin(), rows.rend());
    EXPECT_EQ(AudioCapturePolicy::curateAppList(reversed, 0), forward);
}

} // namespace
