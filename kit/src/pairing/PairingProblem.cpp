/*
 * Maps the reason text of a closed connection to a pairing problem, and each problem to a title
 * and message for the user. from matches reasons exactly and gives nothing for an unknown one, so
 * callers can tell pairing problems from other closures.
 */
#include "tazu/kit/pairing/PairingProblem.hpp"

namespace tazu::PairingProblems {

std::string_view title(PairingProblem problem)
{
    switch (problem) {
    case PairingProblem::notPaired: return "Pair with this Mac";
    case PairingProblem::tokenRejected: return "Pairing no longer valid";
    case PairingProblem::encryptionRequired: return "Encrypted connection required";
    }
    // Reached only by a value outside the enumerators; the result is an empty view.
    return {};
}

std::string_view message(PairingProblem problem)
{
    switch (problem) {
    case PairingProblem::notPaired:
        return "This Mac only accepts paired remotes. Open TAZU \u2192 Remote on the Mac and scan its QR code.";
    case PairingProblem::tokenRejected:
        return "The Mac did not accept this phone's pairing (it may have been reset). Scan the QR code in TAZU "
               "\u2192 Remote again.";
    case PairingProblem::encryptionRequired:
        return "This Mac only accepts encrypted remotes. Scan the QR code in TAZU \u2192 Remote to pair over an "
               "encrypted connection.";
    }
    return {};
}

std::optional<PairingProblem> from(std::string_view closeReason, bool hadToken)
{
    if (closeReason == "bad-token" || closeReason == "pairing-reset") {
        return PairingProblem::tokenRejected;
    }
    if (closeReason == "token-required") {
        // The same reason reads differently by history: a phone that had a token is told its
        // pairing is no longer valid, one without is asked to pair.
        return hadToken ? PairingProblem::tokenRejected : PairingProblem::notPaired;
    }
    if (closeReason == "encryption-required") {
        return hadToken ? PairingProblem::encryptionRequired : PairingProblem::notPaired;
    }
    return std::nullopt;
}

} // namespace tazu::PairingProblems
