/*
 * Checks SecretTextEquals: equal texts and two empty ones match, while a changed digit, a shorter
 * text or a trailing NUL byte does not, nor does text past MAX_COMPARED_LENGTH.
 */
#include "common/SecretText.h"

#include <gtest/gtest.h>

#include <string>

TEST(SecretTextTest, EqualOnlyWhenEveryByteAndTheLengthMatch)
{
    EXPECT_TRUE(SecretTextEquals("5318", "5318") && SecretTextEquals("", "") &&
                !SecretTextEquals("", "5318"));
    for (const std::string& guess :
         {std::string("5319"), std::string("531"), std::string("5318\0", 5)})
        EXPECT_FALSE(SecretTextEquals(guess, "5318")) << guess;
    const std::string longGuess(MAX_COMPARED_LENGTH + 1, 'p');
    EXPECT_FALSE(SecretTextEquals(longGuess, longGuess)); // beyond the bound nothing matches
}
