#include "common/SecretText.h"

#include <gtest/gtest.h>

#include <string>

TEST(SecretTextTest, EqualOnlyWhenEveryByteAndTheLengthMatch)
{
    EXPECT_TRUE(SecretTextEquals("5318", "5318"));
    EXPECT_TRUE(SecretTextEquals("", ""));
    EXPECT_FALSE(SecretTextEquals("5319", "5318"));
    EXPECT_FALSE(SecretTextEquals("531", "5318"));
    EXPECT_FALSE(SecretTextEquals(std::string("5318\0", 5), "5318")); // a zero byte counts
    EXPECT_FALSE(SecretTextEquals("", "5318"));
    const std::string longGuess(MAX_COMPARED_LENGTH + 1, 'p');
    EXPECT_FALSE(SecretTextEquals(longGuess, longGuess)); // beyond the bound nothing matches
}
