#pragma once

// RSA keys for the security tests, generated once per test program, and OpenSSL's own verification.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testkeys {

// A key of `bits` bits (public exponent 65537), generated on first use and kept for the program;
// keys of one size with different `slot`s differ.
EVP_PKEY* Key(int bits, int slot = 0);
// The key as a traditional PEM block ("BEGIN RSA PRIVATE KEY").
std::string Pem(EVP_PKEY* key);
// Its public half as a PEM block ("BEGIN PUBLIC KEY").
std::string PublicPem(EVP_PKEY* key);
// A key file OpenSSL reads but cannot sign with: the key of `bits` bits with its prime factors zeroed.
std::string UnsignablePem(int bits);
// Writes the key of `bits` bits as the key file of `keyId` into `folder`, owner-only.
void Install(const std::filesystem::path& folder, int keyId, int bits);
// The same with a given key.
void Install(const std::filesystem::path& folder, int keyId, EVP_PKEY* key);
// The key's modulus, big-endian, as many bytes as the key.
std::vector<uint8_t> Modulus(EVP_PKEY* key);
// PKCS #1 v1.5 verification of a hexadecimal signature with OpenSSL's EVP_DigestVerify.
bool Verify(EVP_PKEY* key, int signAlgorithm, std::span<const uint8_t> data, const std::string& signatureHex);

std::vector<uint8_t> Bytes(const std::string& text);
std::vector<uint8_t> FromHex(const std::string& hex);
// Lower-case hexadecimal, two digits a byte.
std::string Hex(const std::vector<uint8_t>& bytes);

} // namespace testkeys
