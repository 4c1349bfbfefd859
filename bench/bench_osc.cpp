// OSC decoding, ours against liblo's lo_message_deserialise in the same binary, on packets that
// liblo itself serialised: one message of four arguments, and a bundle of sixteen such messages
// (liblo has no public bundle reader, so its side walks the element sizes and deserialises each
// element, which is what its server does). Prints ours/liblo per case at the end.
#include <benchmark/benchmark.h>
#include <lo/lo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FastestRuns.hpp"
#include "tazu/kit/osc/OSC.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MessageFree {
    void operator()(lo_message m) const { lo_message_free(m); }
};
using Message = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree>;

struct BundleFree {
    void operator()(lo_bundle b) const { lo_bundle_free_recursive(b); }
};
using Bundle = std::unique_ptr<std::remove_pointer_t<lo_bundle>, BundleFree>;

struct CFree {
    void operator()(void* p) const { std::free(p); }
};

Bytes bytesOf(void* data, std::size_t size)
{
    std::unique_ptr<void, CFree> owned(data);
    if (!data) {
        throw std::runtime_error("liblo could not serialise the packet");
    }
    auto* begin = static_cast<const std::uint8_t*>(data);
    return Bytes(begin, begin + size);
}

// What TAZU Link and a controller send: an index, a value, a name and a flag.
lo_message fourArguments(int index)
{
    lo_message m = lo_message_new();
    lo_message_add_int32(m, index);
    lo_message_add_float(m, 0.25f * static_cast<float>(index));
    lo_message_add_string(m, "cutoff");
    lo_message_add_int32(m, 1);
    return m;
}

Bytes messagePacket()
{
    Message m(fourArguments(7));
    std::size_t size = 0;
    void* data = lo_message_serialise(m.get(), "/tazu/param", nullptr, &size);
    return bytesOf(data, size);
}

Bytes bundlePacket()
{
    Bundle b(lo_bundle_new(LO_TT_IMMEDIATE));
    for (int i = 0; i < 16; ++i) {
        // The bundle takes its own reference to each message and frees it with the bundle.
        lo_bundle_add_message(b.get(), "/tazu/param", fourArguments(i));
    }
    std::size_t size = 0;
    void* data = lo_bundle_serialise(b.get(), nullptr, &size);
    return bytesOf(data, size);
}

std::uint32_t be32(const Bytes& bytes, std::size_t offset)
{
    return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
           std::uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

// liblo's reading of one bundle: every element through lo_message_deserialise. Returns the number
// of messages read.
int libloBundle(Bytes& packet)
{
    int messages = 0;
    for (std::size_t offset = 16; offset + 4 <= packet.size();) {
        std::uint32_t size = be32(packet, offset);
        int result = 0;
        Message m(lo_message_deserialise(packet.data() + offset + 4, size, &result));
        if (!m) {
            throw std::runtime_error("liblo refused a bundle element");
        }
        benchmark::DoNotOptimize(lo_message_get_argv(m.get()));
        ++messages;
        offset += 4 + size;
    }
    return messages;
}

void oursMessage(benchmark::State& state)
{
    Bytes packet = messagePacket();
    for (auto _ : state) {
        auto messages = tazu::OSC::decode(packet);
        benchmark::DoNotOptimize(messages.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void libloMessage(benchmark::State& state)
{
    Bytes packet = messagePacket();
    for (auto _ : state) {
        int result = 0;
        Message m(lo_message_deserialise(packet.data(), packet.size(), &result));
        benchmark::DoNotOptimize(lo_message_get_argv(m.get()));
    }
    state.SetItemsProcessed(state.iterations());
}

void oursBundle16(benchmark::State& state)
{
    Bytes packet = bundlePacket();
    if (tazu::OSC::decode(packet).size() != 16) {
        state.SkipWithError("bundle did not decode to 16 messages");
        return;
    }
    for (auto _ : state) {
        auto messages = tazu::OSC::decode(packet);
        benchmark::DoNotOptimize(messages.data());
    }
    state.SetItemsProcessed(state.iterations() * 16);
}

void libloBundle16(benchmark::State& state)
{
    Bytes packet = bundlePacket();
    if (libloBundle(packet) != 16) {
        state.SkipWithError("bundle did not read as 16 messages");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(libloBundle(packet));
    }
    state.SetItemsProcessed(state.iterations() * 16);
}

// The JSON text every decoded message becomes on its way to the displays (no liblo counterpart).
void oursRelayJSON(benchmark::State& state)
{
    auto message = tazu::OSC::decode(messagePacket()).at(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(message.relayJSON());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(oursMessage);
BENCHMARK(libloMessage);
BENCHMARK(oursBundle16);
BENCHMARK(libloBundle16);
BENCHMARK(oursRelayJSON);

} // namespace

int main(int argc, char** argv)
{
    tazu::bench::FastestRuns runs;
    if (!tazu::bench::runBenchmarks(argc, argv, runs)) {
        return 1;
    }
    std::printf("\n");
    const tazu::bench::RatioLine liblo{"liblo", "ns", 24, std::nullopt};
    printRatio(runs, "message, 4 arguments", "oursMessage", "libloMessage", liblo);
    printRatio(runs, "bundle of 16 messages", "oursBundle16", "libloBundle16", liblo);
    benchmark::Shutdown();
    return 0;
}
