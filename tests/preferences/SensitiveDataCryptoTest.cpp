// The stand-in host's sensitive-data encryption on its own: the text form of its cipher text,
// the size rule of its output area, and what it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TandemUtils/platform/HostSecurity.h"
#include "support/TandemTest.h"

namespace {

using ::testing::HasSubstr;

// Calls the host's EncryptSensitiveData and DecryptSensitiveData directly and checks the text they
// write, how large the output area must be and which calls they refuse. Tests mostly go through
// Encrypt and Decrypt, which hand the chosen function and the fixture's key to Run; Run makes the
// call on a zeroed area and returns the success flag with the text found there. Where a test needs
// arguments that Run can't express, such as a null pointer, or wants to search the raw area, it
// calls the functions itself. Faults and the fill switch are set through standins::host, and the
// calls are read back from the global CallJournal.
constexpr uint32_t kArea = 4096;

// Check ok before text: an empty text goes with a refused call, but also with a successful
// decryption of an empty value.
struct Crypted {
  bool ok;
  std::string text;
};

// Text before the first zero byte of an area, or the whole area when there is none.
std::string TextIn(const std::vector<unsigned char>& area) {
  // Decrypted bytes are read the same way, so a plain value with a zero byte inside would come
  // back shortened.
  const auto end = std::find(area.begin(), area.end(), 0);
  return {area.begin(), end};
}

class SensitiveDataCryptoTest : public tandem_test::TandemTest {
 protected:
  Crypted Encrypt(const std::string& plain, uint32_t outputSize = kArea) {
    return Run(EncryptSensitiveData, plain, outputSize, m_key);
  }
  Crypted Decrypt(const std::string& cipher, uint32_t outputSize = kArea) {
    return Run(DecryptSensitiveData, cipher, outputSize, m_key);
  }

  // The function and the key are parameters so that both directions share one call and a test can
  // use keys other than m_key. Lengths are passed on their own, without the strings' terminators.
  template <typename Fn>
  static Crypted Run(Fn fn, const std::string& input, uint32_t outputSize, const std::string& key) {
    // Starting from zeros lets an untouched area read as empty text.
    std::vector<unsigned char> area(outputSize, 0);
    const Status status =
        fn(reinterpret_cast<const unsigned char*>(input.data()),
           static_cast<uint32_t>(input.size()), reinterpret_cast<const unsigned char*>(key.data()),
           static_cast<int32_t>(key.size()), area.data(), outputSize, 0);
    const std::string text = TextIn(area);
    // Empty text means that the first byte is still zero. EXPECT is used because GoogleTest's
    // ASSERT macros need a function that returns void.
    if (status.Failed()) {
      EXPECT_EQ(text, "") << "a failed call wrote into the area";
    }
    return {status.Succeeded(), text};
  }

  // Length of the text form for `plainLength` bytes: base64 of 12 + n + 16 bytes.
  static uint32_t TextLength(std::size_t plainLength) {
    // Adding 2 before the division rounds up to whole groups of three bytes, each giving four
    // characters: 11 plain bytes give 41 / 3 = 13 groups and 52 characters, 0 bytes give 10 groups
    // and 40.
    return static_cast<uint32_t>(4 * ((plainLength + 28 + 2) / 3));
  }

  // Other expectations hang on this text: the fixed cipher text was made with it, and the journal
  // test expects its length, 17.
  std::string m_key = Secret(std::string("stand-in test key"));
};

TEST_F(SensitiveDataCryptoTest, FixedCipherTextDecryptsOnEveryPlatform) {
  // Made outside both stand-ins (SHA-256 of the key, AES-256-GCM, nonce 00 01 .. 0b, base64 of
  // nonce | encrypted bytes | tag): the OpenSSL and the CNG stand-in store the same form, so a
  // value one of them encrypted decrypts on the other.
  const std::string fixed = "AAECAwQFBgcICQoL3DN+nYgTalfIGk1l+5nw6nguxiIqbowRY6KMsw==";
  // The literal is split because the "e" would otherwise be read as one more hex digit of \x9F.
  EXPECT_EQ(Decrypt(fixed).text,
            "Gr\xC3\xBC\xC3\x9F"
            "e 4711");
  std::string tampered = fixed;
  // The 12 nonce bytes take characters 0 to 15, so character 20 lies in the encrypted bytes. The
  // replacement differs from what is there and is still base64, so the refusal has to come from
  // the tag.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Decrypt(tampered).ok);
}

TEST_F(SensitiveDataCryptoTest, CipherTextIsBase64WithAFreshNonceEachTime) {
  const std::string plain = Secret(std::string("plain value"));
  const Crypted first = Encrypt(plain);
  const Crypted second = Encrypt(plain);
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(first.text.size(), TextLength(plain.size()));
  // (GoogleTest's regular expressions on Windows have no character classes.)
  const std::size_t body = first.text.find_last_not_of('=') + 1;
  EXPECT_EQ(first.text.substr(0, body).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos)
      << first.text;
  EXPECT_LE(first.text.size() - body, 2u) << first.text;
  EXPECT_NE(first.text, second.text);
  // Sixteen base64 characters are exactly the 12 nonce bytes, so this compares the nonces alone.
  EXPECT_NE(first.text.substr(0, 16), second.text.substr(0, 16)) << "nonce repeated";

  EXPECT_EQ(Decrypt(first.text).text, plain);
  EXPECT_EQ(Decrypt(second.text).text, plain);
  const Crypted empty = Encrypt("");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.text.size(), TextLength(0));
  EXPECT_TRUE(Decrypt(empty.text).ok);
}

TEST_F(SensitiveDataCryptoTest, OutputMustFitWithItsTerminator) {
  const std::string plain = Secret(std::string(100, 'p'));
  // 100 plain bytes give 4 * (130 / 3) = 172 characters, so 173 with the terminator. An area of
  // 172 would hold the whole text and is still refused.
  const uint32_t needed = TextLength(plain.size()) + 1;
  EXPECT_FALSE(Encrypt(plain, needed - 1).ok);
  const Crypted fits = Encrypt(plain, needed);
  ASSERT_TRUE(fits.ok);

  // The same rule for decryption: 100 bytes are refused, 101 are enough.
  EXPECT_FALSE(Decrypt(fits.text, static_cast<uint32_t>(plain.size())).ok);
  EXPECT_EQ(Decrypt(fits.text, static_cast<uint32_t>(plain.size() + 1)).text, plain);
}

TEST_F(SensitiveDataCryptoTest, KeyOfAnyLengthWorksAndOnlyTheSameKeyDecrypts) {
  const std::string plain = Secret(std::string("plain value"));
  // The lengths lie below, at and above the 32 bytes of an AES-256 key.
  for (const std::string& key : {std::string(1, 'k'), std::string(32, 'k'), std::string(64, 'k')}) {
    SCOPED_TRACE(key.size());
    const Crypted sealed = Run(EncryptSensitiveData, plain, kArea, key);
    ASSERT_TRUE(sealed.ok);
    EXPECT_EQ(Run(DecryptSensitiveData, sealed.text, kArea, key).text, plain);
    std::string otherKey = key;
    // The last byte is the one to change: if only the first 32 bytes of the 64-byte key counted,
    // the wrong key would still decrypt.
    otherKey.back() = 'j';
    EXPECT_FALSE(Run(DecryptSensitiveData, sealed.text, kArea, otherKey).ok);
  }
}

TEST_F(SensitiveDataCryptoTest, RefusesUnusableArguments) {
  // Each case spoils one argument of an otherwise good call, so a refusal can only come
  // from that argument.
  const std::string plain = "abc";
  const Crypted sealed = Encrypt(plain);
  ASSERT_TRUE(sealed.ok);
  struct Case {
    const char* name;
    bool keyGiven;
    int32_t keyLength;  // -1000: the key's own length
    bool inputGiven;
    bool outputGiven;
    uint32_t outputSize;
    int32_t option;
  };
  const std::vector<Case> cases = {
      {"no key", false, -1000, true, true, kArea, 0},
      {"key length 0", true, 0, true, true, kArea, 0},
      {"negative key length", true, -5, true, true, kArea, 0},
      {"no input but a length", true, -1000, false, true, kArea, 0},
      {"no output area", true, -1000, true, false, kArea, 0},
      {"output size 0", true, -1000, true, true, 0, 0},
      {"unknown option", true, -1000, true, true, kArea, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto fn : {EncryptSensitiveData, DecryptSensitiveData}) {
      // Decryption gets real cipher text, since "abc" would be refused for its form and hide the
      // argument under test.
      const std::string& input = fn == EncryptSensitiveData ? plain : sealed.text;
      // The area has its full size in every case, also where the call is told 0, so a write to its
      // first byte would show.
      std::array<unsigned char, kArea> area{};
      const Status status =
          fn(c.inputGiven ? reinterpret_cast<const unsigned char*>(input.data()) : nullptr,
             static_cast<uint32_t>(input.size()),
             c.keyGiven ? reinterpret_cast<const unsigned char*>(m_key.data()) : nullptr,
             c.keyLength == -1000 ? static_cast<int32_t>(m_key.size()) : c.keyLength,
             c.outputGiven ? area.data() : nullptr, c.outputSize, c.option);
      EXPECT_TRUE(status.Failed());
      EXPECT_EQ(area[0], 0);
    }
  }
}

TEST_F(SensitiveDataCryptoTest, JournalsByteCountsOnlyAndHonoursTheFaultPoint) {
  const std::string plain = Secret(std::string("journal plain"));
  const Crypted sealed = Encrypt(plain);
  ASSERT_TRUE(Decrypt(sealed.text).ok);
  // Copied before the faults are armed, so the calls further down don't change the count.
  const auto entries = standins::CallJournal::Global().Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].operation, "EncryptSensitiveData");
  EXPECT_EQ(entries[0].detail, "inputLength=13 keyLength=17 outputSize=4096 option=0");
  EXPECT_EQ(entries[1].operation, "DecryptSensitiveData");
  EXPECT_THAT(entries[1].detail, HasSubstr("inputLength=" + std::to_string(sealed.text.size())));
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.detail.find(plain), std::string::npos);
    EXPECT_EQ(entry.detail.find(m_key), std::string::npos);
    EXPECT_EQ(entry.detail.find(sealed.text), std::string::npos);
  }

  // An armed fault is used up by one call: the next encryption fails and the one after it works.
  // The kRaise form below throws through Run instead of returning a failed status.
  standins::host::Faults().Arm({"EncryptSensitiveData"});
  EXPECT_FALSE(Encrypt(plain).ok);
  EXPECT_TRUE(Encrypt(plain).ok);
  standins::host::Faults().Arm({"DecryptSensitiveData", standins::FaultKind::kRaise});
  EXPECT_THROW(Decrypt(sealed.text), standins::InjectedError);
  EXPECT_TRUE(Decrypt(sealed.text).ok);
}

TEST_F(SensitiveDataCryptoTest, MisbehavingHostFillsTheWholeAreaWithoutATerminator) {
  const Crypted sealed = Encrypt("value");
  // Set only after sealing, because under this switch the cipher text would have no end mark and
  // could not serve as input.
  standins::host::SetCryptoFillsWholeArea(true);
  for (const auto fn : {EncryptSensitiveData, DecryptSensitiveData}) {
    std::vector<unsigned char> area(kArea, 0);
    const std::string input = fn == EncryptSensitiveData ? "value" : sealed.text;
    ASSERT_TRUE(fn(reinterpret_cast<const unsigned char*>(input.data()),
                   static_cast<uint32_t>(input.size()),
                   reinterpret_cast<const unsigned char*>(m_key.data()),
                   static_cast<int32_t>(m_key.size()), area.data(), kArea, 0)
                    .Succeeded());
    // The call reports success, yet a reader that looks for the terminator would run past the
    // area.
    EXPECT_EQ(std::find(area.begin(), area.end(), 0), area.end());
  }
}

}  // namespace
