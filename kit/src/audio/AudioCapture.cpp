/*
 * Converts the audio capture enums to and from their text names, and audio process entries to and
 * from JSON. One table per enum serves both directions, so the rawValue overloads and their
 * parsing counterparts cannot drift apart. Reading is strict: an unknown name, a missing key, a
 * wrong type or an out-of-range number gives nothing instead of a default.
 */
#include "tazu/kit/audio/AudioCapture.hpp"

#include <array>
#include <limits>
#include <utility>

namespace tazu {
namespace {

// Linear search for an exact, case-sensitive match; the tables hold four rows at most.
template <typename E, std::size_t N>
std::optional<E> parse(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw)
{
    for (const auto& [value, name] : table) {
        if (name == raw) {
            return value;
        }
    }
    return std::nullopt;
}

// Returns a view of a string literal, which stays valid for the whole run. A value without a row
// gives an empty view, so a new enumerator needs a row in its table.
template <typename E, std::size_t N>
std::string_view name(const std::array<std::pair<E, std::string_view>, N>& table, E value)
{
    for (const auto& [candidate, text] : table) {
        if (candidate == value) {
            return text;
        }
    }
    return {};
}

// The size must equal the number of rows. A larger one would leave a zero-valued entry with an
// empty name, which parse would then match for an empty text.
constexpr std::array<std::pair<AudioCaptureBackend, std::string_view>, 3> backends{{
    {AudioCaptureBackend::coreAudioProcessTap, "coreAudioProcessTap"},
    {AudioCaptureBackend::screenCaptureKitFallback, "screenCaptureKitFallback"},
    {AudioCaptureBackend::unavailable, "unavailable"},
}};
constexpr std::array<std::pair<AudioCaptureTCCState, std::string_view>, 4> tccStates{{
    {AudioCaptureTCCState::unknown, "unknown"},
    {AudioCaptureTCCState::authorized, "authorized"},
    {AudioCaptureTCCState::denied, "denied"},
    {AudioCaptureTCCState::timedOut, "timedOut"},
}};
constexpr std::array<std::pair<AudioCaptureModeKind, std::string_view>, 2> modes{{
    {AudioCaptureModeKind::system, "system"},
    {AudioCaptureModeKind::app, "app"},
}};

} // namespace

std::string_view rawValue(AudioCaptureBackend backend)
{
    return name(backends, backend);
}
std::string_view rawValue(AudioCaptureTCCState state)
{
    return name(tccStates, state);
}
std::string_view rawValue(AudioCaptureModeKind mode)
{
    return name(modes, mode);
}
std::optional<AudioCaptureBackend> audioCaptureBackend(std::string_view raw)
{
    return parse(backends, raw);
}
std::optional<AudioCaptureTCCState> audioCaptureTCCState(std::string_view raw)
{
    return parse(tccStates, raw);
}
std::optional<AudioCaptureModeKind> audioCaptureModeKind(std::string_view raw)
{
    return parse(modes, raw);
}

// The keys must stay the same as those fromDict looks up, as all five are required there.
Json AudioProcessEntry::toDict() const
{
    return Json{{"pid", pid},
                {"processObjectId", processObjectId},
                {"bundleId", bundleId},
                {"name", name},
                {"isAudioActive", isAudioActive}};
}

std::optional<AudioProcessEntry> AudioProcessEntry::fromDict(const Json& dict)
{
    const Json* pid = JSON::member(dict, "pid");
    const Json* objectId = JSON::member(dict, "processObjectId");
    const Json* bundleId = JSON::member(dict, "bundleId");
    const Json* name = JSON::member(dict, "name");
    const Json* active = JSON::member(dict, "isAudioActive");
    // Presence is tested first, so the type checks never go through a null pointer.
    if (!pid || !objectId || !bundleId || !name || !active || !bundleId->is_string() || !name->is_string() ||
        !active->is_boolean()) {
        return std::nullopt;
    }
    // The integer test comes before the conversion, so a number written as 12.0 is refused even
    // though its value is whole.
    auto pidValue = pid->is_number_integer() ? JSON::exactInt64(*pid) : std::nullopt;
    auto idValue = objectId->is_number_integer() ? JSON::exactInt64(*objectId) : std::nullopt;
    // Both ranges are checked in 64 bits before narrowing; otherwise an id of 4294967296 would
    // turn into 0 in the cast. Zero and negative pids pass here, and curateAppList drops them
    // later.
    if (!pidValue || *pidValue < std::numeric_limits<std::int32_t>::min() ||
        *pidValue > std::numeric_limits<std::int32_t>::max() || !idValue || *idValue < 0 ||
        *idValue > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return AudioProcessEntry{static_cast<std::int32_t>(*pidValue), static_cast<std::uint32_t>(*idValue),
                             bundleId->get<std::string>(), name->get<std::string>(), active->get<bool>()};
}

} // namespace tazu
