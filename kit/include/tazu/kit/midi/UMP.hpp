#pragma once
// Universal MIDI Packets to MIDI 1.0 byte messages.
#include <cstdint>
#include <span>
#include <vector>

namespace tazu::UMP {

using Message = std::vector<std::uint8_t>;

// The MIDI 1.0 channel-voice (type 2) and system (type 1) messages of the words, in order. Every
// other message type (system exclusive, MIDI 2.0, data, stream) is skipped whole; a message whose
// length runs past the last word ends the walk.
std::vector<Message> midi1Messages(std::span<const std::uint32_t> words);

} // namespace tazu::UMP
