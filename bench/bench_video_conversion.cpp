// Frame conversion, ours against libyuv in the same binary: NV12 to BGRA (libyuv's
// NV12ToARGBMatrix with its full-range BT.709 constants) and RGBA to BGRA (libyuv's ABGRToARGB;
// libyuv names formats by 32-bit word, so its ARGB is our BGRA in memory), at 1080p and 4K, one core.
// Prints ours/libyuv per case at the end; the goal is at most 1.2.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FastestRuns.hpp"
#include "tazu/kit/video/FrameConversion.hpp"

namespace {

// Holds the source images and the output buffer that both converters work on, so each pair of
// benchmarks reads the same pixels and writes to the same memory. The benchmark argument picks the
// size through frame(), and FastestRuns collects the timings for main to print as ratios.
// Allocation and pattern filling happen when the frames are first requested, before the timed loop
// starts.
struct Frame {
    int width, height;
    std::vector<std::uint8_t> nv12, rgba, out;

    Frame(int w, int h)
        : width(w), height(h), nv12(std::size_t(w) * h * 3 / 2), rgba(std::size_t(w) * h * 4),
          out(std::size_t(w) * h * 4)
    {
        tazu::FrameConversion::testPattern(nv12.data(), w, h, 0.7f);
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            rgba[i] = static_cast<std::uint8_t>(i * 31);
        }
    }
};

Frame& frame(int which)
{
    // Both sizes are built together on the first call and then live until exit, so even a run
    // limited to 1080p allocates the 4K buffers.
    static Frame hd(1920, 1080), uhd(3840, 2160);
    return which == 0 ? hd : uhd;
}

void oursNV12(benchmark::State& state)
{
    auto& f = frame(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        tazu::FrameConversion::nv12ToBGRA(f.nv12.data(), f.width, f.height, f.out.data());
        benchmark::DoNotOptimize(f.out.data());
    }
}

void libyuvNV12(benchmark::State& state)
{
    auto& f = frame(static_cast<int>(state.range(0)));
    // NV12 stores the full brightness plane first and the interleaved colour pairs after it, at
    // byte 2073600 for 1080p. Each colour row has half as many pairs of two bytes, so its stride
    // equals the width.
    const auto* uv = f.nv12.data() + std::size_t(f.width) * f.height;
    for (auto _ : state) {
        libyuv::NV12ToARGBMatrix(f.nv12.data(), f.width, uv, f.width, f.out.data(), f.width * 4,
                                 &libyuv::kYuvF709Constants, f.width, f.height);
        benchmark::DoNotOptimize(f.out.data());
    }
}

void oursRGBA(benchmark::State& state)
{
    auto& f = frame(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        tazu::FrameConversion::rgbaToBGRA(f.rgba.data(), f.width, f.height, f.out.data());
        benchmark::DoNotOptimize(f.out.data());
    }
}

void libyuvRGBA(benchmark::State& state)
{
    auto& f = frame(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        libyuv::ABGRToARGB(f.rgba.data(), f.width * 4, f.out.data(), f.width * 4, f.width, f.height);
        benchmark::DoNotOptimize(f.out.data());
    }
}

// The argument is the index given to frame(), 0 for 1080p and 1 for 4K, and becomes part of the
// benchmark's name.
BENCHMARK(oursNV12)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuvNV12)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(oursRGBA)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuvRGBA)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    tazu::bench::FastestRuns runs;
    if (!tazu::bench::runBenchmarks(argc, argv, runs)) {
        return 1;
    }
    // The ratios depend on which conversion path this processor gets, so the path is printed with
    // them.
    std::printf("\nconversion path: %s\n",
                tazu::FrameConversion::bestPath() == tazu::FrameConversion::Path::avx2 ? "avx2" : "scalar");
    const tazu::bench::RatioLine libyuv{"libyuv", "us", 22, std::nullopt};
    // These strings must match the registered function names plus "/0" or "/1", so renaming a
    // benchmark means changing them here too.
    printRatio(runs, "NV12 to BGRA, 1080p", "oursNV12/0", "libyuvNV12/0", libyuv);
    printRatio(runs, "NV12 to BGRA, 4K", "oursNV12/1", "libyuvNV12/1", libyuv);
    printRatio(runs, "RGBA to BGRA, 1080p", "oursRGBA/0", "libyuvRGBA/0", libyuv);
    printRatio(runs, "RGBA to BGRA, 4K", "oursRGBA/1", "libyuvRGBA/1", libyuv);
    benchmark::Shutdown();
    return 0;
}
