// Reading update feeds up to the 16 MiB a fetch accepts: the release check's appcast scan and the
// updater's item reader, each on an ordinary feed (many releases) and on hostile ones (a match every
// few bytes; a run of "&" without ";"). Prints the time of each size from 2 to 16 MiB and the ratio
// to the size before: about 2 where the reading stays linear, about 4 where it is quadratic. The
// fastest of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tazu/kit/updates/AppReleaseVersion.hpp"
#include "tazu/kit/updates/AppcastFeed.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string repeatedTo(std::size_t size, const std::string& head, const std::function<std::string(int)>& piece,
                       const std::string& tail)
{
    std::string text = head;
    for (int i = 0; text.size() + tail.size() < size; ++i) {
        text += piece(i);
    }
    text.resize(size - tail.size(), ' ');
    return text + tail;
}

const std::string head = "<?xml version=\"1.0\"?><rss xmlns:tazu=\"https://tazu.app/ns\"><channel>";
const std::string tail = "</channel></rss>";

std::string ordinaryFeed(std::size_t size)
{
    return repeatedTo(
        size, head,
        [](int i) {
            const std::string v = "2." + std::to_string(i / 100) + "." + std::to_string(i % 100);
            return "<item><title>TAZU " + v + "</title><tazu:version>" + std::to_string(1000 + i) +
                   "</tazu:version><tazu:shortVersionString>" + v +
                   "</tazu:shortVersionString><enclosure url=\"https://tazu.app/r/TAZU-" + v +
                   ".tar.gz?a=1&amp;b=2\" length=\"123456\" type=\"application/gzip\" "
                   "tazu:edSignature=\"c2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJl\"/></item>\n";
        },
        tail);
}

// A match every few bytes for the release check's attribute patterns.
std::string manyMatchesFeed(std::size_t size)
{
    return repeatedTo(
        size, head, [](int i) { return " tazu:version=\"" + std::to_string(i % 10) + "\""; }, tail);
}

// A release every few bytes, each to be compared with the best so far.
std::string manyReleasesFeed(std::size_t size)
{
    return repeatedTo(
        size, head, [](int i) { return " tazu:shortVersionString=\"1." + std::to_string(i % 100) + "\""; }, tail);
}

// One item whose url is a run of "&" without ";".
std::string ampersandFeed(std::size_t size)
{
    const std::string itemHead = "<item><tazu:shortVersionString>9.0</tazu:shortVersionString><enclosure url=\"";
    const std::string itemTail = "\"/></item>" + tail;
    return head + itemHead + std::string(size - head.size() - itemHead.size() - itemTail.size(), '&') + itemTail;
}

double fastestSeconds(int runs, const std::function<void()>& work)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main()
{
    const tazu::AppReleaseVersion local("1.0", 1, std::nullopt);
    struct Case {
        const char* name;
        std::function<std::string(std::size_t)> feed;
        std::function<std::size_t(const std::string&)> read;
    };
    const std::vector<Case> cases = {
        {"release check, ordinary", ordinaryFeed,
         [](const std::string& f) { return tazu::LatestReleaseSource::parseAppcast(f) ? 1u : 0u; }},
        {"release check, a match every 18 bytes", manyMatchesFeed,
         [](const std::string& f) { return tazu::LatestReleaseSource::parseAppcast(f) ? 1u : 0u; }},
        {"release check, a release every 30 bytes", manyReleasesFeed,
         [](const std::string& f) { return tazu::LatestReleaseSource::parseAppcast(f) ? 1u : 0u; }},
        {"updater feed, ordinary", ordinaryFeed,
         [&](const std::string& f) { return tazu::AppcastFeed::update(f, local) ? 1u : 0u; }},
        {"updater feed, a run of &", ampersandFeed,
         [&](const std::string& f) { return tazu::AppcastFeed::update(f, local) ? 1u : 0u; }},
    };
    std::printf("%-40s %8s %12s %10s\n", "feed", "MiB", "ms", "x previous");
    for (const auto& c : cases) {
        double previous = 0;
        for (std::size_t mib : {2, 4, 8, 16}) {
            const std::string feed = c.feed(mib << 20);
            std::size_t found = 0;
            const double seconds = fastestSeconds(3, [&] { found += c.read(feed); });
            std::printf("%-40s %8zu %12.1f %10s%s\n", c.name, mib, seconds * 1e3,
                        previous > 0 ? std::to_string(seconds / previous).substr(0, 4).c_str() : "-",
                        found == 0 ? "  (found nothing)" : "");
            std::fflush(stdout);
            previous = seconds;
        }
    }
    return 0;
}
