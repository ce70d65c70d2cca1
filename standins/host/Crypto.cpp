// Stand-in host's sensitive-data encryption: AES-256-GCM through OpenSSL's EVP interface (CNG
// on Windows; see Cipher.h).
//
// The AES key is the SHA-256 digest of the key bytes the caller passes, so a key of any length
// gives a full 256-bit cipher key and a changed key byte gives a different one. Every
// encryption draws a fresh 12-byte nonce from the platform's random generator. The cipher text
// handed back is the base64 text (no line breaks, no zero bytes) of nonce | encrypted bytes |
// 16-byte tag, followed by one zero byte. Decryption verifies the tag, so a wrong key, a changed
// byte or a cut text fails instead of giving wrong bytes. Output that does not fit, terminator
// included, is a failure and leaves the output area untouched.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cipher.h"
#include "HostState.h"
#include "TandemUtils/platform/HostSecurity.h"
#include "standins/HostControl.h"

namespace standins::host {
namespace {

constexpr std::size_t kNonceSize = cipher::kNonceSize;
constexpr std::size_t kTagSize = cipher::kTagSize;
constexpr std::size_t kOverhead = kNonceSize + kTagSize;
// Inputs beyond this are refused before any size arithmetic can overflow the int lengths of the
// cipher primitives.
constexpr uint64_t kMaxCipherBytes = INT_MAX / 2;

std::atomic<bool> g_fillsWholeArea{false};

// Bytes that hold secret material; wiped when they go out of scope.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : m_bytes(size) {}
  ~SecretBytes() {
    if (!m_bytes.empty()) cipher::Cleanse(m_bytes.data(), m_bytes.size());
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* data() { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }

 private:
  std::vector<unsigned char> m_bytes;
};

Status Failed() { return Status(detail::kFailed); }

uint64_t Base64Length(uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

// The SHA-256 digest of the caller's key bytes: the AES-256 key.
bool DeriveCipherKey(const unsigned char* key, int32_t keyLength, SecretBytes& cipherKey) {
  if (key == nullptr || keyLength <= 0) return false;
  return cipher::Sha256(key, static_cast<std::size_t>(keyLength), cipherKey.data());
}

// Journal detail: the byte counts of a call, never its bytes.
std::string CountsDetail(uint32_t inputLength, int32_t keyLength, uint32_t outputSize,
                         int32_t option) {
  return "inputLength=" + std::to_string(inputLength) + " keyLength=" + std::to_string(keyLength) +
         " outputSize=" + std::to_string(outputSize) + " option=" + std::to_string(option);
}

// A host that claims success but leaves no terminator anywhere in the area.
Status FillWholeArea(unsigned char* output, uint32_t outputSize) {
  if (output == nullptr) return Failed();
  std::memset(output, 'A', outputSize);
  return Status();
}

bool ValidArguments(const unsigned char* input, uint32_t inputLength, unsigned char* output,
                    uint32_t outputSize, int32_t option) {
  // Option 0 is the only mode this host knows.
  return option == 0 && output != nullptr && outputSize > 0 &&
         (input != nullptr || inputLength == 0);
}

// Decodes padded base64: a length that is a multiple of 4, '=' only as the last one or two
// characters. False for anything else.
bool DecodeBase64(const unsigned char* text, std::size_t length, std::vector<unsigned char>& out) {
  if (length == 0 || length % 4 != 0) return false;
  std::size_t padding = 0;
  if (text[length - 1] == '=') ++padding;
  if (padding == 1 && text[length - 2] == '=') ++padding;
  for (std::size_t i = 0; i < length - padding; ++i) {
    const unsigned char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  out.resize(length / 4 * 3);
  const int decoded = cipher::DecodeBase64(text, length, out.data());
  if (decoded < 0 || static_cast<std::size_t>(decoded) != out.size()) return false;
  out.resize(out.size() - padding);
  return true;
}

}  // namespace

void SetCryptoFillsWholeArea(bool enabled) { g_fillsWholeArea = enabled; }

}  // namespace standins::host

using standins::host::SecretBytes;

Status EncryptSensitiveData(const unsigned char* input, uint32_t inputLength,
                            const unsigned char* key, int32_t keyLength, unsigned char* output,
                            uint32_t outputSize, int32_t option) {
  namespace h = standins::host;
  h::detail::NoteArrivingArea(output, outputSize);
  if (h::detail::CallFails(
          "EncryptSensitiveData", h::CountsDetail(inputLength, keyLength, outputSize, option),
          [&](const std::string& junk) { h::detail::WriteJunk(junk, output, outputSize); })) {
    return h::Failed();
  }
  if (input != nullptr) {
    // What is encrypted is secret by definition.
    standins::SecretRegistry::Global().Register(
        std::string_view(reinterpret_cast<const char*>(input), inputLength));
  }

  if (!h::ValidArguments(input, inputLength, output, outputSize, option)) return h::Failed();
  const uint64_t sealedBytes = uint64_t{inputLength} + h::kOverhead;
  if (sealedBytes > h::kMaxCipherBytes) return h::Failed();
  const uint64_t textLength = h::Base64Length(sealedBytes);
  if (textLength + 1 > outputSize) return h::Failed();  // the terminator must fit too
  if (h::g_fillsWholeArea) return h::FillWholeArea(output, outputSize);
  if (h::detail::OutputAreasLeftUnwritten()) return Status();

  SecretBytes cipherKey(h::cipher::kKeySize);
  if (!h::DeriveCipherKey(key, keyLength, cipherKey)) return h::Failed();

  std::vector<unsigned char> sealed(sealedBytes);
  unsigned char* nonce = sealed.data();
  unsigned char* body = nonce + h::kNonceSize;
  unsigned char* tag = body + inputLength;
  if (!h::cipher::RandomBytes(nonce, h::kNonceSize) ||
      !h::cipher::SealAes256Gcm(cipherKey.data(), nonce, input, inputLength, body, tag)) {
    return h::Failed();
  }

  std::vector<unsigned char> text(textLength + 1);
  const int encoded = h::cipher::EncodeBase64(sealed.data(), sealedBytes, text.data());
  if (encoded < 0 || static_cast<uint64_t>(encoded) != textLength) return h::Failed();
  std::memcpy(output, text.data(), textLength);
  output[textLength] = 0;
  return Status();
}

Status DecryptSensitiveData(const unsigned char* input, uint32_t inputLength,
                            const unsigned char* key, int32_t keyLength, unsigned char* output,
                            uint32_t outputSize, int32_t option) {
  namespace h = standins::host;
  h::detail::NoteArrivingArea(output, outputSize);
  if (h::detail::CallFails(
          "DecryptSensitiveData", h::CountsDetail(inputLength, keyLength, outputSize, option),
          [&](const std::string& junk) { h::detail::WriteJunk(junk, output, outputSize); })) {
    return h::Failed();
  }

  if (!h::ValidArguments(input, inputLength, output, outputSize, option)) return h::Failed();
  if (inputLength > h::Base64Length(h::kMaxCipherBytes)) return h::Failed();
  if (h::g_fillsWholeArea) return h::FillWholeArea(output, outputSize);
  if (h::detail::OutputAreasLeftUnwritten()) return Status();

  std::vector<unsigned char> sealed;
  if (!h::DecodeBase64(input, inputLength, sealed) || sealed.size() < h::kOverhead) {
    return h::Failed();
  }
  const std::size_t plainLength = sealed.size() - h::kOverhead;
  if (uint64_t{plainLength} + 1 > outputSize) return h::Failed();

  SecretBytes cipherKey(h::cipher::kKeySize);
  if (!h::DeriveCipherKey(key, keyLength, cipherKey)) return h::Failed();

  unsigned char* nonce = sealed.data();
  unsigned char* body = nonce + h::kNonceSize;
  unsigned char* tag = body + plainLength;
  // One spare byte so the final call always has somewhere to point.
  SecretBytes plain(plainLength + 1);
  if (!h::cipher::OpenAes256Gcm(cipherKey.data(), nonce, body, plainLength, tag, plain.data())) {
    return h::Failed();  // includes a tag that does not match: wrong key, changed or cut text
  }
  std::memcpy(output, plain.data(), plainLength);
  output[plainLength] = 0;
  return Status();
}
