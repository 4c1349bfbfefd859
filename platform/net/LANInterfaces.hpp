#pragma once
// The machine's IPv4 interface addresses (getifaddrs), and the LAN address chosen from them.
#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/pairing/LANAddress.hpp"

namespace tazu::LANAddress {

// One candidate per IPv4 address, in the order the system lists them; empty when listing fails.
std::vector<LANInterfaceCandidate> enumerateCandidates();

std::optional<LANSelection> selectPrimary();

// The chosen address, or "127.0.0.1" when there is none.
std::string current();

} // namespace tazu::LANAddress
