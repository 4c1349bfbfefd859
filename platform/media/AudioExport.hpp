#pragma once
// Stored audio written out as a file of its own: 24-bit WAV by our own writer, AAC M4A through the
// media writer. The input is any file FFmpeg reads; it is resampled to 48 kHz stereo first.
#include <filesystem>
#include <string>

namespace tazu::AudioExport {

struct Outcome {
    bool completed = false;
    std::string error;    // empty when completed
    bool started = false; // the writer was made and started (a failure after that is a run that failed)
};

// True when FFmpeg can open the file and it holds an audio track.
bool hasAudioTrack(const std::filesystem::path& file);

// 48 kHz, 2 channels, 24-bit PCM. A result past the 4 GiB RIFF limit is not completed.
Outcome writeWAV(const std::filesystem::path& input, const std::filesystem::path& output);

// 48 kHz stereo AAC in an M4A file (movie header first).
Outcome writeM4A(const std::filesystem::path& input, const std::filesystem::path& output, int kbps);

// True when FFmpeg can open the file and it holds a video track.
bool hasVideoTrack(const std::filesystem::path& file);

// An MP4 with the video track's packets copied unchanged and the audio encoded to AAC; each track
// keeps its own length.
Outcome muxWithVideo(const std::filesystem::path& video, const std::filesystem::path& audio,
                     const std::filesystem::path& output, int kbps);

} // namespace tazu::AudioExport
