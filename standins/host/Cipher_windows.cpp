// The stand-in host's cryptographic primitives through Windows' CNG (bcrypt): AES-256-GCM,
// SHA-256 and the system's random generator. Base64 is written out here, in the same padded
// form as OpenSSL's EVP_EncodeBlock, so both platforms store the same text.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

#include "Cipher.h"

namespace standins::host::cipher {
namespace {

// CNG calls answer with an NTSTATUS, and every check here takes exactly 0 as success, so a warning
// or informational status counts as a failure.
constexpr NTSTATUS kSuccess = 0;

// Owns one CNG provider handle. Construction never reports an error itself; a failed open shows
// only as a null get(), which users must test first.
class Algorithm {
 public:
  explicit Algorithm(const wchar_t* name) {
    if (BCryptOpenAlgorithmProvider(&m_handle, name, nullptr, 0) != kSuccess) m_handle = nullptr;
  }
  ~Algorithm() {
    if (m_handle != nullptr) BCryptCloseAlgorithmProvider(m_handle, 0);
  }
  // A copy would close the same handle a second time.
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return m_handle; }

 private:
  BCRYPT_ALG_HANDLE m_handle = nullptr;
};

// Owns a symmetric key made from a provider. It is declared after its Algorithm in the functions
// below, so it is destroyed before that provider is closed.
class Key {
 public:
  Key(const Algorithm& algorithm, const unsigned char* bytes) {
    // The new key takes over the provider's chaining mode, so UseGcm has to succeed on the
    // provider before this runs. The null object buffer leaves the allocation of the key object to
    // CNG.
    if (algorithm.get() == nullptr ||
        BCryptGenerateSymmetricKey(algorithm.get(), &m_handle, nullptr, 0,
                                   const_cast<unsigned char*>(bytes), kKeySize, 0) != kSuccess) {
      m_handle = nullptr;
    }
  }
  ~Key() {
    if (m_handle != nullptr) BCryptDestroyKey(m_handle);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE get() const { return m_handle; }

 private:
  BCRYPT_KEY_HANDLE m_handle = nullptr;
};

// An AES provider switched to GCM.
bool UseGcm(const Algorithm& aes) {
  // The size is that of the wide string literal in bytes, its terminator included, as CNG expects
  // for a string property.
  return aes.get() != nullptr &&
         BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE,
                           reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                           sizeof(BCRYPT_CHAIN_MODE_GCM), 0) == kSuccess;
}

// The result points at the caller's nonce and tag and copies neither, so both must outlive the
// cipher call. Encryption writes through pbTag, while decryption only reads it.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO GcmInfo(const unsigned char* nonce, unsigned char* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro clears the structure and sets its size and version, so it must run before the fields
  // are filled in.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<unsigned char*>(nonce);
  info.cbNonce = kNonceSize;
  info.pbTag = tag;
  info.cbTag = kTagSize;
  return info;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'a' gives 26 and '0' gives 52. Padding counts as 0 so that a padded
// group still decodes, and -1 marks a character outside the alphabet.
int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

}  // namespace

// SecureZeroMemory is not optimized away, unlike a memset on memory that is not read again.
void Cleanse(void* data, std::size_t size) noexcept { SecureZeroMemory(data, size); }

bool Sha256(const unsigned char* data, std::size_t length, unsigned char* digest) noexcept {
  // ULONG has 32 bits on Windows even where size_t has 64, so a longer input would be cut by the
  // cast below.
  if (length > ULONG_MAX) return false;
  Algorithm sha(BCRYPT_SHA256_ALGORITHM);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (sha.get() == nullptr ||
      BCryptCreateHash(sha.get(), &hash, nullptr, 0, nullptr, 0, 0) != kSuccess) {
    return false;
  }
  // The outcome is kept in a variable so that the hash object is destroyed on both paths. kKeySize
  // serves as the digest length because a SHA-256 digest is as long as an AES-256 key, 32 bytes.
  const bool done = BCryptHashData(hash, const_cast<unsigned char*>(data),
                                   static_cast<ULONG>(length), 0) == kSuccess &&
                    BCryptFinishHash(hash, digest, kKeySize, 0) == kSuccess;
  BCryptDestroyHash(hash);
  return done;
}

bool RandomBytes(unsigned char* out, std::size_t length) noexcept {
  // The null provider handle is valid only together with the system-preferred flag.
  return length <= ULONG_MAX && BCryptGenRandom(nullptr, out, static_cast<ULONG>(length),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG) == kSuccess;
}

bool SealAes256Gcm(const unsigned char* key, const unsigned char* nonce, const unsigned char* plain,
                   std::size_t length, unsigned char* body, unsigned char* tag) noexcept {
  // ULONG would allow more, but this limit matches the OpenSSL implementation, so both refuse the
  // same lengths.
  if (length > INT_MAX) return false;
  Algorithm aes(BCRYPT_AES_ALGORITHM);
  if (!UseGcm(aes)) return false;
  Key cipherKey(aes, key);
  if (cipherKey.get() == nullptr) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag);
  ULONG written = 0;
  // The nonce travels in info, so the separate IV arguments stay empty. GCM adds no padding, hence
  // the output must be exactly as long as the input.
  return BCryptEncrypt(cipherKey.get(), const_cast<unsigned char*>(plain),
                       static_cast<ULONG>(length), &info, nullptr, 0, body,
                       static_cast<ULONG>(length), &written, 0) == kSuccess &&
         written == length;
}

// Runs the same setup as SealAes256Gcm with the buffers' roles swapped. The const_casts only
// satisfy CNG's parameter types.
bool OpenAes256Gcm(const unsigned char* key, const unsigned char* nonce, const unsigned char* body,
                   std::size_t length, const unsigned char* tag, unsigned char* plain) noexcept {
  if (length > INT_MAX) return false;
  Algorithm aes(BCRYPT_AES_ALGORITHM);
  if (!UseGcm(aes)) return false;
  Key cipherKey(aes, key);
  if (cipherKey.get() == nullptr) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, const_cast<unsigned char*>(tag));
  ULONG written = 0;
  // A tag that does not match answers STATUS_AUTH_TAG_MISMATCH.
  return BCryptDecrypt(cipherKey.get(), const_cast<unsigned char*>(body),
                       static_cast<ULONG>(length), &info, nullptr, 0, plain,
                       static_cast<ULONG>(length), &written, 0) == kSuccess &&
         written == length;
}

// Writes 4 characters for each started group of 3 bytes and no terminator; the return value is the
// only mark of where the text ends.
int EncodeBase64(const unsigned char* data, std::size_t length, unsigned char* text) noexcept {
  if (length > INT_MAX / 2) return -1;
  std::size_t out = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    const std::size_t left = length - i;
    // Missing bytes of the last group count as zero. A single byte 0x41 makes the group 0x410000,
    // whose first two sextets are both 16, giving "QQ==".
    const unsigned long group = (static_cast<unsigned long>(data[i]) << 16) |
                                (left > 1 ? static_cast<unsigned long>(data[i + 1]) << 8 : 0) |
                                (left > 2 ? static_cast<unsigned long>(data[i + 2]) : 0);
    text[out++] = kAlphabet[(group >> 18) & 63];
    text[out++] = kAlphabet[(group >> 12) & 63];
    text[out++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text[out++] = left > 2 ? kAlphabet[group & 63] : '=';
  }
  return static_cast<int>(out);
}

int DecodeBase64(const unsigned char* text, std::size_t length, unsigned char* out) noexcept {
  if (length > INT_MAX || length % 4 != 0) return -1;
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; i += 4) {
    unsigned long group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int value = Sextet(text[i + j]);
      // Groups before the bad character have already been written to out, so its contents mean
      // nothing after -1.
      if (value < 0) return -1;
      group = (group << 6) | static_cast<unsigned long>(value);
    }
    // Three bytes are written even for a padded group: "QQ==" gives 0x41, 0, 0 and adds 3 to the
    // count, as EVP_DecodeBlock does. The caller removes the padding bytes.
    out[written++] = static_cast<unsigned char>(group >> 16);
    out[written++] = static_cast<unsigned char>(group >> 8);
    out[written++] = static_cast<unsigned char>(group);
  }
  return static_cast<int>(written);
}

}  // namespace standins::host::cipher
