#pragma once
// A random source for kit tests: the same bytes on every run from one seed, so a failure repeats.
#include <cstdint>
#include <memory>
#include <random>
#include <span>

#include "tazu/kit/pairing/RemotePairingPayload.hpp"

namespace tazu::test {

inline RandomSource seededRandom(std::uint64_t seed)
{
    auto engine = std::make_shared<std::mt19937_64>(seed);
    return [engine](std::span<std::uint8_t> bytes) {
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>((*engine)());
        }
    };
}

} // namespace tazu::test
