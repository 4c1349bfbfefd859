/*
 * Rebuilds MIDI 1.0 byte messages from a run of 32-bit Universal MIDI Packet words. The top four
 * bits of a packet's first word give its type, and the type gives its length in words. That lets
 * the walk step over whole packets of the types it does not turn into bytes.
 */
#include "tazu/kit/midi/UMP.hpp"

#include <array>

namespace tazu::UMP {
namespace {

// Words per message, by message type.
constexpr std::array<std::size_t, 16> wordCount{1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};

// How many data bytes follow a MIDI 1.0 status byte; nothing for a status that yields no message.
int dataBytesAfter(std::uint8_t status)
{
    if (status < 0x80 || status == 0xF0 || status == 0xF7) {
        return -1;
    }
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) {
        return 2;
    }
    if (status < 0xE0 || status == 0xF1 || status == 0xF3) {
        return 1;
    }
    return 0;
}

} // namespace

std::vector<Message> midi1Messages(std::span<const std::uint32_t> words)
{
    std::vector<Message> messages;
    std::size_t index = 0;
    while (index < words.size()) {
        const std::uint32_t word = words[index];
        const unsigned type = word >> 28;
        const std::size_t length = wordCount[type];
        // A packet cut off by the end of the input stops the walk; messages found before it are
        // still returned.
        if (index + length > words.size()) {
            break;
        }
        if (type == 1 || type == 2) {
            // For the word 0x20903C64 the type is 2, the status 0x90 and the data bytes 0x3C and
            // 0x64.
            const auto status = static_cast<std::uint8_t>(word >> 16);
            const int data = dataBytesAfter(status);
            if (data >= 0) {
                Message message{status};
                if (data >= 1) {
                    message.push_back(static_cast<std::uint8_t>((word >> 8) & 0x7F));
                }
                if (data == 2) {
                    message.push_back(static_cast<std::uint8_t>(word & 0x7F));
                }
                messages.push_back(std::move(message));
            }
        }
        index += length;
    }
    return messages;
}

} // namespace tazu::UMP
