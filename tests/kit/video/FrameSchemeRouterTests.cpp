// The frame scheme's router: each task reaches exactly one owner, chosen by its host, and a task
// nobody takes is still answered.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tazu/kit/video/FrameSchemeRouter.hpp"

using namespace tazu;

namespace {

// An owner that records what reached it; `gone` stands for a service that has been released.
struct FakeOwner {
    // Ids in order of arrival. A refused task is not entered, so taken stays unchanged while the
    // owner is gone.
    std::vector<std::uint64_t> taken, stopped;
    bool gone = false;

    // Both callbacks point back at this object, so it must outlive their use by the router. It
    // also means that setting gone after registration takes effect at the next dispatch.
    FrameSchemeRouter::Owner owner()
    {
        return {[this](const FrameSchemeTask& task) {
                    if (gone) {
                        return false;
                    }
                    taken.push_back(task.id);
                    return true;
                },
                [this](std::uint64_t id) { stopped.push_back(id); }};
    }
};

// A reply that the router gave by itself because no owner took the task.
struct Answer {
    std::uint64_t id;
    FrameSchemeReply reply;
};

class FrameSchemeRouterTest : public ::testing::Test {
protected:
    FrameSchemeTask task(const std::string& host)
    {
        FrameSchemeTask t;
        // Ids count up from 1 within a test, so the records of the owners and the answers can be
        // matched to their task.
        t.id = ++lastId;
        t.host = host;
        t.uri = "tazu-frame://" + host + "/f";
        t.path = "/f";
        return t;
    }

    // The callback writes to answers, which is declared after the router and so is constructed
    // later and destroyed earlier. The router must therefore not reply during its own construction
    // or destruction.
    FrameSchemeRouter router{[this](std::uint64_t id, FrameSchemeReply reply) {
        answers.push_back({id, std::move(reply)});
        return true;
    }};
    FakeOwner recorder, output;
    std::vector<Answer> answers;
    std::uint64_t lastId = 0;
};

TEST_F(FrameSchemeRouterTest, EachTaskReachesTheOwnerOfItsHostOnly)
{
    router.route("rec", recorder.owner());
    router.routeOtherHosts(output.owner());
    // Hosts are compared as whole names: "recx" and "re" go to the output although they resemble
    // "rec", and so does an empty host.
    const struct {
        const char* host;
        FakeOwner* owner;
    } cases[] = {
        {"rec", &recorder}, {"out", &output}, {"", &output}, {"recx", &output}, {"re", &output},
    };
    for (const auto& c : cases) {
        // Cleared for each row so that the comparison sees this row's task alone.
        recorder.taken.clear();
        output.taken.clear();
        auto t = task(c.host);
        router.dispatch(t);
        FakeOwner* other = c.owner == &recorder ? &output : &recorder;
        EXPECT_EQ(c.owner->taken, std::vector<std::uint64_t>{t.id}) << c.host;
        EXPECT_TRUE(other->taken.empty()) << c.host;
    }
    EXPECT_TRUE(answers.empty()) << "the owners answer their own tasks";
}

TEST_F(FrameSchemeRouterTest, AGoneRecorderLeavesItsHostToTheOutput)
{
    router.route("rec", recorder.owner());
    router.routeOtherHosts(output.owner());
    // The recorder stays registered but now returns false, which makes the router offer the task
    // to the owner of the other hosts before giving up.
    recorder.gone = true;
    auto t = task("rec");
    router.dispatch(t);
    EXPECT_EQ(output.taken, std::vector<std::uint64_t>{t.id});
    EXPECT_TRUE(answers.empty());
}

TEST_F(FrameSchemeRouterTest, ATaskNobodyTakesIsAnswered404WithItsCORSHeader)
{
    // Three ways to end up without an owner: nothing is registered, the only matching owner
    // refuses, or the recorder and then the output refuse.
    auto unrouted = task("out");
    router.dispatch(unrouted);

    router.route("rec", recorder.owner());
    router.routeOtherHosts(output.owner());
    output.gone = true;
    auto outputGone = task("out");
    router.dispatch(outputGone);
    recorder.gone = true;
    auto bothGone = task("rec");
    router.dispatch(bothGone);

    // Must be fatal, because the loop indexes the three expected ids by the number of answers.
    ASSERT_EQ(answers.size(), 3u);
    std::uint64_t ids[] = {unrouted.id, outputGone.id, bothGone.id};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].id, ids[i]);
        EXPECT_EQ(answers[i].reply.status, 404);
        // Without this header a browser would hide the 404 from a page of another origin and
        // report a blocked request instead.
        EXPECT_EQ(answers[i].reply.headers,
                  (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"}}));
    }
    EXPECT_TRUE(recorder.taken.empty());
    EXPECT_TRUE(output.taken.empty());
}

TEST_F(FrameSchemeRouterTest, AStoppedTaskIsToldToTheOwners)
{
    router.route("rec", recorder.owner());
    // The stop callback is left empty, so taskStopped has to cope with an owner that does not
    // listen for it.
    router.routeOtherHosts({[](const FrameSchemeTask&) { return true; }, {}}); // answers at once, keeps nothing
    auto t = task("rec");
    router.dispatch(t);
    router.taskStopped(t.id);
    EXPECT_EQ(recorder.stopped, std::vector<std::uint64_t>{t.id});
}

} // namespace
