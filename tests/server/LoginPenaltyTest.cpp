#include "server/LoginPenalty.h"

#include <gtest/gtest.h>

// The delay doubles up to a minute and belongs to one address; refusals are logged at
// most once a second with the count of those in between.
TEST(LoginPenaltyTest, DelayDoublesToAMinutePerAddressAndRefusalsAreLoggedOnceASecond)
{
    CLoginPenalty penalty;
    const uint32_t start = 0xFFFFF000u; // the tick count wraps on the way
    for (uint32_t delay : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000})
        EXPECT_EQ(penalty.Failed(7, start), delay);
    EXPECT_TRUE(penalty.IsRefused(7, start + 59999));
    EXPECT_FALSE(penalty.IsRefused(7, start + 60000));
    EXPECT_FALSE(penalty.IsRefused(8, start));
    penalty.Succeeded(7);
    EXPECT_EQ(penalty.Failed(7, start), 1000u);

    uint32_t count = 0;
    EXPECT_TRUE(penalty.TakeRefusalLog(start, count));
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(penalty.TakeRefusalLog(start + 999, count));
    EXPECT_TRUE(penalty.TakeRefusalLog(start + 1000, count));
    EXPECT_EQ(count, 2u);
}
