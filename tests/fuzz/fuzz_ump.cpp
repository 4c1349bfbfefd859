// Feeds arbitrary words to the packet reader. Oracles: every message has a status byte with its top
// bit set (never 0xF0 or 0xF7) and data bytes below 0x80, its length matches its status, and no more
// messages come out than words went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tazu/kit/midi/UMP.hpp"

namespace {

std::size_t lengthFor(std::uint8_t status)
{
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) {
        return 3;
    }
    if (status < 0xE0 || status == 0xF1 || status == 0xF3) {
        return 2;
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint32_t> words(size / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data, words.size() * 4);
    }
    auto messages = tazu::UMP::midi1Messages(words);
    if (messages.size() > words.size()) {
        std::abort();
    }
    for (const auto& message : messages) {
        if (message.empty() || message[0] < 0x80 || message[0] == 0xF0 || message[0] == 0xF7 ||
            message.size() != lengthFor(message[0])) {
            std::abort();
        }
        for (std::size_t i = 1; i < message.size(); ++i) {
            if (message[i] >= 0x80) {
                std::abort();
            }
        }
    }
    return 0;
}
