// Feeds arbitrary bytes to the HTTP parser twice: whole, and cut into chunks whose sizes come from
// the first bytes of the input. Both must give the same requests and the same error, and every
// request's derived fields must be computable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tazu/kit/http/HTTP.hpp"

namespace {

struct Outcome {
    std::vector<tazu::HTTPRequest> requests;
    std::optional<tazu::HTTPParseError> error;
};

constexpr std::int64_t fuzzMaxBody = 4096;

Outcome feedChunks(std::string_view bytes, std::string_view sizes)
{
    tazu::HTTPParser parser(fuzzMaxBody);
    Outcome outcome;
    std::size_t next = 0;
    while (!bytes.empty() || next == 0) {
        // A size byte of 0 feeds an empty chunk; past the size bytes the rest goes at once.
        const std::size_t size = next < sizes.size() ? static_cast<std::uint8_t>(sizes[next]) : bytes.size();
        ++next;
        const std::size_t take = std::min(size, bytes.size());
        auto fed = parser.feed(bytes.substr(0, take));
        for (auto& request : fed.requests) {
            outcome.requests.push_back(std::move(request));
        }
        bytes.remove_prefix(take);
        if (fed.error) {
            outcome.error = fed.error;
            break;
        }
        // A head judged before its body is the head of the request that completes next.
        if (const auto* head = parser.pendingHead(); head && !head->body.empty()) {
            __builtin_trap();
        }
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // First byte: how many of the following bytes are chunk sizes.
    const std::size_t sizeCount = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 32, input.size() - 1);
    const std::string_view sizes = input.substr(1, sizeCount);
    const std::string_view bytes = input.substr(1 + sizeCount);

    const Outcome whole = feedChunks(bytes, {});
    const Outcome chunked = feedChunks(bytes, sizes);
    if (whole.error != chunked.error) {
        __builtin_trap();
    }
    if (whole.requests != chunked.requests) {
        __builtin_trap();
    }
    for (const auto& request : chunked.requests) {
        if (static_cast<std::int64_t>(request.body.size()) > fuzzMaxBody) {
            __builtin_trap();
        }
        (void)request.path();
        (void)request.query();
        (void)request.keepAlive();
    }
    return 0;
}
