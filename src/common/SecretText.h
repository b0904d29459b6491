#pragma once
// Comparison of a guess with a secret whose time does not depend on where they differ
// nor on the guess's length (up to MAX_COMPARED_LENGTH bytes).
#include <cstddef>
#include <string_view>

inline constexpr size_t MAX_COMPARED_LENGTH = 1024;

bool SecretTextEquals(std::string_view guess, std::string_view secret);
