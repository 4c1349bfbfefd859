#pragma once
// The OSC 1.0 the sender writes: messages with float, int and text arguments, numbered addresses,
// and one bundle per datagram. Nothing here allocates: the sender thread builds a tick's datagram in
// fixed buffers.
#include <cstddef>
#include <cstdint>

namespace tazu {

inline constexpr std::size_t kStringArgumentLimit = 128;

void putBigEndian32(std::uint8_t* out, std::uint32_t value);

// One OSC 1.0 message: address, type tags, arguments; texts zero-padded to a multiple of 4. A
// message that outgrows its buffer, or whose text arguments pass 128 bytes, is marked invalid.
class OscMessage {
public:
    OscMessage(const char* address, const char* typeTags);

    OscMessage& f(float value);
    OscMessage& i(std::int32_t value);
    OscMessage& s(const char* text);

    bool valid() const { return valid_; }
    std::size_t size() const { return size_; }
    const std::uint8_t* bytes() const { return bytes_; }

private:
    void putText(const char* text);

    std::uint8_t bytes_[256];
    std::size_t size_ = 0;
    std::size_t stringBytes_ = 0;
    bool valid_ = true;
};

// An address made of a fixed prefix and a decimal number ("/tazu/preset/" + 3).
struct NumberedAddress {
    char text[40];

    NumberedAddress(const char* prefix, int number);
};

// A bundle with time tag 1 (immediately) written into a caller's buffer: the header, then as many
// messages as fit within `limit` bytes.
class OscBundle {
public:
    OscBundle(std::uint8_t* buffer, std::size_t limit);

    // A message that does not fit is dropped; a later, smaller one may still fit.
    void add(const OscMessage& message);
    // The bundle's length; 0 while it holds no message.
    std::size_t size() const { return count_ > 0 ? position_ : 0; }

private:
    std::uint8_t* buffer_;
    std::size_t limit_;
    std::size_t position_ = 16;
    int count_ = 0;
};

} // namespace tazu
