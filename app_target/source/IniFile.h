#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::profile {
class Batch;
}

// Typed access to one settings file (korvane.ini, pki_data.ini, partition tables). It holds only the
// file name: every read and write goes to the file at once, so a write is seen by the next read, also
// through another store on the same file. A missing file, section or key reads as empty or 0.
// A store made over a batch (CSettingsSave) reads and writes the batch's document in memory instead,
// under the same rules; the batch puts it into the file.
class CIniFile {
public:
    CIniFile() = default;
    explicit CIniFile(const std::string& fileName) : m_fileName(fileName) {}
    explicit CIniFile(std::shared_ptr<platform::profile::Batch> batch);
    CIniFile(const CIniFile&) = default;
    CIniFile& operator=(const CIniFile&) = default;
    virtual ~CIniFile() = default;

    // Keeps the name (and leaves a batch); true when a file of that name exists. Creates nothing.
    bool Open(const std::string& fileName);
    const std::string& GetFileName() const { return m_fileName; }
    // Why the file is there but not read (not a regular file, too large...), or "" when it can be read.
    std::string ReadProblem() const;

    // Each read returns the number of characters read (0 for a missing or empty key).
    int ReadString(const std::string& section, const std::string& key, std::string& value) const;
    // For values of up to 512 characters (the RSA moduli of the key settings).
    int ReadLongString(const std::string& section, const std::string& key, std::string& value) const;
    // Unsigned conversion in radix 10 or 16, stored as a 32-bit int (-1 reads as -1, out of range as -1).
    int ReadInt(const std::string& section, const std::string& key, int& value, int radix) const;
    // 1 when the number in radix 10 is not 0, else 0.
    int ReadBool(const std::string& section, const std::string& key, int& value) const;

    bool WriteString(const std::string& section, const std::string& key, const std::string& value) const;
    // "0x%X" for radix 16, "%d" for any other radix.
    bool WriteInt(const std::string& section, const std::string& key, int value, int radix) const;
    bool WriteBool(const std::string& section, const std::string& key, int value) const;
    static void FormatInt(int value, std::string& text, int radix);

    // Save a value only when the file holds another one: the stored value is read with the same typed
    // read (a missing key counts as empty or 0) and compared with the value as it is, so a flag field
    // holding 2 differs from the 1 its key reads back as. False only when a needed write failed.
    bool WriteStringIfChanged(const std::string& section, const std::string& key,
                              const std::string& value) const;
    bool WriteIntIfChanged(const std::string& section, const std::string& key, int value, int radix) const;
    bool WriteBoolIfChanged(const std::string& section, const std::string& key, int value) const;

    // Not used by the system's flows; kept for completeness of the store.
    int IsKeyPresent(const std::string& section, const std::string& key) const;
    bool ClearSection(const std::string& section) const;
    bool IsSectionPresent(const std::string& section) const;

    // The C library's 32-bit unsigned-long conversion as the stored files expect it: white space skipped,
    // an optional sign, "0x"/"0X" allowed in radix 16, digits up to the first other character; no digits
    // give 0; a magnitude above 0xFFFFFFFF gives 0xFFFFFFFF whatever the sign; '-' negates modulo 2^32.
    static uint32_t ParseUnsigned(const std::string& text, int radix);

private:
    std::string m_fileName;
    std::shared_ptr<platform::profile::Batch> m_batch;
};
