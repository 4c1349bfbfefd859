#pragma once
// Little-endian reads and writes at fixed offsets of a packet buffer (not part of the kit's interface).
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tazu::packetbytes {

template <typename T> void put(char* at, T value)
{
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                    std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
    U bits = std::bit_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        at[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
}

template <typename T> T get(const char* at)
{
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                    std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        bits |= static_cast<U>(static_cast<U>(static_cast<unsigned char>(at[i])) << (8 * i));
    }
    return std::bit_cast<T>(bits);
}

// A plane of 16-bit values: one copy on a little-endian machine, value by value elsewhere.
inline void putPlane16(char* at, const std::uint16_t* values, std::size_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        if (count > 0) { // an empty plane may have no storage at all
            std::memcpy(at, values, count * 2);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            put(at + 2 * i, values[i]);
        }
    }
}

inline void getPlane16(std::uint16_t* values, const char* at, std::size_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(values, at, count * 2);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = get<std::uint16_t>(at + 2 * i);
        }
    }
}

} // namespace tazu::packetbytes
