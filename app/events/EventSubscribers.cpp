/*
 * A sink is stored first and greeted through its stored copy; from then on it gets each broadcast,
 * in ascending id order, until it is unsubscribed. One repeating item on the owner's queue sends
 * the ping.
 */
#include "app/events/EventSubscribers.hpp"

namespace tazu {

EventSubscribers::EventSubscribers(SerialQueue& queue, SerialQueue::Clock::duration heartbeat) : queue_(queue)
{
    heartbeat_ = queue_.every(heartbeat, [this] { broadcast(std::string(pingFrame)); });
}

EventSubscribers::~EventSubscribers()
{
    heartbeat_->cancel();
    queue_.sync([] {}); // a heartbeat already under way finishes before the sinks go
}

std::int64_t EventSubscribers::subscribe(EventSink send, const std::string& helloFrame)
{
    const std::int64_t id = nextId_++;
    auto& stored = sinks_[id] = std::move(send);
    stored(helloFrame);
    return id;
}

void EventSubscribers::unsubscribe(std::int64_t id)
{
    sinks_.erase(id);
}

void EventSubscribers::broadcast(const std::string& frame)
{
    for (const auto& [id, send] : sinks_) {
        send(frame);
    }
}

std::string EventSubscribers::frame(std::string_view event, std::string_view data)
{
    std::string bytes;
    // The 16 is the fixed text: 7 bytes of "event: ", 7 of LF and "data: ", 2 closing LFs.
    bytes.reserve(event.size() + data.size() + 16);
    bytes.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
    return bytes;
}

} // namespace tazu
