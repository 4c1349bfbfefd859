/*
 * Turns the system's interface list into IPv4 candidates and picks one as the LAN address: current
 * calls selectPrimary, which feeds it the result of enumerateCandidates, so each call reads the
 * interfaces afresh.
 */
#include "platform/net/LANInterfaces.hpp"

#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu::LANAddress {
namespace {

// Lets unique_ptr free the whole list from its head on any exit; single entries must not be freed.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

} // namespace

std::vector<LANInterfaceCandidate> enumerateCandidates()
{
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0 || raw == nullptr) {
        return {};
    }
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    std::vector<LANInterfaceCandidate> out;
    for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An entry may carry no address. The IPv4 test must come before getnameinfo, which is
        // given the size of a sockaddr_in.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr ||
            entry->ifa_name[0] == '\0') {
            continue;
        }
        char host[1025] = {};
        // NI_NUMERICHOST yields the dotted address without a DNS query; a failure drops this entry
        // only.
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        LANInterfaceCandidate candidate;
        candidate.name = UTF8::repaired(entry->ifa_name);
        candidate.ip = UTF8::repaired(std::string_view(host, strnlen(host, sizeof(host))));
        candidate.isUp = (entry->ifa_flags & IFF_UP) != 0;
        candidate.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        candidate.isPointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
        out.push_back(std::move(candidate));
    }
    return out;
}

std::optional<LANSelection> selectPrimary()
{
    return selectPrimary(enumerateCandidates());
}

std::string current()
{
    auto selection = selectPrimary();
    return selection ? selection->ip : "127.0.0.1";
}

} // namespace tazu::LANAddress
