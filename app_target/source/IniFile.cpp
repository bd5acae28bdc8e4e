#include "app_target/source/IniFile.h"

#include "platform/profile/Profile.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

int Count(const std::string& s) {
    return static_cast<int>(s.size());
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

bool CIniFile::Open(const std::string& fileName) {
    m_fileName = fileName;
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0;
}

int CIniFile::ReadString(const std::string& section, const std::string& key, std::string& value) const {
    value = platform::profile::GetString(m_fileName, section, key, platform::profile::kReadBuffer);
    return Count(value);
}

int CIniFile::ReadLongString(const std::string& section, const std::string& key, std::string& value) const {
    value = platform::profile::GetString(m_fileName, section, key, platform::profile::kLongReadBuffer);
    return Count(value);
}

int CIniFile::ReadInt(const std::string& section, const std::string& key, int& value, int radix) const {
    std::string text;
    const int n = ReadString(section, key, text);
    value = static_cast<int>(ParseUnsigned(text, radix));
    return n;
}

int CIniFile::ReadBool(const std::string& section, const std::string& key, int& value) const {
    std::string text;
    const int n = ReadString(section, key, text);
    value = ParseUnsigned(text, 10) != 0 ? 1 : 0;
    return n;
}

bool CIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) const {
    return platform::profile::WriteString(m_fileName, section, key, value);
}

bool CIniFile::WriteInt(const std::string& section, const std::string& key, int value, int radix) const {
    std::string text;
    FormatInt(value, text, radix);
    return WriteString(section, key, text);
}

bool CIniFile::WriteBool(const std::string& section, const std::string& key, int value) const {
    return WriteString(section, key, std::to_string(value));
}

void CIniFile::FormatInt(int value, std::string& text, int radix) {
    char buf[16];
    if (radix == 16) {
        std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(value));
    } else {
        std::snprintf(buf, sizeof buf, "%d", value);
    }
    text = buf;
}

int CIniFile::IsKeyPresent(const std::string& section, const std::string& key) const {
    std::string text;
    return ReadString(section, key, text);
}

bool CIniFile::ClearSection(const std::string& section) const {
    return platform::profile::ClearSection(m_fileName, section);
}

bool CIniFile::IsSectionPresent(const std::string& section) const {
    std::string text;
    return ReadString(section, "", text) != 0;
}

uint32_t CIniFile::ParseUnsigned(const std::string& text, int radix) {
    if (radix < 2 || radix > 36) {
        return 0;
    }
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (radix == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        i + 2 < text.size() && DigitValue(text[i + 2]) < 16) {
        i += 2;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    bool anyDigit = false;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i]);
        if (d >= radix) {
            break;
        }
        anyDigit = true;
        magnitude = magnitude * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
        if (magnitude > 0xFFFFFFFFull) {
            overflow = true;
            magnitude = 0xFFFFFFFFull; // keep reading digits, the result stays saturated
        }
    }
    if (!anyDigit) {
        return 0;
    }
    if (overflow) {
        return 0xFFFFFFFFu;
    }
    const uint32_t v = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}
