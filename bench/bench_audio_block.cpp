// The audio block path beside plain copies, and the added latency of the loopback audio socket.
//
// 1. One 256-frame block through the path the capture and the drain take (ring write of the
//    interleaved block, drain read, peak, encode into a reused packet) beside memcpy of the same
//    2,048 bytes; also the ring write alone, and how many allocations the path made (goal: none).
//    The ratio is taken in rounds, each timing both in turn (the order alternating), on the thread's
//    CPU clock; the median round is the figure.
// 2. Capture stamp → receipt at a probe, p50/p99: a test pulse of 256 frames through the service
//    and its WebSocket, beside the same packet sent by a bare loopback WebSocket sender (a blocking
//    socket writing one unmasked binary frame, stamped just before the write); rounds alternate
//    which goes first, the median round's added p99 is the figure. Also the allocations the
//    service's own threads (drain and sockets) made per block.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FastestRuns.hpp"
#include "app/audio/SystemAudioService.hpp"
#include "tazu/kit/audio/AudioLevel.hpp"
#include "tazu/kit/audio/AudioStereoRingBuffer.hpp"
#include "tazu/kit/audio/NativeAudioPacket.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace {

// Counts the calls of the replaced operator new on all threads, so main reads it before and after
// a loop and takes the difference. The difference belongs to the loop only while nothing else
// allocates, so both counted loops must stay ahead of the first audio service that main starts.
std::atomic<std::uint64_t> allocations{0};
// Counted apart while set: allocations made on the audio service's threads ("tazu.sysaudio.*").
std::atomic<bool> countServiceThreads{false};
// Grows only while countServiceThreads is set. serviceLatencies zeroes it just before setting the
// flag, which keeps the warm-up blocks out of the count.
std::atomic<std::uint64_t> serviceAllocations{0};

// Runs inside operator new, so it must not allocate: a std::string built through operator new here
// would call back into this function without end. The name is read into a stack array instead.
bool onServiceThread()
{
    // Linux limits a thread name to 15 characters and a terminator, hence 16. The zero fill leaves
    // an empty name if the lookup fails, and an empty name does not match.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    // 13 is the length of the prefix, so whatever follows it in the name is ignored.
    return std::strncmp(name, "tazu.sysaudio", 13) == 0;
}

} // namespace

// The counting operator new pairs with these deletes; GCC cannot see that through inlined callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global operator for the whole program, standard containers included. The memory
// comes from malloc, so both deletes below have to hand it to free.
void* operator new(std::size_t size)
{
    ++allocations;
    // The flag is tested first, so the name lookup costs nothing outside the measured part of a
    // service run.
    if (countServiceThreads.load(std::memory_order_relaxed) && onServiceThread()) {
        ++serviceAllocations;
    }
    // malloc(0) may return null, but operator new has to return a usable pointer even for size 0,
    // so one byte is asked for.
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

constexpr std::int64_t frames = 256;

// 256 frames of two channels are 512 floats, or 2,048 bytes, the size the printed memcpy figures
// name. The sine runs over samples, not frames, so left and right get neighbouring values and not
// equal ones.
std::vector<float> interleavedBlock()
{
    std::vector<float> block(frames * 2);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    }
    return block;
}

void memcpyBlock(benchmark::State& state)
{
    auto block = interleavedBlock();
    std::vector<float> out(block.size());
    for (auto _ : state) {
        std::memcpy(out.data(), block.data(), block.size() * sizeof(float));
        // Tells the compiler that the buffer is used and memory may be read, so it cannot drop a
        // copy whose result nobody looks at.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Nothing reads from this ring, so the loop times the write alone; blockPath is the version that
// also drains it.
void ringWrite(benchmark::State& state)
{
    auto block = interleavedBlock();
    tazu::AudioStereoRingBuffer ring(32768);
    for (auto _ : state) {
        ring.writeInterleaved(block.data(), frames, 2, 1);
        benchmark::ClobberMemory();
    }
}

// The capture's write and the drain's work for one block, as the service does them.
struct BlockPath {
    std::vector<float> block = interleavedBlock();
    tazu::AudioStereoRingBuffer ring{32768};
    // The parentheses matter: std::vector<float>{1024} would be one element of value 1024. The
    // room for 1,024 samples per channel is more than the 256 frames a run asks for.
    std::vector<float> left = std::vector<float>(1024), right = std::vector<float>(1024);
    // Kept between runs so that its capacity can be reused; main runs the path once before it
    // counts allocations for this reason.
    std::string packet;

    void run()
    {
        ring.writeInterleaved(block.data(), frames, 2, 1);
        // A run asks for as many frames as it has just written. The peak and the encoding then use
        // read.frames, the number really delivered, and not the number asked for.
        auto read = ring.readPlanar(left.data(), right.data(), frames);
        float peak = tazu::AudioLevel::peak(left.data(), right.data(), read.frames);
        benchmark::DoNotOptimize(peak);
        tazu::NativeAudioPacket::encodePlanarStereoInto(packet, left.data(), right.data(), read.frames, 48000, 1);
        benchmark::DoNotOptimize(packet.data());
    }
};

void blockPath(benchmark::State& state)
{
    BlockPath path;
    for (auto _ : state) {
        path.run();
    }
}

// The reference for BlockPath, with the same run() so that nanosecondsPerRun can time either. The
// order of the fields matters: out takes its size from block, which must be constructed first.
struct BlockCopy {
    std::vector<float> block = interleavedBlock();
    std::vector<float> out = std::vector<float>(block.size());

    void run()
    {
        std::memcpy(out.data(), block.data(), block.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
};

BENCHMARK(memcpyBlock);
BENCHMARK(ringWrite);
BENCHMARK(blockPath);

// Takes its argument by value because it sorts it. Five rounds give the value at index 2 and three
// rounds the one at index 1; an empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Counts only the time the calling thread spends on a core, so being preempted does not lengthen a
// round. Only differences taken on one thread mean anything.
std::uint64_t threadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Reads the clock once on each side of the loop and divides, so the cost of the two readings is
// spread over all runs. runs must be above zero.
template <typename Work> double nanosecondsPerRun(Work& work, int runs)
{
    auto start = threadCpuNs();
    for (int i = 0; i < runs; ++i) {
        work.run();
    }
    return static_cast<double>(threadCpuNs() - start) / runs;
}

// Latencies are this value minus the packet's captureUptimeNs, which only makes sense when both
// come from the same clock. bareLatencies stamps its packets with this very function.
std::uint64_t nowNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// A blocking loopback client: the upgrade, one text message, then frames.
class Client {
public:
    // Connects at once; callers check ok() before upgrade(). The object owns the descriptor and
    // closes it in the destructor, so it must not be copied.
    explicit Client(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Turns off Nagle's algorithm, which could hold back a small write until earlier data is
        // acknowledged.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A receive that waits longer than five seconds fails, so a lost packet ends a run instead
        // of hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    bool ok() const { return ok_; }

    bool upgrade()
    {
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        sendAll(request);
        std::string head;
        // Reads one byte at a time to stop exactly after the blank line. A larger read could
        // swallow the start of the first frame, which frame() would then miss.
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto c = read(1);
            if (!c) {
                return false;
            }
            head += *c;
        }
        // "HTTP/1.1 " is nine characters long, so the status code starts at index 9.
        return head.compare(9, 3, "101") == 0;
    }

    void sendText(const std::string& text)
    {
        // Masked with a zero key: the payload goes as it is.
        std::string frame{char(0x81)};
        // A length below 126 fits in the second byte beside the mask bit 0x80. Otherwise that byte
        // carries 126 and two bytes follow, high byte first: 300 is sent as 1 and 44. This form
        // reaches 65,535 bytes.
        if (text.size() < 126) {
            frame += char(0x80 | text.size());
        } else {
            frame += char(0x80 | 126);
            frame += char(text.size() >> 8);
            frame += char(text.size() & 0xFF);
        }
        frame += std::string(4, '\0') + text;
        sendAll(frame);
    }

    // The next frame's opcode and payload.
    std::optional<std::pair<int, std::string>> frame()
    {
        auto head = read(2);
        if (!head) {
            return std::nullopt;
        }
        // The low four bits are the opcode; the mask drops the final-fragment bit, so 0x82 gives
        // 2, a binary frame.
        int opcode = (*head)[0] & 0x0F;
        std::uint64_t len = std::uint8_t((*head)[1]) & 0x7F;
        // 126 announces a length in two bytes and 127 one in eight. They arrive high byte first,
        // so each step shifts the sum and adds a byte: 8 and 0 make 2,048.
        if (len >= 126) {
            auto ext = read(len == 126 ? 2 : 8);
            if (!ext) {
                return std::nullopt;
            }
            len = 0;
            for (char c : *ext) {
                len = (len << 8) | std::uint8_t(c);
            }
        }
        auto payload = read(static_cast<std::size_t>(len));
        if (!payload) {
            return std::nullopt;
        }
        return std::pair{opcode, std::move(*payload)};
    }

private:
    void sendAll(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // A stream socket may deliver fewer bytes than asked for, so this loops until n are there. A
    // closed connection, an error or a timeout gives nullopt, and bytes already received are
    // dropped. n of 0 returns an empty string without touching the socket.
    std::optional<std::string> read(std::size_t n)
    {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            auto r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) {
                return std::nullopt;
            }
            got += static_cast<std::size_t>(r);
        }
        return out;
    }

    int fd_ = -1;
    bool ok_ = false;
};

struct Percentiles {
    double p50 = 0, p99 = 0;
};

// With 400 samples p50 is the value at index 200 and p99 the one at index 396, which leaves three
// samples above it. No samples give zeros.
Percentiles percentiles(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) {
        return {};
    }
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

constexpr int latencyRounds = 400;

struct ServiceRun {
    std::vector<double> micros;
    double allocationsPerBlock = 0;
};

ServiceRun serviceLatencies()
{
    auto audio = tazu::SystemAudioService::create();
    // Waits for a port to be reported, for about two seconds at the least before giving up.
    for (int i = 0; i < 1000 && audio->wsPort() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    audio->debugStartBridge(48000);
    Client client(audio->wsPort());
    if (!client.ok() || !client.upgrade()) {
        return {};
    }
    // The token goes first, and one frame is awaited in answer before any pulse is sent, so that
    // answer is not taken for an audio packet.
    client.sendText(tazu::Json{{"token", audio->capabilityDict()["token"]}}.dump());
    if (!client.frame()) {
        return {};
    }
    ServiceRun run;
    for (int i = 0; i < latencyRounds; ++i) {
        // With 400 rounds, counting starts at round 100 and covers 300 blocks, the number the
        // total is divided by below.
        if (i == latencyRounds / 4) { // the first blocks fill the pools
            serviceAllocations = 0;
            countServiceThreads = true;
        }
        audio->debugInjectPulse(80, 1, 0.5f); // 256 frames: one packet
        auto frame = client.frame();
        // Stamped before decoding, so the decoder's time is not part of the latency.
        auto received = nowNs();
        auto packet = frame ? tazu::NativeAudioPacket::decode(frame->second) : std::nullopt;
        if (!packet) {
            break;
        }
        run.micros.push_back(static_cast<double>(received - packet->captureUptimeNs) / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    countServiceThreads = false;
    run.allocationsPerBlock = static_cast<double>(serviceAllocations.load()) / (latencyRounds - latencyRounds / 4);
    return run;
}

// The reference: one thread accepts, then writes each stamped packet as one unmasked binary frame.
std::vector<double> bareLatencies()
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Paces the sender: round i goes out once next exceeds i. The client raises it by one per
    // round, so a single packet is under way at a time and none waits behind another.
    std::atomic<int> next{0};
    std::thread sender([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        ::recv(fd, buf, sizeof buf, 0); // the upgrade request
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::vector<float> left(frames, 0.25f), right(frames, -0.25f);
        for (int i = 0; i < latencyRounds; ++i) {
            while (next.load() <= i) {
                std::this_thread::yield();
            }
            auto packet =
                tazu::NativeAudioPacket::encodePlanarStereo(left.data(), right.data(), frames, 48000, nowNs());
            // 126 says that the length follows in two bytes, which holds for packets of 126 to
            // 65,535 bytes.
            std::string frame{char(0x82), char(126), char(packet.size() >> 8), char(packet.size() & 0xFF)};
            frame += packet;
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    Client client(ntohs(addr.sin_port));
    std::vector<double> micros;
    if (client.ok() && client.upgrade()) {
        for (int i = 0; i < latencyRounds; ++i) {
            ++next;
            auto frame = client.frame();
            auto received = nowNs();
            auto packet = frame ? tazu::NativeAudioPacket::decode(frame->second) : std::nullopt;
            if (!packet) {
                break;
            }
            micros.push_back(static_cast<double>(received - packet->captureUptimeNs) / 1000.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Releases every round the sender still waits for. If the client stopped early, the sender
    // would otherwise spin for ever and the join would not return.
    next = latencyRounds;
    sender.join();
    ::close(listener);
    return micros;
}

} // namespace

int main(int argc, char** argv)
{
    tazu::bench::FastestRuns runs;
    if (!tazu::bench::runBenchmarks(argc, argv, runs)) {
        return 1;
    }

    // Allocations of the ring writes alone, and of the whole block path once warm.
    auto block = interleavedBlock();
    tazu::AudioStereoRingBuffer ring(32768);
    auto before = allocations.load();
    for (int i = 0; i < 10000; ++i) {
        ring.writeInterleaved(block.data(), frames, 2, 1);
    }
    auto ringAllocations = allocations.load() - before;
    BlockPath path;
    // Lets the packet grow to its size before the baseline is read, so only allocations that recur
    // per block are counted.
    path.run();
    before = allocations.load();
    for (int i = 0; i < 10000; ++i) {
        path.run();
    }
    auto pathAllocations = allocations.load() - before;

    // Rounds of both, the order alternating.
    constexpr int rounds = 5;
    constexpr int runsPerRound = 200000;
    BlockCopy copy;
    std::vector<double> ratios, pathNs, copyNs;
    std::printf("\n");
    for (int r = 0; r < rounds; ++r) {
        double p = 0, c = 0;
        // Alternating the order keeps a drift, such as a changing clock speed, from always
        // favouring the same side.
        if (r % 2 == 0) {
            c = nanosecondsPerRun(copy, runsPerRound);
            p = nanosecondsPerRun(path, runsPerRound);
        } else {
            p = nanosecondsPerRun(path, runsPerRound);
            c = nanosecondsPerRun(copy, runsPerRound);
        }
        pathNs.push_back(p);
        copyNs.push_back(c);
        // Each ratio pairs two timings of one round. The printed figure is the median of these
        // ratios, which may differ from the ratio of the two medians.
        ratios.push_back(c > 0 ? p / c : 0);
        std::printf("round %d: block path %7.1f ns  memcpy of 2,048 bytes %6.1f ns  ratio %.1f\n", r + 1, p, c,
                    ratios.back());
    }
    std::printf("block path (write, read, peak, encode) %7.1f ns  memcpy %6.1f ns  path/memcpy %.1f "
                "(median of %d rounds; goal: at most 10)\n",
                median(pathNs), median(copyNs), median(ratios), rounds);
    std::printf("allocations in 10,000 ring writes: %llu, in 10,000 blocks of the path: %llu (goal: 0)\n",
                static_cast<unsigned long long>(ringAllocations), static_cast<unsigned long long>(pathAllocations));

    constexpr int latencyRoundsOfBoth = 3;
    std::vector<double> added, serviceP99, bareP99, serviceP50, bareP50, serviceAllocationsPerBlock;
    for (int r = 0; r < latencyRoundsOfBoth; ++r) {
        ServiceRun service;
        Percentiles bare;
        if (r % 2 == 0) {
            service = serviceLatencies();
            bare = percentiles(bareLatencies());
        } else {
            bare = percentiles(bareLatencies());
            service = serviceLatencies();
        }
        auto ours = percentiles(service.micros);
        serviceP50.push_back(ours.p50);
        serviceP99.push_back(ours.p99);
        bareP50.push_back(bare.p50);
        bareP99.push_back(bare.p99);
        // A difference of two p99 values from one round: 300 us against 100 us adds 200 us. It can
        // be negative when the bare sender had the slower tail.
        added.push_back(ours.p99 - bare.p99);
        serviceAllocationsPerBlock.push_back(service.allocationsPerBlock);
        std::printf("round %d: capture stamp -> receipt p99, service %7.1f us  bare sender %7.1f us  added %7.1f us\n",
                    r + 1, ours.p99, bare.p99, added.back());
    }
    std::printf("capture stamp -> receipt, service  p50 %7.1f us  p99 %7.1f us\n", median(serviceP50),
                median(serviceP99));
    std::printf("same packet, bare WebSocket sender p50 %7.1f us  p99 %7.1f us\n", median(bareP50), median(bareP99));
    std::printf("added at p99: %.1f us (median of %d rounds; goal: at most 1,000)\n", median(added),
                latencyRoundsOfBoth);
    std::printf("allocations per block on the service's drain and socket threads: %.2f\n",
                median(serviceAllocationsPerBlock));
    benchmark::Shutdown();
    return 0;
}
