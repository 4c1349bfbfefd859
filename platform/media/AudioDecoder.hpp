#pragma once
// Reads the first audio track of any file FFmpeg can open, decoded and resampled to 48 kHz stereo
// interleaved samples of one chosen format.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tazu {

class AudioDecoder {
public:
    enum class Samples {
        int32, // signed 32-bit (a 24-bit writer keeps the top three bytes)
        float32,
    };
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    // Nothing when the file cannot be opened as media or holds no audio track.
    static std::unique_ptr<AudioDecoder> open(const std::filesystem::path& file, Samples samples);

    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Hands every run of converted sample frames (interleaved, `frames` × channels samples) to
    // `take` until the track ends. False when decoding fails or `take` refuses; `error` says why
    // (empty when `take` refused).
    bool run(const std::function<bool(const void* samples, int frames)>& take, std::string* error);

    struct Impl;
    explicit AudioDecoder(std::unique_ptr<Impl> impl); // made by open()

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tazu
