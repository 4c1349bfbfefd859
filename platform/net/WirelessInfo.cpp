/*
 * Asks the kernel, through a throwaway socket and one ioctl, for the network name an interface is
 * using, and returns nothing whenever a step fails.
 */
#include "platform/net/WirelessInfo.hpp"

#include <algorithm>
#include <cstring>

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tazu/kit/text/UTF8.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu::WirelessInfo {

std::optional<std::string> networkName(const std::string& interfaceName)
{
    // The name must leave room for a terminating zero in ifr_name; the copy below adds none and
    // relies on the zeroed request for it.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) {
        return std::nullopt;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    iwreq request{};
    std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    request.u.essid.pointer = essid;
    request.u.essid.length = sizeof(essid);
    int rc = ioctl(fd, SIOCGIWESSID, &request);
    close(fd);
    if (rc < 0) {
        return std::nullopt;
    }
    // The length comes back from the driver, so it is capped to what the buffer can hold.
    std::size_t length = std::min<std::size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE);
    std::string name(Whitespace::trimmed(UTF8::repaired(std::string_view(essid, length))));
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

} // namespace tazu::WirelessInfo
