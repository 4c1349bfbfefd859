// The companion side's hot paths against outside references in the same binary:
//  - RemoteInbound::parse of a full "state" (195 library entries, 23 looks, thumbnails) against
//    nlohmann's bare parse of the same text (goal: 2x or less);
//  - the depth packet's encode and decode of a 256 x 192 grid, and a grid build from a 640 x 480
//    depth map, against a memcpy of the packet's bytes (goal: 3x).
// Prints each ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FastestRuns.hpp"
#include "tazu/kit/remote/DepthGridBuilder.hpp"
#include "tazu/kit/remote/RemoteDemo.hpp"
#include "tazu/kit/remote/RemoteInbound.hpp"

namespace {

using namespace tazu;

// The state an engine page reports with the demo's whole show: every preset, every look, a
// thumbnail per mode and per preset.
const std::string& fullState()
{
    static const std::string text = [] {
        auto s = RemoteDemo::initialState();
        Json data = Json::object();
        data["mode"] = s.mode;
        Json modes = Json::array(), presets = Json::array(), library = Json::array(), looks = Json::array();
        Json thumbs = Json::object();
        const std::string thumb = "data:image/jpeg;base64," + std::string(600, 'A');
        for (const auto& m : s.modes) {
            modes.push_back({{"name", m.name}, {"user", m.user}});
            thumbs["m:" + m.name] = thumb;
        }
        for (const auto& p : s.presets) {
            presets.push_back({{"name", p.name}, {"kind", p.kind}});
        }
        for (const auto& e : s.library) {
            library.push_back({{"name", e.name}, {"mode", e.mode}, {"kind", e.kind}});
            thumbs[e.id()] = thumb;
        }
        for (const auto& l : s.looks) {
            looks.push_back({{"name", l.name}, {"swatch", l.swatch}});
        }
        data["modes"] = modes;
        data["presets"] = presets;
        data["library"] = library;
        data["looks"] = looks;
        data["thumbs"] = thumbs;
        data["currentPreset"] = *s.currentPreset;
        data["currentPresetMode"] = s.mode;
        data["currentLook"] = *s.currentLook;
        data["transitionModes"] = {"Morph", "Cut", "Fade"};
        data["demoShow"] = {{"on", false}, {"music", false}};
        return JSON::write(Json{{"type", "state"}, {"data", data}});
    }();
    return text;
}

void inboundState(benchmark::State& state)
{
    const auto& text = fullState();
    for (auto _ : state) {
        auto parsed = RemoteInbound::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(inboundState);

void nlohmannState(benchmark::State& state)
{
    const auto& text = fullState();
    for (auto _ : state) {
        auto parsed = Json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(nlohmannState);

constexpr std::int64_t gridW = 256, gridH = 192;

DepthPacket gridPacket()
{
    DepthPacket p;
    p.w = gridW;
    p.h = gridH;
    for (std::int64_t i = 0; i < gridW * gridH; ++i) {
        p.depthMm.push_back(static_cast<std::uint16_t>(i));
        p.conf.push_back(static_cast<std::uint8_t>(i % 3));
        p.rgb565.push_back(static_cast<std::uint16_t>(i * 7));
    }
    return p;
}

void fdpcEncode(benchmark::State& state)
{
    auto packet = gridPacket();
    for (auto _ : state) {
        auto bytes = packet.encode();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(fdpcEncode);

void fdpcDecode(benchmark::State& state)
{
    auto bytes = *gridPacket().encode();
    for (auto _ : state) {
        auto packet = DepthPacket::decode(bytes);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(fdpcDecode);

void gridBuild(benchmark::State& state)
{
    std::vector<float> depth(640 * 480);
    for (std::size_t i = 0; i < depth.size(); ++i) {
        depth[i] = 0.5f + static_cast<float>(i % 640) / 200.0f;
    }
    auto builder = DepthGridBuilder::upright(gridW, gridH, true, 5);
    auto colour = [](float u, float v) {
        return DepthGridBuilder::RGB{static_cast<std::uint8_t>(u * 255), static_cast<std::uint8_t>(v * 255), 128};
    };
    for (auto _ : state) {
        auto packet = builder.build(1, 0, depth, 640, 480, std::nullopt, 500, 500, 320, 240, 640, 480, colour);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(gridBuild);

// The reference: copying the packet's bytes into a fresh buffer of their size.
void memcpyPacket(benchmark::State& state)
{
    auto bytes = *gridPacket().encode();
    for (auto _ : state) {
        std::string copy(bytes.size(), '\0');
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(memcpyPacket);

} // namespace

int main(int argc, char** argv)
{
    tazu::bench::FastestRuns runs;
    if (!tazu::bench::runBenchmarks(argc, argv, runs)) {
        return 1;
    }
    std::printf("\nfull state text: %zu bytes\n", fullState().size());
    printRatio(runs, "inbound state / nlohmann parse", "inboundState", "nlohmannState", {"reference", "ns", 34, 2});
    printRatio(runs, "FDPC encode 256x192 / memcpy", "fdpcEncode", "memcpyPacket", {"reference", "ns", 34, 3});
    printRatio(runs, "FDPC decode 256x192 / memcpy", "fdpcDecode", "memcpyPacket", {"reference", "ns", 34, 3});
    printRatio(runs, "grid build 640x480 -> 256x192 / memcpy", "gridBuild", "memcpyPacket", {"reference", "ns", 34, 3});
    benchmark::Shutdown();
    return 0;
}
