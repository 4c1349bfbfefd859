#pragma once
// What native audio capture is aimed at and how it runs, as the page reads it: the backend, the
// permission state and the mode by their raw strings, the target of one capture and one row of
// the capture target list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

enum class AudioCaptureBackend { coreAudioProcessTap, screenCaptureKitFallback, unavailable };
enum class AudioCaptureTCCState { unknown, authorized, denied, timedOut };
enum class AudioCaptureModeKind { system, app };

// The raw string of each case; parsing is an exact, case-sensitive match (anything else: nothing).
std::string_view rawValue(AudioCaptureBackend backend);
std::string_view rawValue(AudioCaptureTCCState state);
std::string_view rawValue(AudioCaptureModeKind mode);
std::optional<AudioCaptureBackend> audioCaptureBackend(std::string_view raw);
std::optional<AudioCaptureTCCState> audioCaptureTCCState(std::string_view raw);
std::optional<AudioCaptureModeKind> audioCaptureModeKind(std::string_view raw);

struct AudioCaptureTarget {
    AudioCaptureModeKind mode = AudioCaptureModeKind::system;
    std::optional<std::int32_t> pid;
    std::optional<std::string> bundleId;
    std::optional<std::string> name;

    bool operator==(const AudioCaptureTarget&) const = default;
};

// One program whose audio can be captured.
struct AudioProcessEntry {
    std::int32_t pid = 0;
    std::uint32_t processObjectId = 0; // the sound server's index for it; 0 when it has none
    std::string bundleId;
    std::string name; // as given, not trimmed
    bool isAudioActive = false;

    bool operator==(const AudioProcessEntry&) const = default;

    // {"pid", "processObjectId", "bundleId", "name", "isAudioActive"}.
    Json toDict() const;
    // Needs all five keys with their types; the id must fit 32 bits unsigned, the pid signed.
    static std::optional<AudioProcessEntry> fromDict(const Json& dict);
};

} // namespace tazu
