#pragma once
// The crowd half of the relay hub: whether the audience may join and with which token, the token
// buckets of every audience member, the sanitising of what members send, the batch of touches the
// displays get once per flush, and the displays' crowd administration.
//
// No I/O: the hub owns the channel (as it owns the session table), knows who is a member, and
// turns the channel's answers into deliveries.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tazu/kit/relay/RemoteSessions.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class CrowdChannel {
public:
    // Per-second rates of the token buckets, their capacity in seconds of rate, and limits.
    static constexpr double lookRate = 4;
    static constexpr double touchRate = 30;
    static constexpr double nudgeRate = 8;
    static constexpr double msgRate = 40;
    static constexpr double burst = 2;
    static constexpr std::size_t maxPoints = 240;
    static constexpr std::size_t maxEnds = 240;
    static constexpr std::size_t maxGestures = 32;
    static constexpr std::size_t maxLook = 80;

    // A member's message: the text for the displays, or nothing (refused, over its rate, or kept
    // in the touch batch).
    std::optional<std::string> receive(std::int64_t from, const Json& message, double now, RemoteSessions& sessions);
    // A display's "crowdAdmin". True when every member is to be closed ("crowd-kick").
    bool applyAdmin(const Json& message);
    // The batched touches as one "touch" text, or nothing when the batch is empty.
    std::optional<std::string> flushTouches();
    // A member left: its buckets go.
    void forget(std::int64_t id) { rate_.erase(id); }

    std::string infoJSON(std::int64_t members) const;

    bool enabled() const { return enabled_; }
    const std::string& token() const { return token_; }
    bool touchesPending() const { return touchesPending_; }

private:
    struct Bucket {
        double t = 0;
        double tokens = 0;
        bool used = false;
    };
    // A member's buckets: every message, then the one of its kind.
    struct Buckets {
        Bucket msg;
        Bucket touch;
        Bucket look;
        Bucket nudge;
    };
    struct TouchPoint {
        std::string stroke;
        double x = 0;
        double y = 0;
        std::int64_t width = 0;
    };
    struct Gesture {
        std::string member;
        CrowdGesture values;
    };

    bool rateOk(std::int64_t id, std::string_view kind, double now);
    static bool take(Bucket& bucket, double rate, double now);
    static std::optional<std::string> strokeId(std::string_view memberPrefix, const Json& value);
    static std::optional<double> num(const Json* value);
    void batchTouch(std::int64_t from, const Json& data, RemoteSessions& sessions);

    bool enabled_ = false;
    std::string token_;
    bool touchesPending_ = false;
    std::unordered_map<std::int64_t, Buckets> rate_;
    std::vector<TouchPoint> touchP_;
    std::vector<std::string> touchU_;
    std::unordered_set<std::string> touchUSeen_;
    std::int64_t touchSeq_ = 0;
    std::vector<Gesture> touchGs_;
    std::map<std::string, std::map<std::string, double>> touchCs_;
};

} // namespace tazu
