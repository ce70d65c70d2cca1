// Shared helpers of the benchmark programs.
#include "support/BenchSupport.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/Support.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace tandem_bench {

bool CountingInstructions() {
#if defined(TANDEM_BENCH_HAVE_CALLGRIND)
  // Evaluated on the first call only; the answer cannot change while the process runs.
  static const bool underValgrind = RUNNING_ON_VALGRIND != 0;
  return underValgrind;
#else
  return false;
#endif
}

void ResetStandins() {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::installer::Reset();
  standins::trace::SetSink({});
  // Last, so that anything the resets above might record is dropped as well.
  ForgetStandinRecords();
}

void ForgetStandinRecords() {
  standins::CallJournal::Global().Clear();
  standins::trace::Clear();
  standins::trace::ClearSecretLeaks();
  standins::SecretRegistry::Global().Clear();
  standins::sync_client::Reset();
}

std::vector<std::string> JournaledCalls() {
  // Sync clients are numbered for the whole process, and the profile reader is told the
  // caller's source line; neither is a value of the operation.
  static const std::regex kCallerDetail("(client|line)=[0-9]+");
  std::vector<std::string> calls;
  for (const auto& entry : standins::CallJournal::Global().Entries()) {
    // "client=12 line=340" becomes "client=# line=#", so two runs compare equal although their
    // numbers differ.
    calls.push_back(entry.source + "." + entry.operation + " " +
                    std::regex_replace(entry.detail, kCallerDetail, "$1=#"));
  }
  return calls;
}

bool SameCalls(benchmark::State& state, const std::function<void()>& prepare,
               const std::function<void()>& library, const std::function<void()>& floor) {
  auto callsOf = [&prepare](const std::function<void()>& step) {
    prepare();
    // Cleared after `prepare`, so that calls made by the preparation are not held against either
    // side.
    standins::CallJournal::Global().Clear();
    step();
    std::vector<std::string> calls = JournaledCalls();
    standins::CallJournal::Global().Clear();
    return calls;
  };
  const std::vector<std::string> libraryCalls = callsOf(library);
  const std::vector<std::string> floorCalls = callsOf(floor);
  if (libraryCalls == floorCalls) return true;
  // The lists differ, so the scan stops at the first unequal pair or at the end of the shorter
  // list. With three library calls and two matching floor calls, i ends at 2 and the message names
  // call 3, with "(none)" for the floor.
  std::size_t i = 0;
  while (i < libraryCalls.size() && i < floorCalls.size() && libraryCalls[i] == floorCalls[i]) ++i;
  const std::string message = "the floor's calls differ from the library's at call " +
                              std::to_string(i + 1) + ": " +
                              (i < libraryCalls.size() ? libraryCalls[i] : "(none)") + " / " +
                              (i < floorCalls.size() ? floorCalls[i] : "(none)");
  state.SkipWithError(message.c_str());
  return false;
}

namespace {

// Names the machine's byte order outright, so that char16_t storage can pass through iconv as raw
// bytes; plain "UTF-16" would leave the order open and may bring a byte order mark.
const char* Utf16Name() {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "UTF-16LE";
#else
  return "UTF-16BE";
#endif
}

// Converts all of `input` with `cd` straight into `output`, sized for it beforehand.
template <class Text>
void ConvertInto(iconv_t cd, const char* input, std::size_t inputBytes, Text& output) {
  constexpr std::size_t kUnit = sizeof(typename Text::value_type);
  // Ten UTF-16 units (20 bytes) get room for 56 chars, ten narrow bytes room for 18 units. A
  // result that outgrows this makes iconv fail, and so throws below.
  output.resize((inputBytes * 2 + 16) / kUnit);
  char* in = const_cast<char*>(input);
  char* out = reinterpret_cast<char*>(output.data());
  std::size_t outLeft = output.size() * kUnit;
  // iconv answers -1 for an error and a positive count for characters it converted irreversibly;
  // both are refused, so only an exact conversion passes.
  if (iconv(cd, &in, &inputBytes, &out, &outLeft) != 0) {
    throw std::runtime_error("the floor's text cannot be converted");
  }
  output.resize(output.size() - outLeft / kUnit);
}

}  // namespace

const char* ThreadCodeset() {
  // A null argument only queries the thread's locale. LC_GLOBAL_LOCALE is no valid argument for
  // nl_langinfo_l, hence the two branches.
  locale_t current = uselocale(static_cast<locale_t>(nullptr));
  return current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
}

bool SameStepsUtf16ToUtf8(std::u16string_view text, std::string& out) {
  // Three bytes a unit is the worst case: a surrogate pair takes four bytes for two units. On
  // false, `out` is left at this size with partial contents.
  out.resize(text.size() * 3);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      *p++ = static_cast<unsigned char>(c);
      continue;
    }
    if (c < 0x800) {
      *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
    } else {
      if (c >= 0xD800 && c <= 0xDFFF) {
        // Refuses a low surrogate that comes first, a high one at the end of the text, and a high
        // one not followed by a low one. The end is tested before text[i + 1] is read.
        if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
          return false;
        }
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The ++i consumes the low surrogate,
        // so the loop does not meet it again.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
        *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
        *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      } else {
        *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      }
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    }
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  }
  out.resize(static_cast<std::size_t>(p - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

bool SameStepsUtf8ToUtf16(std::string_view bytes, std::u16string& out) {
  // No sequence yields more units than it has bytes; four bytes make two units.
  out.resize(bytes.size());
  char16_t* p = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = s + bytes.size();
  auto trail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (s < end) {
    const unsigned char b = *s;
    if (b < 0x80) {
      *p++ = b;
      ++s;
    } else if (b < 0xE0) {
      // Below 0xC2 lie the continuation bytes and the leads C0 and C1, which could only start
      // overlong forms. The length is tested before s[1] is read.
      if (b < 0xC2 || end - s < 2 || !trail(s[1])) return false;
      *p++ = static_cast<char16_t>(((b & 0x1Fu) << 6) | (s[1] & 0x3Fu));
      s += 2;
    } else if (b < 0xF0) {
      if (end - s < 3 || !trail(s[1]) || !trail(s[2])) return false;
      const char32_t c = ((b & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
      // E0 80 80 would be an overlong zero, and ED A0 80 the surrogate D800.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return false;
      *p++ = static_cast<char16_t>(c);
      s += 3;
    } else {
      if (b > 0xF4 || end - s < 4 || !trail(s[1]) || !trail(s[2]) || !trail(s[3])) return false;
      const char32_t c =
          ((b & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
      if (c < 0x10000 || c > 0x10FFFF) return false;
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D; the low ten bits, 0x200, give
      // DE00. Those ten bits are the same with or without the 0x10000.
      p[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      p[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      p += 2;
      s += 4;
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return true;
}

bool SameStepsUtf16ToLatin1(std::u16string_view text, std::string& out) {
  char16_t all = 0;
  for (char16_t c : text) all |= c;
  // Or'ing never clears a bit, so the total exceeds 0xFF exactly when some unit does. `out` is
  // untouched on refusal.
  if (all > 0xFF) return false;
  out = std::string(text.begin(), text.end());
  return true;
}

std::u16string SameStepsLatin1ToUtf16(std::string_view bytes) {
  // Read as unsigned, so that byte 0xE9 widens to 0x00E9 and is not sign-extended to 0xFFE9.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  return std::u16string(s, s + bytes.size());
}

// m_codec is chosen from m_codeset, so m_codeset must stay declared first. The descriptors are
// opened whatever the codec, so a code page unknown to iconv makes construction throw even where a
// plain codec would do the work.
FloorText::FloorText()
    : m_codeset(ThreadCodeset()),
      m_codec(m_codeset == "UTF-8"            ? Codec::kUtf8
              : m_codeset == "ISO-8859-1"     ? Codec::kLatin1
              : m_codeset == "ANSI_X3.4-1968" ? Codec::kAscii
                                              : Codec::kIconv),
      m_toNarrow(iconv_open(nl_langinfo(CODESET), Utf16Name())),
      m_toWide(iconv_open(Utf16Name(), nl_langinfo(CODESET))) {
  if (m_toNarrow == reinterpret_cast<iconv_t>(-1) || m_toWide == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("iconv does not know the thread's code page");
  }
}

FloorText::~FloorText() {
  iconv_close(m_toNarrow);
  iconv_close(m_toWide);
}

void FloorText::CheckCodePage() const {
  // Compares the names, not the pointers. Without this check, a locale switched after construction
  // would be converted by the old code page's codec.
  if (std::strcmp(ThreadCodeset(), m_codeset.c_str()) != 0) {
    throw std::runtime_error("the thread's code page has changed");
  }
}

// ASCII text as a copy; false for any other.
template <class To, class From>
bool CopyAscii(const From& text, To& output) {
  unsigned all = 0;
  for (auto c : text) all |= static_cast<std::make_unsigned_t<decltype(c)>>(c);
  if (all >= 0x80) return false;
  output = To(text.begin(), text.end());
  return true;
}

std::string FloorText::Narrow(std::u16string_view text) {
  CheckCodePage();
  std::string output;
  if (m_codec == Codec::kAscii) {
    if (!CopyAscii(text, output)) throw std::runtime_error("the floor's text cannot be converted");
  } else if (m_codec != Codec::kIconv) {
    if (!(m_codec == Codec::kUtf8 ? FastUtf16ToUtf8(text, output)
                                  : FastUtf16ToLatin1(text, output))) {
      throw std::runtime_error("the floor's text cannot be converted");
    }
  } else if (!text.empty()) {
    ConvertInto(m_toNarrow, reinterpret_cast<const char*>(text.data()),
                text.size() * sizeof(char16_t), output);
  }
  return output;
}

std::u16string FloorText::Wide(std::string_view text) {
  CheckCodePage();
  std::u16string output;
  if (m_codec == Codec::kAscii) {
    if (!CopyAscii(text, output)) throw std::runtime_error("the floor's text cannot be converted");
  } else if (m_codec == Codec::kUtf8) {
    if (!FastUtf8ToUtf16(text, output)) {
      throw std::runtime_error("the floor's text cannot be converted");
    }
  } else if (m_codec == Codec::kLatin1) {
    // Cannot fail, since every byte is a unit of the same value.
    output = FastLatin1ToUtf16(text);
  } else if (!text.empty())
    ConvertInto(m_toWide, text.data(), text.size(), output);
  return output;
}

ThreadLocale::ThreadLocale(const char* name)
    : m_locale(newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
  // Keeps the replaced locale for the destructor, so nested objects must end in reverse order and
  // on the thread that made them.
  if (Valid()) m_previous = uselocale(m_locale);
}

ThreadLocale::~ThreadLocale() {
  if (!Valid()) return;
  // The previous locale goes back first, because a locale must not be freed while a thread still
  // uses it.
  uselocale(m_previous);
  freelocale(m_locale);
}

std::string BenchLocaleName(const char* name) {
#if defined(TANDEM_BENCH_LOCALE_DIR)
  // Set before the probe, and left set so that a later ThreadLocale finds the same directory.
  setenv("LOCPATH", TANDEM_BENCH_LOCALE_DIR, 1);
  locale_t probe = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (probe == static_cast<locale_t>(nullptr)) return "";
  freelocale(probe);
  return name;
#else
  (void)name;
  return "";
#endif
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's in place, so `pattern` must be a modifiable string
  // and afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tandem-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor; what could
  // not be removed stays behind.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace tandem_bench
