// The stand-in host's cryptographic primitives through OpenSSL's libcrypto (EVP interface).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "Cipher.h"

namespace standins::host::cipher {
namespace {

struct CipherContextFree {
  // Freeing a context also clears the key material in it, so each way out of the GCM functions
  // drops the key.
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

// OPENSSL_cleanse is used because a compiler may remove a plain memset on a buffer that is about
// to be released.
void Cleanse(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

bool Sha256(const unsigned char* data, std::size_t length, unsigned char* digest) noexcept {
  // The digest area must hold 32 bytes; the null argument means the digest's length is not
  // reported back.
  return EVP_Digest(data, length, digest, nullptr, EVP_sha256(), nullptr) == 1;
}

bool RandomBytes(unsigned char* out, std::size_t length) noexcept {
  // The length is checked before the cast, so a size beyond int is refused and never narrowed.
  // RAND_bytes reports success only as 1; its failures are 0 or -1.
  return length <= INT_MAX && RAND_bytes(out, static_cast<int>(length)) == 1;
}

bool SealAes256Gcm(const unsigned char* key, const unsigned char* nonce, const unsigned char* plain,
                   std::size_t length, unsigned char* body, unsigned char* tag) noexcept {
  if (length > INT_MAX) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int finalWritten = 0;
  // EVP_EncryptUpdate wants a non-null input pointer even for zero bytes.
  static const unsigned char kNothing = 0;
  // Only the pointer changes. The length stays 0, so the dummy byte is never encrypted.
  if (length == 0) plain = &kNothing;
  // The order matters: choose the cipher, set the nonce length, then load key and nonce. The tag
  // exists only after the final call. The first step that fails skips the rest, and a null context
  // is never used.
  return context &&
         EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                             nullptr) == 1 &&
         EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(context.get(), body, &written, plain, static_cast<int>(length)) == 1 &&
         EVP_EncryptFinal_ex(context.get(), body + written, &finalWritten) == 1 &&
         static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten) == length &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             tag) == 1;
}

bool OpenAes256Gcm(const unsigned char* key, const unsigned char* nonce, const unsigned char* body,
                   std::size_t length, const unsigned char* tag, unsigned char* plain) noexcept {
  if (length > INT_MAX) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int finalWritten = 0;
  // The update call writes plain bytes before the tag has been checked; only the final call
  // verifies it. A caller must therefore ignore the contents of plain when this returns false. The
  // tag has to be set before that final call.
  return context &&
         EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                             nullptr) == 1 &&
         EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key, nonce) == 1 &&
         EVP_DecryptUpdate(context.get(), plain, &written, body, static_cast<int>(length)) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                             const_cast<unsigned char*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(context.get(), plain + written, &finalWritten) == 1 &&
         static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten) == length;
}

int EncodeBase64(const unsigned char* data, std::size_t length, unsigned char* text) noexcept {
  // Base64 turns 3 bytes into 4 characters, so the halved limit keeps the result within int:
  // 1,073,741,823 bytes give 1,431,655,764 characters. EVP_EncodeBlock also writes a zero byte
  // that it does not count, so text needs room for one more.
  if (length > INT_MAX / 2) return -1;
  return EVP_EncodeBlock(text, data, static_cast<int>(length));
}

int DecodeBase64(const unsigned char* text, std::size_t length, unsigned char* out) noexcept {
  if (length > INT_MAX) return -1;
  // Padding is counted as zero bytes: "QQ==" returns 3 and writes 0x41, 0, 0. The caller has to
  // cut the padding off.
  return EVP_DecodeBlock(out, text, static_cast<int>(length));
}

}  // namespace standins::host::cipher
