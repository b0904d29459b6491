// Guessing the admin password: a wrong LOGIN holds off its address for a delay that
// doubles with each failure, other addresses are not held up, and the log names the
// address of every failure.
#include "support/AdminClient.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tq_test;
using namespace std::chrono_literals;

namespace
{
const uint32_t kSecondAddress = AddressFromBytes(127, 0, 0, 2);

// True when the server closed a new connection from `source` without reading it.
bool Refused(uint16_t port, uint32_t source = 0)
{
    AdminClient admin(port, source);
    if (!admin.Connected())
        return false;
    admin.Send("HELP\r");
    return admin.ReadReply(2s).empty() && admin.WaitClosed(2s);
}
} // namespace

TEST(PasswordGuessing, AFailedLoginHoldsOffItsAddressOnly)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start());
    {
        AdminClient guesser(server.AdminPort());
        EXPECT_EQ(guesser.Command("LOGIN 0000"), "{Incorrect password.}");
        EXPECT_TRUE(guesser.WaitClosed());
    }
    EXPECT_TRUE(server.WaitForLog(
        "Admin login from 127.0.0.1 failed: its connections are refused for 1 s."));
    // A burst from the same address is closed at once, before any command is read.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Refused(server.AdminPort())) << i;
    EXPECT_TRUE(server.WaitForLog("Admin connection from 127.0.0.1 refused after a failed login"));
    EXPECT_LE(CountOf(server.Log(), "Admin connection from 127.0.0.1 refused"), 5);

    // Another address logs in at once; its success does not clear the first address.
    {
        AdminClient other(server.AdminPort(), kSecondAddress);
        ASSERT_TRUE(other.Connected());
        EXPECT_EQ(other.Command("LOGIN 5318"), "{OK}");
        EXPECT_EQ(other.Command("LOGOUT"), "{OK}");
    }

    // Once the delay is over the address may try again; each failure doubles the delay.
    ASSERT_TRUE(WaitUntil([&] { return !Refused(server.AdminPort()); }, 5s));
    {
        AdminClient guesser(server.AdminPort());
        EXPECT_EQ(guesser.Command("LOGIN 1111"), "{Incorrect password.}");
    }
    EXPECT_TRUE(server.WaitForLog(
        "Admin login from 127.0.0.1 failed: its connections are refused for 2 s."));
    // A right password after the delay clears the address's count.
    ASSERT_TRUE(WaitUntil([&] { return !Refused(server.AdminPort()); }, 5s));
    {
        AdminClient admin(server.AdminPort());
        EXPECT_EQ(admin.Command("LOGIN 5318"), "{OK}");
        EXPECT_EQ(admin.Command("LOGOUT"), "{OK}");
    }
    {
        AdminClient guesser(server.AdminPort());
        EXPECT_EQ(guesser.Command("LOGIN 2222"), "{Incorrect password.}");
    }
    EXPECT_TRUE(server.WaitForLog(
        "Admin login from 127.0.0.1 failed: its connections are refused for 1 s.", 5s));
    EXPECT_EQ(CountOf(server.Log(), "refused for 1 s."), 2);
}
