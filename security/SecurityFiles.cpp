/*
 * Reads and writes the text files around the security settings and the loader signature, and
 * converts between bytes and hexadecimal text. Names of files to be read are resolved through
 * FindInFolder, while files to be written get their exact name joined to the folder. For a loader
 * signature, the algorithm number selects a table row that gives the digest name, the precomputed
 * file and the length of its prefix. ReadLoaderSignature tells an absent file from an unusable
 * one, so a caller can compute a signature only in the first case.
 */
#include "security/SecurityFiles.h"

#include "platform/text/Hex.h"

#include "platform/file/AtomicFile.h"
#include "platform/path/Path.h"
#include "security/SecureFile.h"

#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace security {
namespace {

// Counted from 1: the key is padded to 20 characters and the equals sign is the 21st.
constexpr std::size_t kEqualsColumn = 21;
// 512 digits are 256 bytes, the length of a signature by a 2048-bit RSA key.
constexpr std::size_t kMaxSignatureText = 512;
constexpr const char* kSignedMessage = "(dwl_msg_chall.txt)= ";

// Indexed by the SignAlgorithm value, so the rows must stay in that order. The last number is the
// digest name plus the 21 characters of kSignedMessage: 4 + 21 = 25 for sha1, 6 + 21 = 27 for the
// others.
const LoaderSignatureNames kSignatureNames[] = {
    {"sha1", "dwl_signature_sha1.hexa", 25},
    {"sha256", "dwl_signature_sha256.hexa", 27},
    {"sha512", "dwl_signature_sha512.hexa", 27},
};

// Held across opening and writing in AppendSecureData, so lines from threads of this process do
// not mix.
std::mutex g_secureDataMutex;

} // namespace

std::string BytesToHex(std::span<const uint8_t> bytes) {
    return platform::text::HexLower(bytes);
}

// An empty text is valid and gives no bytes. On false `bytes` keeps its former content, since the
// result is built aside.
bool HexToBytes(std::string_view text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = platform::text::HexDigitValue(text[2 * i]);
        const int lo = platform::text::HexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    bytes = std::move(out);
    return true;
}

std::string FindInFolder(const std::string& folder, const std::string& name) {
    return platform::path::Resolve(folder, name).string();
}

std::string FindPkiIni(const std::string& folder) {
    return FindInFolder(folder, PKI_INI_NAME);
}

std::string PkiLine(std::string_view key, std::string_view value) {
    std::string line(key);
    if (line.size() + 1 < kEqualsColumn) {
        // A 13-character key gets 7 spaces. A key of 20 or more characters gets none, and its
        // equals sign moves right instead of the key being cut.
        line.append(kEqualsColumn - 1 - line.size(), ' ');
    }
    line += "= ";
    line += value;
    return line;
}

bool AppendSecureData(const std::string& folder, std::string_view key, std::string_view value) {
    const std::string line = PkiLine(key, value) + "\r\n";
    const std::string path = platform::path::Join(folder, SECURE_DATA_NAME);
    std::lock_guard lock(g_secureDataMutex);
    // Never waits for a FIFO's reader, and keeps the line only in a file: a device takes it for nothing.
    struct stat st {};
    platform::file::ReadResult opened;
    const platform::file::Fd fd = platform::file::OpenToAppend(path, platform::file::Create::Yes, st, opened);
    return fd.Valid() && detail::WriteAll(fd.Get(), line.data(), line.size());
}

const LoaderSignatureNames& LoaderSignatureNamesFor(int signAlgorithm) {
    if (signAlgorithm == 1 || signAlgorithm == 2) {
        return kSignatureNames[signAlgorithm];
    }
    // Any value other than 1 or 2 falls back to the sha1 row, which also keeps the index inside
    // the table.
    return kSignatureNames[0];
}

std::string ComputedSignatureName(int signAlgorithm) {
    return std::string("dwl_signature_") + LoaderSignatureNamesFor(signAlgorithm).digestName + ".txt";
}

SignatureFile ReadLoaderSignature(const std::string& folder, int signAlgorithm, std::string& text,
                                  std::string& error) {
    const LoaderSignatureNames& names = LoaderSignatureNamesFor(signAlgorithm);
    const std::string path = FindInFolder(folder, names.precomputed);
    // Only a file that is not there is computed instead: one that cannot be read is named.
    struct stat st {};
    platform::file::ReadResult opened;
    const platform::file::Fd fd =
        platform::file::OpenRegularFile(path, std::numeric_limits<std::size_t>::max(), st, opened);
    // This must come before the validity test: an absent file also gives no descriptor and would
    // be reported as invalid.
    if (opened.status == platform::file::ReadStatus::Missing) {
        return SignatureFile::NotFound;
    }
    if (!fd.Valid()) {
        error = platform::file::Describe(path, opened, 0);
        return SignatureFile::Invalid;
    }
    // Room for the prefix, the longest signature, a line end and one character more to tell a too
    // long file.
    std::string data;
    // For sha256 this is 27 + 512 + 3 = 542 characters. A signature of 513 digits with CRLF just
    // fits and is then seen to be too long; without the spare character it could be cut to look
    // right.
    if (!platform::file::ReadUpTo(fd.Get(), names.prefixLength + kMaxSignatureText + 3, data)) {
        error = std::string(names.precomputed) + " cannot be read";
        return SignatureFile::Invalid;
    }
    // The prefix is skipped by length alone and its text is not compared.
    std::string signature =
        data.size() > names.prefixLength ? data.substr(names.prefixLength) : std::string();
    // One line end, LF or CRLF, is removed; any further blank or line end fails the digit check.
    if (!signature.empty() && signature.back() == '\n') {
        signature.pop_back();
        if (!signature.empty() && signature.back() == '\r') {
            signature.pop_back();
        }
    }
    std::vector<uint8_t> bytes;
    // The bytes serve only to check for an even number of valid digits; the caller receives the
    // text.
    if (signature.empty() || signature.size() > kMaxSignatureText || !HexToBytes(signature, bytes)) {
        error = std::string(names.precomputed) + " does not hold a signature of at most " +
                std::to_string(kMaxSignatureText) + " hexadecimal digits after its " +
                std::to_string(names.prefixLength) + "-character prefix";
        return SignatureFile::Invalid;
    }
    text = std::move(signature);
    return SignatureFile::Found;
}

bool WriteLoaderSignature(const std::string& folder, int signAlgorithm, const std::string& text) {
    const std::string content =
        std::string(LoaderSignatureNamesFor(signAlgorithm).digestName) + kSignedMessage + text;
    // The computed file ends in .txt and the precomputed one in .hexa, so saving here leaves the
    // precomputed file alone.
    const std::string path = platform::path::Join(folder, ComputedSignatureName(signAlgorithm));
    return detail::WriteFileAtomic(path, content.data(), content.size(), 0644);
}

} // namespace security
