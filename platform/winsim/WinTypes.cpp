/*
 * Writes a GUID as text and reads that text back. The two functions are inverses, except that
 * lower-case digits are accepted and come out in upper case when written again.
 */
#include "platform/winsim/WinTypes.h"

#include "platform/text/Hex.h"

#include <cstdio>

namespace winsim {

std::string GuidText(const GUID& guid) {
    // The text takes 38 characters and a terminating null, 39 bytes in all.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return buf;
}

bool ParseGuid(std::string_view text, GUID* guid) {
    // The length is tested first, so the fixed positions used afterwards lie within the text.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-') {
        return false;
    }
    std::size_t pos = 1;
    bool ok = true;
    // A bad digit clears ok but counts as 0 and still advances pos, which keeps the later fields
    // aligned and leaves one check for the end.
    auto take = [&](int digits) {
        std::uint32_t v = 0;
        for (int i = 0; i < digits; ++i, ++pos) {
            const int d = platform::text::HexDigitValue(text[pos]);
            ok = ok && d >= 0;
            v = v * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
        }
        return v;
    };
    GUID g;
    g.Data1 = take(8);
    ++pos;
    g.Data2 = static_cast<WORD>(take(4));
    ++pos;
    g.Data3 = static_cast<WORD>(take(4));
    ++pos;
    for (std::size_t i = 0; i < g.Data4.size(); ++i) {
        // The last dash, at position 24, stands after the first two bytes of Data4.
        if (i == 2) {
            ++pos;
        }
        g.Data4[i] = static_cast<std::uint8_t>(take(2));
    }
    // A null guid makes this a pure format check, and a failed parse leaves the caller's GUID
    // untouched.
    if (ok && guid != nullptr) {
        *guid = g;
    }
    return ok;
}

} // namespace winsim
