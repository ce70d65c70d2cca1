// Text conversion in the calling thread's locale, both ways, for UTF-8, ISO-8859-1, the
// single-byte code pages ISO-8859-15, CP1252 and KOI8-R, and the multi-byte EUC-JP, and strings
// of 16 bytes, 1 KB and 64 KB. Every side returns a new string and reads the thread's code page
// at every call, as the library must:
//  - floor: the plain codecs of bench/support/PlainCodecs.h, written without the library's: UTF-8
//    and ISO-8859-1, and in the single-byte code pages a table of the code page's characters read
//    from iconv before the loop; in EUC-JP, which has no codec of its own, iconv as the peer below;
//  - peers, what a caller would use instead: "iconv" (a descriptor opened beforehand, as the
//    library keeps its descriptors open) and "icu" (an ICU converter opened beforehand, stopping
//    at the first character it cannot convert);
//  - in UTF-8 and ISO-8859-1 the reference "same-steps", the earlier floor, which follows the
//    library's codecs step for step: what the codec alone costs.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <string_view>

#include "TandemUtils/support/TextConversion.h"
#include "support/BenchSupport.h"
#include "support/IconvPeer.h"

namespace {

using tandem_bench::ThreadLocale;

enum class Floor { kUtf8, kLatin1, kSingleByte, kIconv };

// Where a text of a code page may be cut: anywhere, before a UTF-8 character, or between the
// two bytes of an EUC-JP character (every byte above 0x7F belongs to one of two).
enum class Cut { kAnywhere, kUtf8, kPairs };

struct CodePage {
  const char* label;    // in the benchmark name
  const char* codeset;  // what the thread's locale names it
  std::string locale;   // the thread locale the library converts in
  std::string sample;   // text of the code page, repeated to the wanted length
  Floor floor;
  Cut cut;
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
// CP1252 with the euro sign, quotation marks and a letter of 0x80 to 0x9F.
const char kCp1252Sample[] = "Caf\xE9 \x80 12; \x93quoted\x94 M\xFCller \x9Ar ";
// Russian in KOI8-R, EUC-JP text of two-byte characters.
const char kKoi8rSample[] = "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2! \xED\xCF\xD3\xCB\xD7\xC1 12; ";
const char kEucJpSample[] =
    "\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xA5\xC6\xA5\xAD\xA5\xB9\xA5\xC8, \xC5\xEC\xB5\xFE 12; ";

// `sample` repeated to `bytes` bytes, cut back to the last whole character.
std::string TextOfLength(const std::string& sample, std::size_t bytes, Cut cut) {
  std::string text;
  while (text.size() < bytes) text += sample;
  text.resize(bytes);
  if (cut == Cut::kPairs) {
    std::size_t high = 0;
    while (high < text.size() && static_cast<unsigned char>(text[text.size() - 1 - high]) >= 0x80) {
      ++high;
    }
    if (high % 2 != 0) text.pop_back();
  }
  if (cut == Cut::kUtf8) {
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
        m_narrow(TextOfLength(c.codePage->sample, c.bytes, c.codePage->cut)) {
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
  tandem_bench::IconvPeer cd(codeset, Utf16Name());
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
  tandem_bench::IconvPeer cd(Utf16Name(), codeset);
  const std::string_view narrow = setup.Narrow();
  Measure(state, setup, setup.Wide(), [&] {
    return InCodePage(codeset) && cd.Valid()
               ? cd.Convert<std::u16string>(narrow.data(), narrow.size(), narrow.size())
               : std::u16string();
  });
}

void ToMultiByteFloor(benchmark::State& state, Case c) {
  if (c.codePage->floor == Floor::kIconv) {
    ToMultiByteIconv(state, c);
    return;
  }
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
  const auto codec = c.codePage->floor == Floor::kUtf8 ? tandem_bench::FastUtf16ToUtf8
                                                       : tandem_bench::FastUtf16ToLatin1;
  Measure(state, setup, setup.Narrow(), [&] {
    return Answer<std::string>(
        [&](std::string& out) { return InCodePage(codeset) && codec(wide, out); });
  });
}

void ToWideCharFloor(benchmark::State& state, Case c) {
  if (c.codePage->floor == Floor::kIconv) {
    ToWideCharIconv(state, c);
    return;
  }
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
        return InCodePage(codeset) && tandem_bench::FastUtf8ToUtf16(narrow, out);
      });
    });
  } else {
    Measure(state, setup, setup.Wide(), [&] {
      return InCodePage(codeset) ? tandem_bench::FastLatin1ToUtf16(narrow) : std::u16string();
    });
  }
}

// The earlier floors of UTF-8 and ISO-8859-1, which take the library's codecs' steps.
void ToMultiByteSameSteps(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  const std::u16string_view wide = setup.Wide();
  const auto codec = c.codePage->floor == Floor::kUtf8 ? tandem_bench::SameStepsUtf16ToUtf8
                                                       : tandem_bench::SameStepsUtf16ToLatin1;
  Measure(state, setup, setup.Narrow(), [&] {
    return Answer<std::string>(
        [&](std::string& out) { return InCodePage(codeset) && codec(wide, out); });
  });
}

void ToWideCharSameSteps(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const char* codeset = c.codePage->codeset;
  const std::string_view narrow = setup.Narrow();
  if (c.codePage->floor == Floor::kUtf8) {
    Measure(state, setup, setup.Wide(), [&] {
      return Answer<std::u16string>([&](std::u16string& out) {
        return InCodePage(codeset) && tandem_bench::SameStepsUtf8ToUtf16(narrow, out);
      });
    });
  } else {
    Measure(state, setup, setup.Wide(), [&] {
      return InCodePage(codeset) ? tandem_bench::SameStepsLatin1ToUtf16(narrow) : std::u16string();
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
      {"utf8", "UTF-8", "C.UTF-8", kUtf8Sample, Floor::kUtf8, Cut::kUtf8, 3},
      {"iso-8859-1", "ISO-8859-1", tandem_bench::BenchLocaleName("en_US.ISO-8859-1"), kLatin1Sample,
       Floor::kLatin1, Cut::kAnywhere, 1},
      {"iso-8859-15", "ISO-8859-15", tandem_bench::BenchLocaleName("en_US.ISO-8859-15"),
       kLatin9Sample, Floor::kSingleByte, Cut::kAnywhere, 1},
      {"cp1252", "CP1252", tandem_bench::BenchLocaleName("en_US.CP1252"), kCp1252Sample,
       Floor::kSingleByte, Cut::kAnywhere, 1},
      {"koi8-r", "KOI8-R", tandem_bench::BenchLocaleName("ru_RU.KOI8-R"), kKoi8rSample,
       Floor::kSingleByte, Cut::kAnywhere, 1},
      {"euc-jp", "EUC-JP", tandem_bench::BenchLocaleName("ja_JP.EUC-JP"), kEucJpSample,
       Floor::kIconv, Cut::kPairs, 3},
  };
  using Function = void (*)(benchmark::State&, Case);
  struct Side {
    const char* name;
    Function toMultiByte;
    Function toWideChar;
    bool codecsOnly;  // only where the library has a codec of its own (UTF-8, ISO-8859-1)
  };
  static const Side sides[] = {
      {"library", ToMultiByteLibrary, ToWideCharLibrary, false},
      {"floor", ToMultiByteFloor, ToWideCharFloor, false},
      {"peer-iconv", ToMultiByteIconv, ToWideCharIconv, false},
      {"peer-icu", ToMultiByteIcu, ToWideCharIcu, false},
      {"reference-same-steps", ToMultiByteSameSteps, ToWideCharSameSteps, true},
  };
  for (const CodePage& codePage : codePages) {
    for (std::size_t bytes : {std::size_t{16}, std::size_t{1024}, std::size_t{64} * 1024}) {
      const Case c{&codePage, bytes};
      const int countedRuns = bytes <= 16 ? 256 : bytes <= 1024 ? 64 : 16;
      const std::string suffix = std::string("/") + codePage.label + "/" + SizeLabel(bytes) + "/";
      for (const Side& side : sides) {
        if (side.codecsOnly && codePage.floor != Floor::kUtf8 && codePage.floor != Floor::kLatin1) {
          continue;
        }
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
