#pragma once
// The crowd half of the relay hub: whether the audience may join and with which token, the token
// buckets of every audience member, the sanitising of what members send, the batch of touches the
// displays get once per flush, and the displays' crowd administration.
//
// No I/O: the hub owns the channel (as it owns the session table), knows who is a member, and
// turns the channel's answers into deliveries.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tazu/kit/relay/IdMap.hpp"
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

    // What a member's message says, whichever reader read it: the values of the fields its kind
    // uses, as the message gave them (not yet checked, clamped or rounded). Texts point into the
    // message: an input lives no longer than the call that read it.
    struct PointInput {
        std::string stroke; // the stroke's own id, without the member's prefix
        std::optional<double> x;
        std::optional<double> y;
        std::optional<double> width;
    };
    struct MemberInput {
        std::optional<std::string_view> name; // look
        std::optional<double> color;          // crowdNudge
        std::optional<double> energy;
        // touch
        std::optional<std::array<double, 4>> gesture;
        std::vector<PointInput> points; // the elements that are arrays of three values or more
        std::vector<std::string> ends;  // the stroke ids given as texts or numbers
        std::array<std::optional<double>, RemoteCaps::crowdControlKeys.size()> controls; // numbers only
        std::optional<double> seq;
        void clear();
    };

    // A member's message: the text for the displays, or nothing (refused, over its rate, or kept
    // in the touch batch).
    std::optional<std::string> receive(std::int64_t from, const Json& message, double now, RemoteSessions& sessions);
    // The same for a member's text in one of the few shapes phones send, read without building a
    // document. `taken` is false when the text is anything else (nothing happened: read it with the
    // general reader and pass it to receive); when true, `forward` is receive's answer.
    struct TextOutcome {
        bool taken = false;
        std::optional<std::string> forward;
    };
    TextOutcome receiveText(std::int64_t from, std::string_view text, double now, RemoteSessions& sessions);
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
    static bool validStrokeId(std::string_view id);
    static std::optional<double> num(const Json* value);
    static void readMember(std::string_view type, const Json& data, MemberInput& input);
    std::optional<std::string> answer(std::int64_t from, std::string_view type, const MemberInput& input,
                                      RemoteSessions& sessions);
    void batchTouch(std::int64_t from, const MemberInput& input, RemoteSessions& sessions);

    bool enabled_ = false;
    std::string token_;
    bool touchesPending_ = false;
    IdMap<Buckets> rate_;
    std::vector<TouchPoint> touchP_; // the newest maxPoints of them are the batch's
    std::vector<std::string> touchU_;
    std::unordered_set<std::string> touchUSeen_;
    std::int64_t touchSeq_ = 0;
    std::vector<Gesture> touchGs_;
    std::map<std::string, std::map<std::string, double>> touchCs_;
    // Reused for every message: reading one allocates nothing once these have grown.
    MemberInput input_;
    std::vector<TouchPoint> points_;
    std::vector<std::string> ends_;
};

} // namespace tazu
