#include "common/SecretText.h"

#include <cstdint>

bool SecretTextEquals(std::string_view guess, std::string_view secret)
{
    // Every byte position up to the bound is visited; a missing byte reads as zero and
    // the lengths are compared the same way.
    volatile uint8_t difference = guess.size() != secret.size() ? 1 : 0;
    for (size_t i = 0; i < MAX_COMPARED_LENGTH; ++i)
    {
        const uint8_t a = i < guess.size() ? static_cast<uint8_t>(guess[i]) : 0;
        const uint8_t b = i < secret.size() ? static_cast<uint8_t>(secret[i]) : 0;
        difference = static_cast<uint8_t>(difference | (a ^ b));
    }
    return difference == 0 && guess.size() <= MAX_COMPARED_LENGTH;
}
