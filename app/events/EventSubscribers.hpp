#pragma once
// The subscriber table behind one event stream ("/api/modes/events" or "/api/packs/events"), kept
// by the service that feeds the stream. Ids start at 1 and are never reused; a new subscriber gets
// its "hello" frame at once; change frames go to every subscriber; the comment ": ping" goes to
// every subscriber each heartbeat interval (15 s) so that idle connections stay open.
//
// Every member but the destructor runs on the owning service's serial queue, which must outlive the
// table (declare the queue first).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/ServiceInterfaces.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tazu {

class EventSubscribers {
public:
    static constexpr std::string_view pingFrame = ": ping\n\n";
    static constexpr std::chrono::seconds heartbeatInterval{15};

    // Starts the heartbeat on the queue.
    explicit EventSubscribers(SerialQueue& queue, SerialQueue::Clock::duration heartbeat = heartbeatInterval);
    // Stops the heartbeat; waits for a heartbeat that is running at that moment.
    ~EventSubscribers();
    EventSubscribers(const EventSubscribers&) = delete;
    EventSubscribers& operator=(const EventSubscribers&) = delete;

    // Stores the sink under the next id, sends it the hello frame and returns the id.
    std::int64_t subscribe(EventSink send, const std::string& helloFrame);
    // An id that is not registered changes nothing.
    void unsubscribe(std::int64_t id);
    // Sends the same bytes to every subscriber. A failed send removes nobody.
    void broadcast(const std::string& frame);
    std::size_t count() const { return sinks_.size(); }

    // "event: <name>", LF, "data: <data>", LF, LF.
    static std::string frame(std::string_view event, std::string_view data);

private:
    SerialQueue& queue_;
    std::map<std::int64_t, EventSink> sinks_;
    std::int64_t nextId_ = 1;
    std::shared_ptr<WorkItem> heartbeat_;
};

} // namespace tazu
