#pragma once
// The relay's close reason explained to the companion's user.
#include <optional>
#include <string_view>

namespace tazu {

enum class PairingProblem { notPaired, tokenRejected, encryptionRequired };

namespace PairingProblems {

std::string_view title(PairingProblem problem);
std::string_view message(PairingProblem problem);
// "bad-token", "pairing-reset", "token-required", "encryption-required"; any other reason: nothing.
std::optional<PairingProblem> from(std::string_view closeReason, bool hadToken);

} // namespace PairingProblems
} // namespace tazu
