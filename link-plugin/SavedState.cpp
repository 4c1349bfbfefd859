/*
 * Converts parameter values to stream bytes and back by shifting, so the layout does not depend on
 * the processor's byte order. Reading checks the magic, then rebuilds each double from its eight
 * bytes; writing fills one buffer and hands it over in a single call. Stored bits pass through
 * unchanged, so a value read back can lie outside 0 to 1 until clampUnit is applied.
 */
#include "link-plugin/SavedState.hpp"

#include <cstring>

namespace tazu {

namespace {

bool readExactly(vst3::IBStream* stream, unsigned char* out, std::int32_t size)
{
    std::int32_t got = 0;
    // A stream may report success after a short read, so the byte count is compared too.
    return stream->read(out, size, &got) == vst3::kResultOk && got == size;
}

std::optional<std::uint64_t> readLittleEndian(vst3::IBStream* stream, std::int32_t size)
{
    unsigned char bytes[8] = {};
    if (!readExactly(stream, bytes, size)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant: 01 02 00 00 becomes 0x0201, or 513. size may
    // be at most 8.
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

void putLittleEndian(unsigned char* out, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

double bitsToDouble(std::uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

std::optional<SavedState> readSavedState(vst3::IBStream* stream)
{
    if (stream == nullptr) {
        return std::nullopt;
    }
    const auto magic = readLittleEndian(stream, 4);
    if (!magic || *magic != kStateMagic) {
        return std::nullopt;
    }
    const auto count = readLittleEndian(stream, 4);
    if (!count) {
        return std::nullopt;
    }
    SavedState state;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto bits = readLittleEndian(stream, 8);
        if (!bits) {
            return std::nullopt;
        }
        // With a stored count of 10, state.count stops at 8 and the array is not indexed past its
        // end.
        if (i < kParamCount) {
            state.values[i] = bitsToDouble(*bits);
            state.count = static_cast<int>(i) + 1;
        }
    }
    return state;
}

bool writeSavedState(vst3::IBStream* stream, const std::array<double, kParamCount>& values)
{
    if (stream == nullptr) {
        return false;
    }
    unsigned char bytes[8 + 8 * kParamCount];
    putLittleEndian(bytes, kStateMagic, 4);
    putLittleEndian(bytes + 4, kParamCount, 4);
    for (int i = 0; i < kParamCount; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        putLittleEndian(bytes + 8 + 8 * i, bits, 8);
    }
    std::int32_t written = 0;
    return stream->write(bytes, sizeof bytes, &written) == vst3::kResultOk && written == sizeof bytes;
}

double clampUnit(double v)
{
    // Written as a negation because comparisons with NaN are false, so NaN takes this branch.
    if (!(v >= 0.0)) {
        return 0.0;
    }
    return v > 1.0 ? 1.0 : v;
}

} // namespace tazu
