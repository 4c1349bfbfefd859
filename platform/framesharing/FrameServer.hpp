#pragma once
// The owner side of a shared-memory frame source (what a Syphon server is on macOS): one per source
// name, publishing BGRA frames that readers in other processes copy. Used from one thread at a time
// (the video output's queue); hasClients() may be asked from any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/framesharing/FrameSharingLayout.hpp"

namespace tazu {

class FrameServer {
public:
    // Creates or takes over the object of the name. Nothing when a live server holds the name, the
    // name is too long, or shared memory fails. The object of an owner that died is reclaimed in
    // place: readers still attached to it see the new frames.
    static std::unique_ptr<FrameServer> create(const std::string& sourceName);
    // Stops: marks the object stopped and unlinks its name.
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    const std::string& name() const { return name_; }
    const std::string& objectName() const { return objectName_; }
    // Whether any reader has the object open.
    bool hasClients() const;

    // Makes room for a frame of the size (the object only grows) and returns where its pixels go:
    // width × height BGRA pixels, rows of width × 4 bytes, in the slot that is not the latest.
    // Nothing when the size is empty or the memory cannot grow. Every frame begun is ended by
    // publishFrame() or abandonFrame() before the next one begins.
    std::uint8_t* beginFrame(std::uint32_t width, std::uint32_t height);
    // The frame begun becomes the latest.
    void publishFrame();
    // The frame begun is dropped; its slot reads as empty until written again.
    void abandonFrame();

    std::uint64_t framesPublished() const;

private:
    FrameServer(std::string name, std::string objectName, int fd);
    bool ensureCapacity(std::uint64_t slotBytes);
    FrameSharing::Header* header() const { return static_cast<FrameSharing::Header*>(map_); }

    std::string name_;
    std::string objectName_;
    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
    int writingSlot_ = -1;
};

} // namespace tazu
