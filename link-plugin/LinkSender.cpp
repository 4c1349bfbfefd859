/*
 * Runs the thread that turns the shared block into datagrams. start copies both texts into members
 * before it creates the thread, so run reads them without a lock, and stop raises an atomic flag
 * and joins. run keeps the socket wrapper and the loop as locals, so both are created and
 * destroyed on the sender thread.
 */
#include "link-plugin/LinkSender.hpp"

#include <chrono>
#include <system_error>

#include <pthread.h>

#include "link-plugin/LinkIntervals.hpp"
#include "link-plugin/UdpSender.hpp"

namespace tazu {

namespace {

constexpr std::int64_t kTargetCheckInterval = 2000 * kMs;

// Copies at most capacity - 1 characters, so the terminator has room: a 16-byte field keeps 15.
// The capacity must be at least 1.
void copyText(char* out, std::size_t capacity, const char* text)
{
    std::size_t n = 0;
    if (text != nullptr) {
        while (n + 1 < capacity && text[n] != '\0') {
            out[n] = text[n];
            ++n;
        }
    }
    out[n] = '\0';
}

} // namespace

bool LinkSender::start(const char* source, const char* hostName)
{
    if (thread_.joinable()) {
        return true;
    }
    copyText(source_, sizeof source_, source);
    copyText(hostName_, sizeof hostName_, hostName);
    // Cleared before the thread exists; after an earlier stop the flag is still set and run would
    // return at once.
    stopFlag_.store(false);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    pthread_setname_np(thread_.native_handle(), "tazu.link");
    return true;
}

void LinkSender::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    stopFlag_.store(true);
    thread_.join();
}

void LinkSender::run()
{
    if (stopFlag_.load()) {
        return;
    }
    UdpSender udp;
    SenderLoop loop(*shared_, source_, hostName_);
    std::int64_t lastTargetCheck = kNever;
    while (!stopFlag_.load()) {
        const std::int64_t now = monotonicNs();
        // kNever makes the first pass set the target before anything is sent.
        if (elapsed(lastTargetCheck, now, kTargetCheckInterval)) {
            udp.retarget(resolveTarget()); // edits of link.conf apply within about 2 s
            lastTargetCheck = now;
        }
        if (const std::size_t size = loop.tick(now)) {
            udp.send(loop.datagram(), size);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace tazu
