#pragma once
// The sender half of TAZU Link: a thread per processor that, every 10 ms, turns what the audio
// thread left in the shared block into one OSC bundle and sends it as one UDP datagram to TAZU's
// OSC port. Nothing flows back.
#include <atomic>
#include <thread>

#include "link-plugin/LinkClock.hpp"
#include "link-plugin/LinkConfig.hpp"
#include "link-plugin/SenderLoop.hpp"
#include "link-plugin/SharedBlock.hpp"

namespace tazu {

class LinkSender {
public:
    explicit LinkSender(SharedBlock* shared) : shared_(shared) {}
    ~LinkSender() { stop(); }
    LinkSender(const LinkSender&) = delete;
    LinkSender& operator=(const LinkSender&) = delete;

    // Starts the thread unless one runs; null texts mean empty. False when the system refuses a
    // thread: the plug-in then keeps passing audio without sending.
    bool start(const char* source, const char* hostName);
    // Asks the thread to end and waits for it (about one tick).
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    // The thread body.
    void run();

private:
    SharedBlock* const shared_;
    std::thread thread_;
    std::atomic<bool> stopFlag_{false};
    char source_[16] = {};
    char hostName_[64] = {};
};

} // namespace tazu
