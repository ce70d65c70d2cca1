// The cryptographic primitives of the stand-in host's sensitive-data encryption, one unit per
// platform: OpenSSL's libcrypto (Cipher_openssl.cpp) and Windows' CNG (Cipher_windows.cpp).
// Both give the same results for the same inputs, so a value one encrypts the other decrypts.
// Private to the stand-in.
#pragma once

#include <cstddef>

namespace standins::host::cipher {

inline constexpr std::size_t kKeySize = 32;    // AES-256, and the SHA-256 digest size
inline constexpr std::size_t kNonceSize = 12;  // GCM nonce
inline constexpr std::size_t kTagSize = 16;    // GCM tag

// Overwrites `size` bytes at `data` with zeros in a way the compiler does not drop.
void Cleanse(void* data, std::size_t size) noexcept;

// The SHA-256 digest of `length` bytes at `data` into `digest` (kKeySize bytes). False on
// failure.
bool Sha256(const unsigned char* data, std::size_t length, unsigned char* digest) noexcept;

// `length` cryptographically random bytes into `out`. False on failure.
bool RandomBytes(unsigned char* out, std::size_t length) noexcept;

// AES-256-GCM without additional data: encrypts `length` bytes of `plain` (may be null when
// `length` is 0) into `body` (`length` bytes) and writes the tag (kTagSize bytes). False on
// failure.
bool SealAes256Gcm(const unsigned char* key, const unsigned char* nonce, const unsigned char* plain,
                   std::size_t length, unsigned char* body, unsigned char* tag) noexcept;

// Decrypts `length` bytes of `body` into `plain` and verifies `tag`. False on failure,
// including a tag that does not match (wrong key, changed or cut text).
bool OpenAes256Gcm(const unsigned char* key, const unsigned char* nonce, const unsigned char* body,
                   std::size_t length, const unsigned char* tag, unsigned char* plain) noexcept;

// Padded base64 of `length` bytes into `text` (4 * ceil(length / 3) characters, no line
// breaks, no terminator); the number of characters written, or -1 on failure.
int EncodeBase64(const unsigned char* data, std::size_t length, unsigned char* text) noexcept;

// Decodes `length` characters of padded base64 (already checked to use the base64 alphabet
// with padding only at the end) into `out` (room for length / 4 * 3 bytes); the number of
// bytes the characters stand for before padding is removed (length / 4 * 3), or -1 on failure.
int DecodeBase64(const unsigned char* text, std::size_t length, unsigned char* out) noexcept;

}  // namespace standins::host::cipher
