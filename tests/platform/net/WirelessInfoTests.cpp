#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "platform/net/WirelessInfo.hpp"

using namespace tazu;

namespace {

// Interfaces that are not Wi-Fi, or names the kernel cannot hold, give no network name and no error.
TEST(WirelessInfo, NoNameForInterfacesThatAreNotWifi)
{
    const std::string names[] = {"lo", "", "tazu-none-" + std::to_string(getpid() % 10000), std::string(64, 'x'),
                                 std::string("wl\0an0", 6)};
    for (const auto& name : names) {
        EXPECT_EQ(WirelessInfo::networkName(name), std::nullopt) << name;
    }
}

} // namespace
