// Feeds arbitrary texts from one audience member to two crowd channels: one reads them with its
// light reader where it takes them, the other always with the general reader. Whatever the light
// reader takes must be valid JSON and come out alike: the answer for the displays and the batch.
// Each input is a few texts separated by newlines, so batches build up over several messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tazu/kit/relay/CrowdChannel.hpp"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Side {
    tazu::RemoteSessions sessions;
    tazu::CrowdChannel channel;
    Side()
    {
        sessions.now = [] { return 1000.0; };
        sessions.registerCrowd(5);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Side light, general;
    double now = 100;
    while (!input.empty()) {
        auto cut = input.find('\n');
        auto text = input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
        now += 1;
        auto read = light.channel.receiveText(5, text, now, light.sessions);
        auto message = tazu::JSON::parseObject(text);
        check(!read.taken || message.has_value());
        if (!message) {
            continue;
        }
        auto expected = general.channel.receive(5, *message, now, general.sessions);
        if (!read.taken) {
            read.forward = light.channel.receive(5, *message, now, light.sessions);
        }
        check(read.forward == expected);
        check(light.channel.flushTouches() == general.channel.flushTouches());
    }
    return 0;
}
