/*
 * Converts settings between typed values and the text of one profile store. String access goes to
 * the batch's document while m_batch is set, and otherwise to the file named by m_fileName. The
 * integer and flag methods are built on ReadString and WriteString, so they follow the same
 * choice, and the IfChanged methods read through them before deciding whether to write.
 */
#include "app_target/source/IniFile.h"

#include "app_target/source/NumberText.h"
#include "platform/profile/Profile.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

int Count(const std::string& s) {
    return static_cast<int>(s.size());
}

} // namespace

// m_fileName is declared before m_batch and so is initialised first, while batch still holds its
// pointer. The batch must not be null, because it is dereferenced here.
CIniFile::CIniFile(std::shared_ptr<platform::profile::Batch> batch)
    : m_fileName(batch->File().string()), m_batch(std::move(batch)) {}

bool CIniFile::Open(const std::string& fileName) {
    m_fileName = fileName;
    // Without this reset, calls after Open would still go to the old batch's document instead of
    // the new file.
    m_batch.reset();
    struct stat st {};
    // True says only that the name exists, which also holds for a directory; the name is kept
    // either way.
    return ::stat(fileName.c_str(), &st) == 0;
}

std::string CIniFile::ReadProblem() const {
    return platform::profile::ReadProblem(m_fileName);
}

int CIniFile::ReadString(const std::string& section, const std::string& key, std::string& value) const {
    value = m_batch ? m_batch->GetString(section, key, platform::profile::kReadBuffer)
                    : platform::profile::GetString(m_fileName, section, key, platform::profile::kReadBuffer);
    return Count(value);
}

int CIniFile::ReadLongString(const std::string& section, const std::string& key, std::string& value) const {
    value = m_batch
                ? m_batch->GetString(section, key, platform::profile::kLongReadBuffer)
                : platform::profile::GetString(m_fileName, section, key, platform::profile::kLongReadBuffer);
    return Count(value);
}

int CIniFile::ReadInt(const std::string& section, const std::string& key, int& value, int radix) const {
    std::string text;
    const int n = ReadString(section, key, text);
    // value is set even for a missing key, since empty text parses to 0. The result counts
    // characters, not digits: "0x1F" in radix 16 gives 31 and returns 4, while "zz" gives 0 and
    // returns 2.
    value = static_cast<int>(ParseUnsigned(text, radix));
    return n;
}

int CIniFile::ReadBool(const std::string& section, const std::string& key, int& value) const {
    std::string text;
    const int n = ReadString(section, key, text);
    // "2" reads as 1; "true" has no decimal digit and reads as 0.
    value = ParseUnsigned(text, 10) != 0 ? 1 : 0;
    return n;
}

bool CIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) const {
    return m_batch ? m_batch->WriteString(section, key, value)
                   : platform::profile::WriteString(m_fileName, section, key, value);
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
    // The longest text is "-2147483648", 11 characters and a terminator, so 16 bytes suffice.
    char buf[16];
    if (radix == 16) {
        // The cast writes the bit pattern: -1 becomes "0xFFFFFFFF", which ReadInt in radix 16
        // turns back into -1.
        std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(value));
    } else {
        std::snprintf(buf, sizeof buf, "%d", value);
    }
    text = buf;
}

int CIniFile::IsKeyPresent(const std::string& section, const std::string& key) const {
    std::string text;
    // The result is the value's length, so a key with an empty value counts as absent.
    return ReadString(section, key, text);
}

bool CIniFile::ClearSection(const std::string& section) const {
    return m_batch ? m_batch->ClearSection(section) : platform::profile::ClearSection(m_fileName, section);
}

bool CIniFile::IsSectionPresent(const std::string& section) const {
    std::string text;
    return ReadString(section, "", text) != 0;
}

uint32_t CIniFile::ParseUnsigned(const std::string& text, int radix) {
    uint32_t value = 0;
    app_target::ScanUnsigned(text, radix, value);
    return value;
}

bool CIniFile::WriteStringIfChanged(const std::string& section, const std::string& key,
                                    const std::string& value) const {
    std::string stored;
    ReadString(section, key, stored);
    // An empty value for a missing key compares equal, so no key is created and the result is
    // true.
    return stored == value || WriteString(section, key, value);
}

bool CIniFile::WriteIntIfChanged(const std::string& section, const std::string& key, int value,
                                 int radix) const {
    int stored = 0;
    ReadInt(section, key, stored, radix);
    // Numbers are compared, not texts: with radix 16 a stored "1f" equals 31 and is not rewritten
    // as "0x1F".
    return stored == value || WriteInt(section, key, value, radix);
}

bool CIniFile::WriteBoolIfChanged(const std::string& section, const std::string& key, int value) const {
    int stored = 0;
    ReadBool(section, key, stored);
    return stored == value || WriteBool(section, key, value);
}
