#pragma once
// The reader side of a shared-memory frame source: attaches to a source by name (counting as its
// client while attached) and copies whole frames, never a torn one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tazu {

struct SharedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t frameNumber = 0;
    std::vector<std::uint8_t> bgra; // width × height × 4 bytes, rows top first
};

struct SharedSource {
    std::string sourceName;
    std::string objectName;
    bool ownerAlive = false;
};

class FrameReader {
public:
    // Attaches to the source's object; nothing when there is none or it is not a frame source.
    static std::unique_ptr<FrameReader> open(const std::string& sourceName);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The latest whole frame; nothing before the first one, after the owner stopped, or when a
    // writer kept changing the frame for every one of `attempts` copies.
    std::optional<SharedFrame> latest(int attempts = 1000);
    // The size of the latest frame without copying it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> latestSize(int attempts = 1000);
    // Whether the owner still runs: it holds its lock and has not stopped.
    bool ownerAlive() const;
    std::uint64_t framesPublished() const;

    // Every frame source in the system's shared memory.
    static std::vector<SharedSource> list();

private:
    explicit FrameReader(int fd);
    bool mapAtLeast(std::uint64_t size);
    std::optional<SharedFrame> copyLatest(int attempts, bool withPixels);

    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
};

} // namespace tazu
