// TAZU Link's process() on the audio thread, against a plain memcpy of the same stereo block: the
// cost per 64-, 256- and 1024-frame block as a ratio (goal: under 1.5x), and a count of the
// allocations and mutex locks made inside process() (must be 0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link-plugin/Processor.hpp"

// --- allocation and lock counting on the measuring thread ---------------------------------------

namespace {
// Per thread, so work done on other threads is not charged to process(). It is true only during
// the counting pass in main, which keeps the timed runs and the printing out of the totals.
thread_local bool counting = false;
thread_local long allocations = 0;
thread_local long locks = 0;
using MutexLock = int (*)(pthread_mutex_t*);
// Looked up on the first lock, then reused.
MutexLock realMutexLock = nullptr;
} // namespace

extern "C" {
// glibc's own entry points. The replacements below forward to them, since calling malloc from
// within malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// Replaces the library's malloc for the whole program, so operator new is counted too.
void* malloc(size_t size)
{
    allocations += counting ? 1 : 0;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    allocations += counting ? 1 : 0;
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size)
{
    allocations += counting ? 1 : 0;
    return __libc_realloc(p, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    allocations += counting ? 1 : 0;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    allocations += counting ? 1 : 0;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free(void* p)
{
    // A release counts like an allocation, because it also enters the heap. A buffer allocated and
    // freed within one process() call therefore adds 2. Freeing null does no work and adds
    // nothing.
    allocations += counting && p != nullptr ? 1 : 0;
    __libc_free(p);
}
// std::mutex::lock() ends up here. A try-lock goes through another function and is not counted.
int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    locks += counting ? 1 : 0;
    if (realMutexLock == nullptr) {
        // RTLD_NEXT skips this definition and finds the library's.
        realMutexLock = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    }
    return realMutexLock(mutex);
}
}

namespace {

using namespace tazu;
using namespace tazu::vst3;
using Clock = std::chrono::steady_clock;

// Owns the samples together with the VST3 structures describing them. The pointers lead into the
// object itself, so it has to stay where it was built: a copy would still point at the first one's
// buses and samples.
struct StereoBlock {
    explicit StereoBlock(int frames)
        : frames(frames), in(2, std::vector<float>(frames)), out(2, std::vector<float>(frames))
    {
        for (int c = 0; c < 2; ++c) {
            for (int f = 0; f < frames; ++f) {
                // A repeating ramp from 0 to 100/101, never plain silence. Frame 10 of channel 1
                // gives (70 + 1) % 101 = 71, about 0.70.
                in[c][f] = static_cast<float>((f * 7 + c) % 101) / 101.0f;
            }
            inPointers[c] = in[c].data();
            outPointers[c] = out[c].data();
        }
        inBus.numChannels = outBus.numChannels = 2;
        inBus.channelBuffers32 = inPointers;
        outBus.channelBuffers32 = outPointers;
        // The flags declare which context fields hold valid values: the tempo set here and the
        // musical position that main advances before each call.
        context.state = ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid;
        context.tempo = 120.0;
        context.sampleRate = 48000.0;
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = frames;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        data.processContext = &context;
    }

    int frames;
    std::vector<std::vector<float>> in;
    std::vector<std::vector<float>> out;
    float* inPointers[2];
    float* outPointers[2];
    AudioBusBuffers inBus{};
    AudioBusBuffers outBus{};
    ProcessContext context{};
    ProcessData data{};
};

// Nanoseconds per call of `body` over `calls` calls.
template <class Body> double nanosPerCall(Body&& body, long calls)
{
    // The clock is read only before and after the whole loop, so its cost is spread over all
    // calls.
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) {
        body();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

double median(std::vector<double> values)
{
    // Takes its own copy because nth_element reorders it. The list must not be empty; of 15 values
    // it returns the one at index 7 in sorted order.
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Sends the sender's datagrams to a socket of our own instead of a TAZU that may be listening.
int quietTarget()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the kernel picks a free one, which getsockname then reads back for
    // the environment variable.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    setenv("TAZU_LINK_HOST", "127.0.0.1", 1);
    setenv("TAZU_LINK_PORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
    // Nothing reads this socket. Once its buffer is full, further datagrams are dropped. The
    // caller keeps it open so that the port stays taken during the measurement.
    return fd;
}

} // namespace

int main()
{
    const int sink = quietTarget();
    FUnknown* created = Processor::createInstance(nullptr);
    IAudioProcessor* processor = static_cast<IAudioProcessor*>(created);
    void* component = nullptr;
    // Adds a second reference to the one from createInstance, hence the two releases at the end.
    processor->queryInterface(IComponent::iid.data(), &component);
    static_cast<IComponent*>(component)->initialize(nullptr);
    // 1024 is the largest block measured below and must grow with that list.
    ProcessSetup setup{kRealtime, kSample32, 1024, 48000.0};
    processor->setupProcessing(setup);

    std::printf("%-8s %14s %14s %8s\n", "frames", "process ns", "memcpy ns", "ratio");
    bool clean = true;
    for (int frames : {64, 256, 1024}) {
        StereoBlock block(frames);
        // Keeps the number of frames per size about equal: 62,500 calls for 64 frames, 3,906 for
        // 1024.
        const long calls = 4'000'000 / frames;
        double position = 0.0;
        auto processOnce = [&] {
            // Moves the position on, so that no two calls see the same musical time.
            block.context.projectTimeMusic = position += 0.01;
            processor->process(block.data);
            // Makes the compiler assume the memory is read, so that it cannot drop the writes as
            // unused.
            benchmark::ClobberMemory();
        };
        auto copyOnce = [&] {
            std::memcpy(block.outPointers[0], block.inPointers[0], sizeof(float) * frames);
            std::memcpy(block.outPointers[1], block.inPointers[1], sizeof(float) * frames);
            benchmark::ClobberMemory();
        };
        nanosPerCall(processOnce, calls / 10); // warm up
        nanosPerCall(copyOnce, calls / 10);
        // Alternate the two, so that a busy machine slows both alike; report the medians.
        std::vector<double> processRuns, copyRuns, ratios;
        for (int run = 0; run < 15; ++run) {
            processRuns.push_back(nanosPerCall(processOnce, calls / 4));
            copyRuns.push_back(nanosPerCall(copyOnce, calls / 4));
            // Each ratio comes from two neighbouring runs, so its median can differ from the
            // quotient of the printed times. Pairs 30/20, 60/40 and 33/30 give a median ratio of
            // 1.5, while the medians 33 and 30 would give 1.1.
            ratios.push_back(processRuns.back() / copyRuns.back());
        }
        const double processNs = median(processRuns);
        const double copyNs = median(copyRuns);
        const double ratio = median(ratios);

        // A separate pass after the timing, so first-call work has already happened in the warm-up
        // and is not counted.
        counting = true;
        for (int i = 0; i < 1000; ++i) {
            processOnce();
        }
        counting = false;
        std::printf("%-8d %14.1f %14.1f %7.2fx\n", frames, processNs, copyNs, ratio);
        // The totals are not reset between sizes, so one allocation or lock at 64 frames also
        // fails the later sizes.
        clean = clean && allocations == 0 && locks == 0;
    }
    std::printf("audio thread: %ld allocations, %ld mutex locks in process()\n", allocations, locks);
    // process() stamps each block with one monotonic clock reading: its fixed cost, for reference.
    volatile std::int64_t sinkNs = 0;
    // Storing into a volatile keeps each reading from being optimised away.
    const double clockNs = median({nanosPerCall([&] { sinkNs = monotonicNs(); }, 200'000),
                                   nanosPerCall([&] { sinkNs = monotonicNs(); }, 200'000),
                                   nanosPerCall([&] { sinkNs = monotonicNs(); }, 200'000)});
    std::printf("one monotonic clock reading: %.1f ns\n", clockNs);

    static_cast<IComponent*>(component)->terminate();
    static_cast<IComponent*>(component)->release();
    processor->release();
    close(sink);
    // The exit code reflects only allocations and locks; the ratio is printed but does not fail
    // the run.
    return clean ? 0 : 1;
}
