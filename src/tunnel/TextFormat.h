/*
 * Formats printf-style arguments into a string. One vsnprintf pass with no buffer measures the
 * length and a second pass writes the text. Empty or failed output gives an empty string.
 */
#pragma once
// printf-style formatting into a std::string of exactly the needed size.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace tunnel_detail
{

inline std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0)
    {
        text.resize(static_cast<size_t>(needed));
        // The buffer size is one more than the length, so vsnprintf writes its terminating zero
        // into the string's own end slot. For example, a length of 5 gives a buffer of 6.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

} // namespace tunnel_detail
