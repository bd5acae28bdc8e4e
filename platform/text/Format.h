#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// printf-style formatting into a string of the exact length, for the message texts the system writes
// with C format strings ("Err %03d - %s").
namespace platform::text {

inline std::string VFormat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    return text;
}

__attribute__((format(printf, 1, 2))) inline std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return text;
}

} // namespace platform::text
