// Registry values that are off by default: set, they change what the real server does;
// missing, the server behaves as it always has.
#include "platform/Socket.h"
#include "platform/TextConversion.h"
#include "support/AdminClient.h"
#include "support/ServerProcess.h"
#include "support/TcpEchoHost.h"
#include "support/TunnelTestClient.h"
#include "tunnel/ProxyMisc.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tq_test;
using namespace std::chrono_literals;

namespace
{
const uint32_t kSecondLoopback = AddressFromBytes(127, 0, 0, 2);
const std::string kRefused = "Network connect error 10061 (WSAECONNREFUSED: Connection refused).";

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

// The Error that answers an Open to 127.0.0.1:`port`; "" when the host was reached.
std::string OpenError(const ServerProcess& server, uint16_t port)
{
    TunnelTestClient client(server.ClientPort());
    if (!client.Connect() || !client.Open("127.0.0.1", port))
        return "no session";
    const auto error = client.WaitFor(PACKET_ERROR, 1s);
    return error ? Utf16ToUtf8(DecodeUtf16Payload(error->Payload())) : "";
}

bool Echoes(TunnelTestClient& client)
{
    const std::vector<uint8_t> out = {'p', 'i', 'n', 'g'};
    std::vector<uint8_t> in;
    return client.Exchange(out, out.size(), in, 5s) && in == out;
}
} // namespace

TEST(RegistryValues, AdminAddressKeepsTheAdminPortOnOneAddress)
{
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

// Set, an Open reaches only the hosts listed; never the server's own ports.
TEST(RegistryValues, AllowedHostsListsTheHostsAnOpenReaches)
{
    TcpEchoHost host;
    TcpEchoHost other;
    ServerProcess server;
    AddValue(server, "\"AllowedHosts\"=\"127.0.0.0/8:" + std::to_string(host.Port()) +
                         ", 10.0.0.0/33:80\"");
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForLog("Error: AllowedHosts entries skipped: 10.0.0.0/33:80."));
    EXPECT_EQ(OpenError(server, host.Port()), "");
    EXPECT_EQ(OpenError(server, other.Port()), kRefused);
    AdminClient admin(server.AdminPort());
    EXPECT_EQ(admin.Command("LOGIN 5318"), "{OK}");
    EXPECT_EQ(admin.Command("SET AllowedHosts=127.0.0.1:1-"), "{Set option failed.}");
    EXPECT_EQ(admin.Command("SET AllowedHosts=127.0.0.1:1-65535"), "{OK}");
    EXPECT_EQ(OpenError(server, other.Port()), "");
    EXPECT_EQ(OpenError(server, server.AdminPort()), kRefused);
}

// Beyond either limit a Connect gets no answer; the sessions there go on.
TEST(RegistryValues, SessionLimitsLeaveConnectsUnanswered)
{
    ServerProcess server;
    AddValue(server,
             "\"MaxSessionsPerAddress\"=dword:00000002\n\"MaxHalfOpenSessions\"=dword:00000001");
    ASSERT_TRUE(server.Start());
    TcpEchoHost host;
    const uint16_t port = server.ClientPort();
    TunnelTestClient first(port), second(port), third(port);
    ASSERT_TRUE(first.Connect());
    EXPECT_FALSE(second.Connect({}, 1s)) << "one handshake at a time";
    EXPECT_TRUE(server.WaitForLog("ignored: 1 sessions from its address, 1 half-open "
                                  "(MaxHalfOpenSessions reached; 1 ignored)."));
    ASSERT_TRUE(first.Open("127.0.0.1", host.Port()) && Echoes(first));
    // An echo puts the second session past its host connect: no longer half-open.
    ASSERT_TRUE(second.Connect() && second.Open("127.0.0.1", host.Port()) && Echoes(second));
    std::this_thread::sleep_for(1100ms); // the first line holds back others for a second
    EXPECT_FALSE(third.Connect({}, 1s)) << "two sessions from 127.0.0.1 already";
    EXPECT_TRUE(server.WaitForLog("2 sessions from its address, 0 half-open (MaxSessionsPer"));
    EXPECT_TRUE(Echoes(first));
}

TEST(RegistryValues, ClientSilentDisconnectClosesASilentSession)
{
    ServerProcess server;
    AddValue(server, "\"ClientSilentDisconnect\"=dword:00000001");
    ASSERT_TRUE(server.Start());
    TcpEchoHost host;
    TunnelTestClient client(server.ClientPort());
    ASSERT_TRUE(client.Connect() && client.Open("127.0.0.1", host.Port()) && Echoes(client));
    EXPECT_TRUE(client.WaitFor(PACKET_CLOSE, 5s).has_value());
    EXPECT_TRUE(server.WaitForLog("Session closed: nothing heard from the client for 1 seconds."));
}

// Missing values limit nothing, and saving the settings does not add them to the key.
// A negative idle limit, which would close every session at once, is refused.
TEST(RegistryValues, MissingValuesChangeNothing)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(Reachable(kSecondLoopback, server.AdminPort())) << "every address";
    TcpEchoHost host;
    const uint16_t port = server.ClientPort();
    TunnelTestClient first(port), second(port), third(port);
    ASSERT_TRUE(first.Connect() && second.Connect() && third.Connect());
    ASSERT_TRUE(first.Open("127.0.0.1", host.Port()));
    AdminClient admin(server.AdminPort());
    EXPECT_EQ(admin.Command("LOGIN 5318"), "{OK}");
    EXPECT_EQ(admin.Command("SET ClientIdleDisconnect=-5"), "{Set option failed.}");
    EXPECT_EQ(admin.Command("SET LogLevel=3"), "{OK}");
    std::this_thread::sleep_for(2500ms); // silent, with no limit on silence
    EXPECT_TRUE(Echoes(first));
    const std::string key = ReadFile(server.RegistryFile());
    for (const char* name : {"AllowedHosts", "MaxSessionsPerAddress", "MaxHalfOpenSessions",
                             "ClientSilentDisconnect", "AdminAddress"})
        EXPECT_EQ(key.find(name), std::string::npos) << name;
}
