// The libraries opened on first use when they cannot be had: an outcome naming the library, never a
// crash, and not tried again.
#include <gtest/gtest.h>

#include <string>

#include "platform/audio/Pulse.hpp"
#include "platform/download/Curl.hpp"
#include "platform/media/Libav.hpp"

using namespace tazu;

namespace {

// `library` instead of the real one: the failure names `named`, starts with the table's subject
// and stays, and the table stays empty.
template <typename Table, typename Function>
void expectFailure(const char* library, const std::string& named, const std::string& subject, Function* Table::*member)
{
    SCOPED_TRACE(std::string(subject) + " from " + library);
    LazyLibraries<Table> loader({library});
    const auto first = loader.load();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rfind(subject + " could not be loaded: ", 0), 0u) << *first;
    EXPECT_NE(first->find(named), std::string::npos) << *first;
    EXPECT_EQ(loader.load(), first);
    EXPECT_EQ(loader.functions().*member, nullptr);
}

} // namespace

TEST(LazyLibraries, FailureIsReportedOnEveryCall)
{
    const struct {
        const char* library;
        const char* libavNamed; // in each table's message
        const char* curlNamed;
        const char* pulseNamed;
    } cases[] = {
        {"libtazu-no-such-library.so.0", "libtazu-no-such-library.so.0", "libtazu-no-such-library.so.0",
         "libtazu-no-such-library.so.0"},
        // A library, but not the table's: the first function of each list is missing.
        {"libm.so.6", "av_audio_fifo_alloc", "curl_easy_cleanup", "pa_context_connect"},
    };
    for (const auto& c : cases) {
        expectFailure(c.library, c.libavNamed, "the FFmpeg libraries", &LibavFunctions::av_frame_alloc);
        expectFailure(c.library, c.curlNamed, "the curl library", &CurlFunctions::curl_easy_init);
        expectFailure(c.library, c.pulseNamed, "the PulseAudio library", &PulseFunctions::pa_context_new);
    }
}
