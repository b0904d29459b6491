/*
 * Checks that CHostPolicy combines an allow list with the server's own addresses and ports. SetOwn
 * records those addresses and ports. SetAllowedHosts parses entries of the form
 * address[/prefix]:port[-port], separated by commas or spaces, and reports failure with the
 * rejected entries in `bad`. Allows decides whether an address and port may be reached.
 */
#include "server/HostPolicy.h"

#include "platform/Socket.h"

#include <gtest/gtest.h>

TEST(HostPolicyTest, EntriesNetworksPortRangesAndTheServersOwnPorts)
{
    CHostPolicy policy;
    const uint32_t own = AddressFromBytes(192, 0, 2, 1);
    const uint32_t dns = AddressFromBytes(8, 8, 8, 8);
    policy.SetOwn({own}, {7000, 7001});
    std::string bad;
    // A list of blank text counts as no list at all.
    EXPECT_TRUE(policy.SetAllowedHosts(" ", bad));
    EXPECT_TRUE(policy.Allows(dns, 7000) && policy.Allows(own, 80)) << "unset: all but its own";
    for (const uint32_t address :
         {own, AddressFromBytes(127, 3, 0, 1), AddressFromBytes(0, 0, 0, 0)})
        EXPECT_FALSE(policy.Allows(address, 7001));
    EXPECT_FALSE(policy.SetAllowedHosts("10.1.2.3/16:80,192.0.2.0/24:7000-7100  x 1.2.3.4:0 "
                                        "1.2.3.256:5 1.2.3/8:5 1.2.3.4/8:9-8 1.2.3.4:65536",
                                        bad));
    // Each rejected entry is kept, in order and joined by single spaces. The valid entries still
    // take effect.
    EXPECT_EQ(bad, "x 1.2.3.4:0 1.2.3.256:5 1.2.3/8:5 1.2.3.4/8:9-8 1.2.3.4:65536");
    EXPECT_TRUE(policy.Allows(AddressFromBytes(10, 1, 200, 9), 80));
    EXPECT_FALSE(policy.Allows(AddressFromBytes(10, 2, 0, 1), 80));
    EXPECT_FALSE(policy.Allows(AddressFromBytes(10, 1, 0, 1), 81));
    EXPECT_TRUE(policy.Allows(AddressFromBytes(192, 0, 2, 9), 7100));
    // The server's own address and port stay refused even inside an allowed network and port
    // range.
    EXPECT_FALSE(policy.Allows(own, 7000)) << "its own port even when listed";
    EXPECT_FALSE(policy.SetAllowedHosts("nothing:good", bad));
    // A list with only bad entries leaves nothing allowed.
    EXPECT_FALSE(policy.Allows(dns, 80)) << "bad entries allow nothing";
    EXPECT_TRUE(policy.SetAllowedHosts("0.0.0.0/0:1-65535", bad) && policy.Allows(dns, 443));
}
