// Text conversion in the calling thread's locale, both ways, for UTF-8, ISO-8859-1 and
// ISO-8859-15 and strings of 16 bytes, 1 KB and 64 KB. Every side returns a new string and reads
// the thread's code page at every call, as the library must:
//  - floor: a plain codec (bench/support): UTF-8, ISO-8859-1, and in ISO-8859-15 a table of the
//    code page's characters read from iconv before the loop;
//  - peers, what a caller would use instead: "iconv" (a descriptor opened beforehand, as the
//    library keeps its descriptors open) and "icu" (an ICU converter opened beforehand, stopping
//    at the first character it cannot convert).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <string_view>

#include "TandemUtils/support/TextConversion.h"
#include "support/BenchSupport.h"

namespace {

using tandem_bench::ThreadLocale;

enum class Floor { kUtf8, kLatin1, kSingleByte };

struct CodePage {
  const char* label;    // in the benchmark name
  const char* codeset;  // what the thread's locale names it
  std::string locale;   // the thread locale the library converts in
  std::string sample;   // text of the code page, repeated to the wanted length
  Floor floor;
  std::size_t maxBytesPerUnit;  // the longest result of a UTF-16 unit in the code page
};

// UTF-8 text with one-, two- and three-byte characters.
const char kUtf8Sample[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6ln, \xC3\x85sa! "
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E 12; ";
// ISO-8859-1 text with accented letters; in ISO-8859-15 the same bytes and a euro sign.
const char kLatin1Sample[] =
    "Caf\xE9 M\xFCller, Stra\xDF"
    "e 12; \xC5sa ";
const char kLatin9Sample[] =
    "Caf\xE9 M\xFCller, 12 \xA4; Stra\xDF"
    "e 12; \xC5sa ";

// `sample` repeated to `bytes` bytes, cut back to the last whole UTF-8 character when `utf8`.
std::string TextOfLength(const std::string& sample, std::size_t bytes, bool utf8) {
  std::string text;
  while (text.size() < bytes) text += sample;
  text.resize(bytes);
  if (utf8) {
    std::size_t end = text.size();
    while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) --end;
    if (end > 0 && static_cast<unsigned char>(text[end - 1]) >= 0xC0) {
      // The last lead byte starts a character that no longer fits.
      text.resize(end - 1);
    }
  }
  return text;
}

const char* Utf16Name() {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "UTF-16LE";
#else
  return "UTF-16BE";
#endif
}

// The thread's code page, as every side reads it at every call; a side refuses to convert in
// another one than it was set up for.
bool InCodePage(const char* codeset) {
  return std::strcmp(tandem_bench::ThreadCodeset(), codeset) == 0;
}

// iconv with a descriptor opened beforehand, each text ended with iconv's closing flush as a
// converter that does not know the code page must end it (the library does), into a new string: a
// result of up to 4 KB through a buffer on the stack and copied out once (no zero-filling of a
// result sized for the longest one), a longer one straight into a string sized for the longest
// result (and a few units more: iconv refuses to fill its output to the last byte in some code
// pages).
class IconvPeer {
 public:
  IconvPeer(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~IconvPeer() {
    if (Valid()) iconv_close(m_cd);
  }
  IconvPeer(const IconvPeer&) = delete;
  IconvPeer& operator=(const IconvPeer&) = delete;
  bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // The whole result, or empty text when iconv stopped short.
  template <class Text>
  Text Convert(const char* input, std::size_t inputBytes, std::size_t maxUnits) {
    using Unit = typename Text::value_type;
    Text output;
    char* in = const_cast<char*>(input);
    if (maxUnits * sizeof(Unit) <= kChunkBytes) {
      alignas(Unit) char chunk[kChunkBytes];
      char* out = chunk;
      std::size_t outLeft = sizeof chunk;
      if (iconv(m_cd, &in, &inputBytes, &out, &outLeft) == 0 &&
          iconv(m_cd, nullptr, nullptr, &out, &outLeft) == 0) {
        output.assign(reinterpret_cast<const Unit*>(chunk),
                      static_cast<std::size_t>(out - chunk) / sizeof(Unit));
      }
      return output;
    }
    output.resize(maxUnits);
    char* out = reinterpret_cast<char*>(output.data());
    std::size_t outLeft = maxUnits * sizeof(Unit);
    if (iconv(m_cd, &in, &inputBytes, &out, &outLeft) != 0 ||
        iconv(m_cd, nullptr, nullptr, &out, &outLeft) != 0) {
      outLeft = maxUnits * sizeof(Unit);
    }
    output.resize(maxUnits - outLeft / sizeof(Unit));
    return output;
  }

 private:
  static constexpr std::size_t kChunkBytes = 4096;
  iconv_t m_cd;
};

// An ICU converter opened beforehand, with the stop callbacks (no substitution).
class IcuPeer {
 public:
  explicit IcuPeer(const char* codeset) {
    UErrorCode status = U_ZERO_ERROR;
    m_converter = ucnv_open(codeset, &status);
    if (U_FAILURE(status)) {
      m_converter = nullptr;
      return;
    }
    ucnv_setFromUCallBack(m_converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    ucnv_setToUCallBack(m_converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
      ucnv_close(m_converter);
      m_converter = nullptr;
    }
  }
  ~IcuPeer() {
    if (m_converter != nullptr) ucnv_close(m_converter);
  }
  IcuPeer(const IcuPeer&) = delete;
  IcuPeer& operator=(const IcuPeer&) = delete;
  bool Valid() const { return m_converter != nullptr; }

  bool Narrow(std::u16string_view text, std::string& output) {
    output.resize(static_cast<std::size_t>(
        UCNV_GET_MAX_BYTES_FOR_STRING(text.size(), ucnv_getMaxCharSize(m_converter))));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucnv_fromUChars(m_converter, output.data(), static_cast<int32_t>(output.size()),
                        text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    output.resize(static_cast<std::size_t>(length));
    return true;
  }
  bool Wide(std::string_view bytes, std::u16string& output) {
    output.resize(bytes.size() * 2 + 2);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucnv_toUChars(m_converter, output.data(), static_cast<int32_t>(output.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return false;
    output.resize(static_cast<std::size_t>(length));
    return true;
  }

 private:
  UConverter* m_converter = nullptr;
};

struct Case {
  const CodePage* codePage;
  std::size_t bytes;
};

// The thread locale and the texts of one case; SkipWithError when the locale is missing.
class CaseSetup {
 public:
  CaseSetup(benchmark::State& state, const Case& c)
      : m_locale(c.codePage->locale.c_str()),
        m_narrow(TextOfLength(c.codePage->sample, c.bytes, c.codePage->floor == Floor::kUtf8)) {
    if (!m_locale.Valid() || !InCodePage(c.codePage->codeset)) {
      state.SkipWithError("locale not available");
      m_ready = false;
      return;
    }
    m_wide = TandemUtils::ToWideChar(m_narrow);
  }
  bool Ready() const { return m_ready; }
  const std::string& Narrow() const { return m_narrow; }
  const std::u16string& Wide() const { return m_wide; }

 private:
  ThreadLocale m_locale;
  std::string m_narrow;
  std::u16string m_wide;
  bool m_ready = true;
};

// Runs `convert`, which answers the new text (empty when it failed), in the timed loop, after
// checking once that it gives `expected`.
template <class Text, class Convert>
void Measure(benchmark::State& state, const CaseSetup& setup, const Text& expected,
             Convert convert) {
  if (convert() != expected) {
    state.SkipWithError("conversion gave another text");
    return;
  }
  tandem_bench::Loop(
      state,
      [&] {
        Text text = convert();
        benchmark::DoNotOptimize(text.data());
      },
      false);
  tandem_bench::ReportHeapPerRun(state, [&] { benchmark::DoNotOptimize(convert()); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.Narrow().size()));
}

// A side that converts into `out` and answers whether it could, as one that answers the text.
template <class Text, class Step>
Text Answer(Step step) {
  Text out;
  if (!step(out)) out.clear();
  return out;
}

void ToMultiByteLibrary(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const std::u16string_view wide = setup.Wide();
  Measure(state, setup, setup.Narrow(), [&] { return TandemUtils::ToMultiByte(wide); });
}

void ToWideCharLibrary(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const std::string_view narrow = setup.Narrow();
  Measure(state, setup, setup.Wide(), [&] { return TandemUtils::ToWideChar(narrow); });
}

void ToMultiByteIconv(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  IconvPeer cd(codeset, Utf16Name());
  const std::u16string_view wide = setup.Wide();
  Measure(state, setup, setup.Narrow(), [&] {
    return InCodePage(codeset) && cd.Valid()
               ? cd.Convert<std::string>(reinterpret_cast<const char*>(wide.data()),
                                         wide.size() * sizeof(char16_t),
                                         wide.size() * c.codePage->maxBytesPerUnit + 16)
               : std::string();
  });
}

void ToWideCharIconv(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  IconvPeer cd(Utf16Name(), codeset);
  const std::string_view narrow = setup.Narrow();
  Measure(state, setup, setup.Wide(), [&] {
    return InCodePage(codeset) && cd.Valid()
               ? cd.Convert<std::u16string>(narrow.data(), narrow.size(), narrow.size())
               : std::u16string();
  });
}

void ToMultiByteFloor(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  const std::u16string_view wide = setup.Wide();
  if (c.codePage->floor == Floor::kSingleByte) {
    const tandem_bench::PlainSingleByteCodec codec(codeset);
    Measure(state, setup, setup.Narrow(), [&] {
      return Answer<std::string>(
          [&](std::string& out) { return InCodePage(codeset) && codec.FromUtf16(wide, out); });
    });
    return;
  }
  const auto codec = c.codePage->floor == Floor::kUtf8 ? tandem_bench::PlainUtf16ToUtf8
                                                       : tandem_bench::PlainUtf16ToLatin1;
  Measure(state, setup, setup.Narrow(), [&] {
    return Answer<std::string>(
        [&](std::string& out) { return InCodePage(codeset) && codec(wide, out); });
  });
}

void ToWideCharFloor(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  const std::string_view narrow = setup.Narrow();
  if (c.codePage->floor == Floor::kSingleByte) {
    const tandem_bench::PlainSingleByteCodec codec(codeset);
    Measure(state, setup, setup.Wide(), [&] {
      return Answer<std::u16string>(
          [&](std::u16string& out) { return InCodePage(codeset) && codec.ToUtf16(narrow, out); });
    });
  } else if (c.codePage->floor == Floor::kUtf8) {
    Measure(state, setup, setup.Wide(), [&] {
      return Answer<std::u16string>([&](std::u16string& out) {
        return InCodePage(codeset) && tandem_bench::PlainUtf8ToUtf16(narrow, out);
      });
    });
  } else {
    Measure(state, setup, setup.Wide(), [&] {
      return InCodePage(codeset) ? tandem_bench::PlainLatin1ToUtf16(narrow) : std::u16string();
    });
  }
}

void ToMultiByteIcu(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  IcuPeer converter(codeset);
  const std::u16string_view wide = setup.Wide();
  Measure(state, setup, setup.Narrow(), [&] {
    return Answer<std::string>([&](std::string& out) {
      return InCodePage(codeset) && converter.Valid() && converter.Narrow(wide, out);
    });
  });
}

void ToWideCharIcu(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  IcuPeer converter(codeset);
  const std::string_view narrow = setup.Narrow();
  Measure(state, setup, setup.Wide(), [&] {
    return Answer<std::u16string>([&](std::u16string& out) {
      return InCodePage(codeset) && converter.Valid() && converter.Wide(narrow, out);
    });
  });
}

std::string SizeLabel(std::size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + "KB";
  return std::to_string(bytes) + "B";
}

}  // namespace

int main(int argc, char** argv) {
  static const CodePage codePages[] = {
      {"utf8", "UTF-8", "C.UTF-8", kUtf8Sample, Floor::kUtf8, 3},
      {"iso-8859-1", "ISO-8859-1", tandem_bench::BenchLocaleName("en_US.ISO-8859-1"), kLatin1Sample,
       Floor::kLatin1, 1},
      {"iso-8859-15", "ISO-8859-15", tandem_bench::BenchLocaleName("en_US.ISO-8859-15"),
       kLatin9Sample, Floor::kSingleByte, 1},
  };
  using Function = void (*)(benchmark::State&, Case);
  struct Side {
    const char* name;
    Function toMultiByte;
    Function toWideChar;
  };
  static const Side sides[] = {
      {"library", ToMultiByteLibrary, ToWideCharLibrary},
      {"floor", ToMultiByteFloor, ToWideCharFloor},
      {"peer-iconv", ToMultiByteIconv, ToWideCharIconv},
      {"peer-icu", ToMultiByteIcu, ToWideCharIcu},
  };
  for (const CodePage& codePage : codePages) {
    for (std::size_t bytes : {std::size_t{16}, std::size_t{1024}, std::size_t{64} * 1024}) {
      const Case c{&codePage, bytes};
      const int countedRuns = bytes <= 16 ? 256 : bytes <= 1024 ? 64 : 16;
      const std::string suffix = std::string("/") + codePage.label + "/" + SizeLabel(bytes) + "/";
      for (const Side& side : sides) {
        tandem_bench::Register("text.to_multibyte" + suffix + side.name, countedRuns,
                               side.toMultiByte, c);
        tandem_bench::Register("text.to_widechar" + suffix + side.name, countedRuns,
                               side.toWideChar, c);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
