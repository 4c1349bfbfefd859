/*
 * Runs two fetches in a chain, where the callback of the first starts the second. What the feed
 * gave travels in the second callback until both results can be merged. A body that did not arrive
 * counts as no release and does not stop the chain.
 */
#include "platform/updater/LatestReleaseChecker.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace tazu::LatestReleaseChecker {
namespace {

void fetch(const std::string& url, HTTPTransfers& transfers, std::function<void(std::optional<std::string> body)> done)
{
    HTTPTransfers::Fetch request;
    request.url = url;
    request.timeout = std::chrono::seconds(5);
    request.done = std::move(done);
    transfers.fetch(std::move(request));
}

} // namespace

void load(const std::string& feedURL, HTTPTransfers& transfers, Completion completion)
{
    // Worked out before the first request, because the feedURL reference may be gone by the time
    // the callback runs.
    auto sibling = LatestReleaseSource::companionVersionJSONURL(feedURL);
    fetch(feedURL, transfers,
          [&transfers, sibling = std::move(sibling),
           completion = std::move(completion)](std::optional<std::string> feed) mutable {
              std::optional<AppReleaseVersion> appcast;
              if (feed) {
                  appcast = LatestReleaseSource::parseAppcast(*feed);
              }
              if (!sibling) {
                  // With no address for the sibling, the feed's result is the whole answer, even
                  // when it is empty.
                  completion(std::move(appcast));
                  return;
              }
              // The sibling is asked for only now that the feed's request has ended, whatever its outcome.
              fetch(
                  *sibling, transfers,
                  [appcast = std::move(appcast), completion = std::move(completion)](std::optional<std::string> file) {
                      std::optional<AppReleaseVersion> json;
                      if (file) {
                          json = LatestReleaseSource::parseVersionJSON(*file);
                      }
                      completion(LatestReleaseSource::merge(appcast, json));
                  });
          });
}

} // namespace tazu::LatestReleaseChecker
