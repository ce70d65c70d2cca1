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
  // Asked once and kept, so that Register, which fixes the iteration count, and Loop, which splits
  // it in halves, get the same answer throughout the process.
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
  ForgetStandinRecords();
}

// The sync client goes through the same Reset that ResetStandins uses, so whatever that call puts
// back is also put back at every trimming of a timed loop.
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
    // A detail such as "client=3 line=120" becomes "client=# line=#", so that these numbers cannot
    // make two runs of one operation differ.
    calls.push_back(entry.source + "." + entry.operation + " " +
                    std::regex_replace(entry.detail, kCallerDetail, "$1=#"));
  }
  return calls;
}

bool SameCalls(benchmark::State& state, const std::function<void()>& prepare,
               const std::function<void()>& library, const std::function<void()>& floor) {
  auto callsOf = [&prepare](const std::function<void()>& step) {
    prepare();
    standins::CallJournal::Global().Clear();
    step();
    std::vector<std::string> calls = JournaledCalls();
    standins::CallJournal::Global().Clear();
    return calls;
  };
  const std::vector<std::string> libraryCalls = callsOf(library);
  const std::vector<std::string> floorCalls = callsOf(floor);
  if (libraryCalls == floorCalls) return true;
  // The lists differ, so the scan stops at a differing call or at the end of the shorter list.
  // With A, B against A alone it stops at i = 1 and reports call 2 as "B / (none)".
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

// The byte order is named because iconv may put a byte order mark in front of plain "UTF-16"
// output, which the two-byte check in PlainSingleByteCodec would refuse.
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
  // Room for twice the input bytes and 16 more: 5 bytes to UTF-16 get 26 bytes, or 13 units. If
  // the text becomes 5 units, 16 bytes are left over and the last line cuts the string to 13 - 8 =
  // 5.
  output.resize((inputBytes * 2 + 16) / kUnit);
  char* in = const_cast<char*>(input);
  char* out = reinterpret_cast<char*>(output.data());
  std::size_t outLeft = output.size() * kUnit;
  // Any result but zero is refused: -1 for bad input or too little room, and a positive count for
  // characters converted in a way that cannot be reversed.
  if (iconv(cd, &in, &inputBytes, &out, &outLeft) != 0) {
    throw std::runtime_error("the floor's text cannot be converted");
  }
  output.resize(output.size() - outLeft / kUnit);
}

}  // namespace

const char* ThreadCodeset() {
  // A null argument only asks for the thread's locale. A thread without one of its own gets
  // LC_GLOBAL_LOCALE, which nl_langinfo_l does not accept.
  locale_t current = uselocale(static_cast<locale_t>(nullptr));
  return current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
}

bool PlainUtf16ToUtf8(std::u16string_view text, std::string& out) {
  // Three bytes a unit is the most, as a surrogate pair takes four bytes for two units. After a
  // refusal `out` keeps this working size, so its content must not be used.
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
        // Refuses a low surrogate that comes first, and a high one at the end of the text or
        // without a low one after it. The end is tested before the next unit is read.
        if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
          return false;
        }
        // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the index moves past the
        // second unit here.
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

bool PlainUtf8ToUtf16(std::string_view bytes, std::u16string& out) {
  // No UTF-8 sequence gives more units than it has bytes; the four-byte one gives two.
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
      // Below 0xC2 lie the stray trail bytes, and 0xC0 and 0xC1, which could only begin an
      // overlong form of ASCII. The length is tested before the trail byte is read.
      if (b < 0xC2 || end - s < 2 || !trail(s[1])) return false;
      *p++ = static_cast<char16_t>(((b & 0x1Fu) << 6) | (s[1] & 0x3Fu));
      s += 2;
    } else if (b < 0xF0) {
      if (end - s < 3 || !trail(s[1]) || !trail(s[2])) return false;
      const char32_t c = ((b & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
      // Refuses overlong forms and encoded surrogates; 0xE2 0x82 0xAC gives 0x20AC and passes.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return false;
      *p++ = static_cast<char16_t>(c);
      s += 3;
    } else {
      if (b > 0xF4 || end - s < 4 || !trail(s[1]) || !trail(s[2]) || !trail(s[3])) return false;
      const char32_t c =
          ((b & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
      if (c < 0x10000 || c > 0x10FFFF) return false;
      p[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      // 0x10000 has its low ten bits clear, so nothing is subtracted here: 0x1F600 gives 0xD800 +
      // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      p[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      p += 2;
      s += 4;
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return true;
}

bool PlainUtf16ToLatin1(std::u16string_view text, std::string& out) {
  // A unit above 0xFF leaves a high bit in the OR, so one test covers the whole text. A refusal
  // leaves `out` as it was.
  char16_t all = 0;
  for (char16_t c : text) all |= c;
  if (all > 0xFF) return false;
  out = std::string(text.begin(), text.end());
  return true;
}

std::u16string PlainLatin1ToUtf16(std::string_view bytes) {
  // Read as unsigned, since a signed char of 0xE9 would widen to 0xFFE9 instead of 0x00E9.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  return std::u16string(s, s + bytes.size());
}

PlainSingleByteCodec::PlainSingleByteCodec(const char* codeset)
    : m_unitOf(256, kNone), m_byteOf(65536, kNone) {
  iconv_t toUtf16 = iconv_open(Utf16Name(), codeset);
  iconv_t fromUtf16 = iconv_open(codeset, Utf16Name());
  const auto none = reinterpret_cast<iconv_t>(-1);
  if (toUtf16 == none || fromUtf16 == none) {
    if (toUtf16 != none) iconv_close(toUtf16);
    if (fromUtf16 != none) iconv_close(fromUtf16);
    throw std::runtime_error("iconv does not know the code page");
  }
  // One input through `cd`, flushed; what came out, empty when it was refused.
  auto convert = [](iconv_t cd, const void* input, std::size_t bytes) {
    char output[16];
    // Puts the descriptor back into its initial state, so that a refused input cannot affect the
    // next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = static_cast<char*>(const_cast<void*>(input));
    char* out = output;
    std::size_t outLeft = sizeof output;
    if (iconv(cd, &in, &bytes, &out, &outLeft) != 0 ||
        iconv(cd, nullptr, nullptr, &out, &outLeft) != 0) {
      return std::string();
    }
    return std::string(output, sizeof output - outLeft);
  };
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const std::string unit = convert(toUtf16, &byte, 1);
    // A byte that is refused, or that does not give exactly one unit, keeps kNone and is refused
    // later by ToUtf16.
    if (unit.size() != sizeof(char16_t)) continue;
    char16_t u;
    std::memcpy(&u, unit.data(), sizeof u);
    m_unitOf[b] = u;
    // The way back is asked of iconv separately, so a unit that does not return as one byte has a
    // forward entry only.
    const std::string back = convert(fromUtf16, &u, sizeof u);
    if (back.size() == 1) m_byteOf[u] = static_cast<unsigned char>(back[0]);
  }
  iconv_close(toUtf16);
  iconv_close(fromUtf16);
}

namespace {

// Yields `map(element, missing)` for each element of a text, so that a string built from a pair
// of them is sized once and filled without being zeroed first; `map` gathers in `missing`
// whether an element had no entry.
template <class In, class Out, class Map>
class Mapped {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Out;
  using difference_type = std::ptrdiff_t;
  using pointer = const Out*;
  using reference = Out;
  Mapped(const In* at, unsigned& missing, Map map) : m_at(at), m_missing(&missing), m_map(map) {}
  Out operator*() const { return m_map(*m_at, *m_missing); }
  Mapped& operator++() {
    ++m_at;
    return *this;
  }
  // The random-access tag lets std::distance take the length from this difference, without reading
  // an element.
  difference_type operator-(const Mapped& other) const { return m_at - other.m_at; }
  bool operator==(const Mapped& other) const { return m_at == other.m_at; }

 private:
  const In* m_at;
  // A pointer, so that the copies a string constructor makes of the iterator all report to one
  // place.
  unsigned* m_missing;
  Map m_map;
};

template <class Text, class In, class Map>
Text MapText(const In* text, std::size_t size, unsigned& missing, Map map) {
  using Iterator = Mapped<In, typename Text::value_type, Map>;
  return Text(Iterator(text, missing, map), Iterator(text + size, missing, map));
}

}  // namespace

bool PlainSingleByteCodec::ToUtf16(std::string_view bytes, std::u16string& out) const {
  const std::uint16_t* const unitOf = m_unitOf.data();
  unsigned missing = 0;
  // `missing` is complete once the string is built, and `out` is overwritten even when the answer
  // is false.
  out = MapText<std::u16string>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                missing, [unitOf](unsigned char b, unsigned& m) {
                                  const std::uint16_t unit = unitOf[b];
                                  m |= unit + 1u;  // bit 16 for kNone alone
                                  return static_cast<char16_t>(unit);
                                });
  return missing < 0x10000;
}

bool PlainSingleByteCodec::FromUtf16(std::u16string_view text, std::string& out) const {
  const std::uint16_t* const byteOf = m_byteOf.data();
  unsigned missing = 0;
  out = MapText<std::string>(text.data(), text.size(), missing, [byteOf](char16_t u, unsigned& m) {
    const std::uint16_t byte = byteOf[u];
    m |= byte;  // above 0xFF for kNone alone
    return static_cast<char>(byte);
  });
  return missing <= 0xFF;
}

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
  // The codec and the descriptors were chosen for the code page at construction. Names are
  // compared, so another locale with the same code page passes.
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
    if (!(m_codec == Codec::kUtf8 ? PlainUtf16ToUtf8(text, output)
                                  : PlainUtf16ToLatin1(text, output))) {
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
    if (!PlainUtf8ToUtf16(text, output)) {
      throw std::runtime_error("the floor's text cannot be converted");
    }
  } else if (m_codec == Codec::kLatin1) {
    output = PlainLatin1ToUtf16(text);
  } else if (!text.empty())
    ConvertInto(m_toWide, text.data(), text.size(), output);
  return output;
}

// A name that newlocale refuses leaves the thread's locale alone, in the destructor too.
ThreadLocale::ThreadLocale(const char* name)
    : m_locale(newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
  if (Valid()) m_previous = uselocale(m_locale);
}

ThreadLocale::~ThreadLocale() {
  if (!Valid()) return;
  // The previous locale goes back first, because one in use must not be freed. uselocale acts on
  // the calling thread, so construction and destruction belong on the same one.
  uselocale(m_previous);
  freelocale(m_locale);
}

std::string BenchLocaleName(const char* name) {
#if defined(TANDEM_BENCH_LOCALE_DIR)
  // Set before the probe and left set, so that a later ThreadLocale finds the name in the same
  // place. It replaces any earlier LOCPATH of the process.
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
  std::string pattern = (std::filesystem::temp_directory_path() / "tandem-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the directory's path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a file system failure instead of throwing it out of the
  // destructor; what cannot be removed stays.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace tandem_bench
