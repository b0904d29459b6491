// Registry values that are off by default: set, they change what the real server does;
// missing, the server behaves as it always has.
#include "platform/Socket.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tq_test;
using namespace std::chrono_literals;

namespace
{
const uint32_t kSecondLoopback = AddressFromBytes(127, 0, 0, 2);

// True when a TCP connection to `address`:`port` is accepted.
bool Reachable(uint32_t address, uint16_t port)
{
    const SOCKET sock = SocketCreateTcp();
    SocketAddress to = MakeLoopbackAddress(port);
    to.address = address;
    const bool connected = SocketConnect(sock, to) == 0;
    SocketClose(sock);
    return connected;
}

void AddValue(ServerProcess& server, const std::string& line)
{
    server.WriteSettings();
    WriteFile(server.RegistryFile(), ReadFile(server.RegistryFile()) + line + "\n");
}
} // namespace

TEST(RegistryValues, AdminAddressKeepsTheAdminPortOnOneAddress)
{
    ServerProcess defaults;
    ASSERT_TRUE(defaults.Start());
    EXPECT_TRUE(Reachable(AddressFromBytes(127, 0, 0, 1), defaults.AdminPort()));
    EXPECT_TRUE(Reachable(kSecondLoopback, defaults.AdminPort())) << "every address by default";

    ServerProcess server;
    AddValue(server, "\"AdminAddress\"=\"127.0.0.2\"");
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForLog("Admin port on address 127.0.0.2 only."));
    EXPECT_TRUE(Reachable(kSecondLoopback, server.AdminPort()));
    EXPECT_FALSE(Reachable(AddressFromBytes(127, 0, 0, 1), server.AdminPort()));

    ServerProcess wrong;
    AddValue(wrong, "\"AdminAddress\"=\"admin.example\"");
    EXPECT_FALSE(wrong.Start(3s));
    EXPECT_TRUE(wrong.WaitForLog("Error: AdminAddress admin.example is not an IPv4 address."));
}
