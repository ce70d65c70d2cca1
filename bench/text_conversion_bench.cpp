// Text conversion in the calling thread's locale, both ways, for a UTF-8 and a single-byte code
// page and strings of 16 bytes, 1 KB and 64 KB. The floor is iconv converting the same bytes
// into a ready buffer with a descriptor opened beforehand.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <langinfo.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "TandemUtils/support/TextConversion.h"
#include "support/BenchSupport.h"

namespace {

using tandem_bench::ThreadLocale;

struct CodePage {
  const char* label;   // in the benchmark name
  std::string locale;  // the thread locale the library converts in
  std::string sample;  // text of the code page, repeated to the wanted length
};

// UTF-8 text with one-, two- and three-byte characters.
const char kUtf8Sample[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6ln, \xC3\x85sa! "
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E 12; ";
// ISO-8859-1 text with accented letters.
const char kLatin1Sample[] =
    "Caf\xE9 M\xFCller, Stra\xDF"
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

// One iconv descriptor, opened before the timed loop.
class Descriptor {
 public:
  Descriptor(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Descriptor() {
    if (Valid()) iconv_close(m_cd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  // Converts all of `input` into `output`; the number of bytes written, or -1.
  long Convert(const char* input, std::size_t inputBytes, char* output, std::size_t outputBytes) {
    char* in = const_cast<char*>(input);
    char* out = output;
    if (iconv(m_cd, &in, &inputBytes, &out, &outputBytes) != 0) return -1;
    return out - output;
  }

 private:
  iconv_t m_cd;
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
        m_narrow(
            TextOfLength(c.codePage->sample, c.bytes, c.codePage->label == std::string("utf8"))) {
    if (!m_locale.Valid()) {
      state.SkipWithError("locale not available");
      return;
    }
    m_codeset = nl_langinfo(CODESET);
    m_wide = TandemUtils::ToWideChar(m_narrow);
  }
  bool Ready() const { return m_locale.Valid(); }
  const std::string& Narrow() const { return m_narrow; }
  const std::u16string& Wide() const { return m_wide; }
  const char* Codeset() const { return m_codeset.c_str(); }

 private:
  ThreadLocale m_locale;
  std::string m_narrow;
  std::u16string m_wide;
  std::string m_codeset;
};

void ToMultiByteLibrary(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const std::u16string_view wide = setup.Wide();
  if (TandemUtils::ToMultiByte(wide) != setup.Narrow()) {
    state.SkipWithError("conversion gave other bytes");
    return;
  }
  tandem_bench::Loop(
      state,
      [&] {
        std::string narrow = TandemUtils::ToMultiByte(wide);
        benchmark::DoNotOptimize(narrow.data());
      },
      false);
  tandem_bench::ReportHeapPerRun(state,
                                 [&] { benchmark::DoNotOptimize(TandemUtils::ToMultiByte(wide)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.Narrow().size()));
}

void ToMultiByteFloor(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  Descriptor cd(setup.Codeset(), Utf16Name());
  const auto* input = reinterpret_cast<const char*>(setup.Wide().data());
  const std::size_t inputBytes = setup.Wide().size() * sizeof(char16_t);
  std::vector<char> output(inputBytes * 2 + 16);
  if (!cd.Valid() || cd.Convert(input, inputBytes, output.data(), output.size()) !=
                         static_cast<long>(setup.Narrow().size())) {
    state.SkipWithError("iconv cannot convert the text");
    return;
  }
  tandem_bench::Loop(
      state,
      [&] {
        benchmark::DoNotOptimize(cd.Convert(input, inputBytes, output.data(), output.size()));
        benchmark::ClobberMemory();
      },
      false);
  tandem_bench::ReportHeapPerRun(state, [&] {
    benchmark::DoNotOptimize(cd.Convert(input, inputBytes, output.data(), output.size()));
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup.Narrow().size()));
}

void ToWideCharLibrary(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  const std::string_view narrow = setup.Narrow();
  tandem_bench::Loop(
      state,
      [&] {
        std::u16string wide = TandemUtils::ToWideChar(narrow);
        benchmark::DoNotOptimize(wide.data());
      },
      false);
  tandem_bench::ReportHeapPerRun(
      state, [&] { benchmark::DoNotOptimize(TandemUtils::ToWideChar(narrow)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * narrow.size()));
}

void ToWideCharFloor(benchmark::State& state, Case c) {
  CaseSetup setup(state, c);
  if (!setup.Ready()) return;
  Descriptor cd(Utf16Name(), setup.Codeset());
  const std::string& narrow = setup.Narrow();
  std::vector<char> output(narrow.size() * 4 + 16);
  if (!cd.Valid() || cd.Convert(narrow.data(), narrow.size(), output.data(), output.size()) !=
                         static_cast<long>(setup.Wide().size() * sizeof(char16_t))) {
    state.SkipWithError("iconv cannot convert the text");
    return;
  }
  tandem_bench::Loop(
      state,
      [&] {
        benchmark::DoNotOptimize(
            cd.Convert(narrow.data(), narrow.size(), output.data(), output.size()));
        benchmark::ClobberMemory();
      },
      false);
  tandem_bench::ReportHeapPerRun(state, [&] {
    benchmark::DoNotOptimize(
        cd.Convert(narrow.data(), narrow.size(), output.data(), output.size()));
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * narrow.size()));
}

std::string SizeLabel(std::size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + "KB";
  return std::to_string(bytes) + "B";
}

}  // namespace

int main(int argc, char** argv) {
  static const CodePage codePages[] = {
      {"utf8", "C.UTF-8", kUtf8Sample},
      {"single-byte", tandem_bench::SingleByteLocaleName(), kLatin1Sample},
  };
  for (const CodePage& codePage : codePages) {
    for (std::size_t bytes : {std::size_t{16}, std::size_t{1024}, std::size_t{64} * 1024}) {
      const Case c{&codePage, bytes};
      const int countedRuns = bytes <= 16 ? 256 : bytes <= 1024 ? 64 : 16;
      const std::string suffix = std::string("/") + codePage.label + "/" + SizeLabel(bytes);
      tandem_bench::Register("text.to_multibyte" + suffix + "/library", countedRuns,
                             ToMultiByteLibrary, c);
      tandem_bench::Register("text.to_multibyte" + suffix + "/floor", countedRuns, ToMultiByteFloor,
                             c);
      tandem_bench::Register("text.to_widechar" + suffix + "/library", countedRuns,
                             ToWideCharLibrary, c);
      tandem_bench::Register("text.to_widechar" + suffix + "/floor", countedRuns, ToWideCharFloor,
                             c);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
