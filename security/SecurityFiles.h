#pragma once

// The security files of the working folder other than the key files: pki_data.ini's name and line
// syntax, the secure_data.txt record of computed values, and the loader signature files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace security {

inline constexpr const char* PKI_INI_NAME = "pki_data.ini";
inline constexpr const char* PKI_SECTION = "pki_keys";
inline constexpr const char* SECURE_DATA_NAME = "secure_data.txt";
inline constexpr const char* SECRET_KEY_NAME = "SecretKey.txt";

// Lower-case hexadecimal, two digits per byte, first byte first.
std::string BytesToHex(std::span<const uint8_t> bytes);
// Strict: an even number of hexadecimal digits (either case) and nothing else.
bool HexToBytes(std::string_view text, std::vector<uint8_t>& bytes);

// `name` in `folder`; when no file has exactly that name, a file whose name differs only in letter
// case (files made on Windows). The exact path when neither exists.
std::string FindInFolder(const std::string& folder, const std::string& name);
// pki_data.ini of the folder (also found as PKI_data.ini or any other casing).
std::string FindPkiIni(const std::string& folder);

// "key" padded with blanks so that '=' stands in column 21, then "= " and the value: the line syntax
// of pki_data.ini, also used by secure_data.txt. No line end.
std::string PkiLine(std::string_view key, std::string_view value);

// Appends PkiLine(key, value) and a line end to secure_data.txt of `folder`, in one write; appends of
// all threads of the process are serialised. false when the file cannot be written or is no regular
// file (a FIFO is never waited on).
bool AppendSecureData(const std::string& folder, std::string_view key, std::string_view value);

// The loader signature files of one sign algorithm. An algorithm outside 0 to 2 uses SHA-1's.
struct LoaderSignatureNames {
    const char* digestName;   // "sha1", "sha256", "sha512"
    const char* precomputed;  // "dwl_signature_sha1.hexa", ...
    std::size_t prefixLength; // characters before the signature: digest name + "(dwl_msg_chall.txt)= "
};
const LoaderSignatureNames& LoaderSignatureNamesFor(int signAlgorithm);
// "dwl_signature_sha1.txt", ...: where a computed signature is written.
std::string ComputedSignatureName(int signAlgorithm);

enum class SignatureFile {
    Found,    // `text` holds the signature text
    NotFound, // no file of that name: compute the signature
    Invalid,  // there but unusable (also one that cannot be read or is no regular file); `error` says why
};
// Reads the precomputed signature of the algorithm from `folder`: every character after the prefix
// (a line end at the very end is not part of it); at most 512 hexadecimal digits.
SignatureFile ReadLoaderSignature(const std::string& folder, int signAlgorithm, std::string& text,
                                  std::string& error);
// Writes "<digest>(dwl_msg_chall.txt)= <text>" without a line end as the computed signature file, so
// that it reads back unchanged under the precomputed name. false when it cannot be written.
bool WriteLoaderSignature(const std::string& folder, int signAlgorithm, const std::string& text);

} // namespace security
