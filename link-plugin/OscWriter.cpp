/*
 * Serialises OSC messages and bundles, big-endian, into fixed buffers. A message grows by
 * appending, so arguments must be added in the order its type tags name them. Failure is sticky:
 * once valid_ is false nothing sets it back, and OscBundle::add skips such a message whole, so a
 * half-written one never enters a bundle.
 */
#include "link-plugin/OscWriter.hpp"

#include <charconv>
#include <cstring>

namespace tazu {

namespace {

// Room for the text and at least one zero byte, rounded up to a multiple of 4: 3 characters take 4
// bytes, 4 take 8.
std::size_t paddedLength(const char* text)
{
    return (std::strlen(text) + 4) & ~std::size_t{3};
}

} // namespace

void putBigEndian32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// --- message -----------------------------------------------------------------------------------

OscMessage::OscMessage(const char* address, const char* typeTags)
{
    putText(address);
    putText(typeTags);
}

OscMessage& OscMessage::f(float value)
{
    // The float's bit pattern travels as an integer: 1.0f is 0x3F800000 and goes out as 3F 80 00
    // 00.
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return i(static_cast<std::int32_t>(bits));
}

OscMessage& OscMessage::i(std::int32_t value)
{
    if (size_ + 4 > sizeof bytes_) {
        valid_ = false;
        return *this;
    }
    putBigEndian32(bytes_ + size_, static_cast<std::uint32_t>(value));
    size_ += 4;
    return *this;
}

OscMessage& OscMessage::s(const char* text)
{
    // The limit counts padded lengths summed over all text arguments, so a single text may have up
    // to 127 characters (padded to 128).
    stringBytes_ += paddedLength(text);
    if (stringBytes_ > kStringArgumentLimit) {
        valid_ = false;
    }
    putText(text);
    return *this;
}

void OscMessage::putText(const char* text)
{
    const std::size_t length = std::strlen(text);
    const std::size_t padded = paddedLength(text);
    if (!valid_ || size_ + padded > sizeof bytes_) {
        valid_ = false;
        return;
    }
    std::memcpy(bytes_ + size_, text, length);
    std::memset(bytes_ + size_ + length, 0, padded - length);
    size_ += padded;
}

// The buffer is not checked against the prefix. An int needs up to 11 characters, so a prefix of
// at most 28 leaves room for any number and the terminator.
NumberedAddress::NumberedAddress(const char* prefix, int number)
{
    const std::size_t length = std::strlen(prefix);
    std::memcpy(text, prefix, length);
    auto end = std::to_chars(text + length, text + sizeof text - 1, number).ptr;
    *end = '\0';
}

// --- bundle ------------------------------------------------------------------------------------

OscBundle::OscBundle(std::uint8_t* buffer, std::size_t limit) : buffer_(buffer), limit_(limit)
{
    std::memcpy(buffer_, "#bundle", 8);
    putBigEndian32(buffer_ + 8, 0);
    putBigEndian32(buffer_ + 12, 1); // time tag 1: immediately
}

void OscBundle::add(const OscMessage& message)
{
    // The 4 bytes are the size word ahead of each message: a 20-byte message moves position_ from
    // 16 to 40.
    if (!message.valid() || position_ + 4 + message.size() > limit_) {
        return;
    }
    putBigEndian32(buffer_ + position_, static_cast<std::uint32_t>(message.size()));
    std::memcpy(buffer_ + position_ + 4, message.bytes(), message.size());
    position_ += 4 + message.size();
    ++count_;
}

} // namespace tazu
