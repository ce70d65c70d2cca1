// The code-page probes on POSIX: the ASCII transparency and single-byte table checks, each made
// of iconv conversions through descriptors of its own, opened and closed here.
#include "TandemUtils/support/CodePageProbes.h"

#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "TandemUtils/support/TextCodec.h"
#include "TandemUtils/support/Utf8.h"

namespace TandemUtils {
namespace {

constinit std::atomic<std::size_t> g_probes{0};

// What iconv_open answers for a pair it does not know.
inline iconv_t NoDescriptor() { return reinterpret_cast<iconv_t>(-1); }

// Code pages that must never take the ASCII copy, whatever a probe of their ASCII bytes shows:
// their bytes below 0x80 can start a shift or stand for other characters in some contexts.
bool IsNeverAsciiTransparent(const char* codeset) {
  std::string name;
  for (const char* c = codeset; *c != '\0' && *c != '/'; ++c) {
    name += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  }
  for (std::string_view prefix : {"ISO-2022", "ISO2022", "CSISO2022", "UTF-7", "UTF7", "SHIFT_JIS",
                                  "SHIFT-JIS", "SJIS", "JOHAB", "VISCII", "TCVN", "EBCDIC"}) {
    if (name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// All of `input` through a fresh descriptor, flushed, into `output`; how many bytes came out, or
// nothing when iconv stopped short, approximated a character or had no room.
std::optional<std::size_t> ConvertOnce(iconv_t cd, const void* input, std::size_t inputBytes,
                                       void* output, std::size_t outputBytes) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = static_cast<char*>(const_cast<void*>(input));
  std::size_t inLeft = inputBytes;
  char* out = static_cast<char*>(output);
  std::size_t outLeft = outputBytes;
  if (iconv(cd, &in, &inLeft, &out, &outLeft) != 0 || inLeft != 0 ||
      iconv(cd, nullptr, nullptr, &out, &outLeft) != 0) {
    return std::nullopt;
  }
  return outputBytes - outLeft;
}

// Whether iconv converts a text in which every ordered pair of `symbols` stands side by side
// once as the table does, symbol by symbol: converters that join a character to the one before
// it (CP1255, CP1258) convert some pair otherwise. The text is a de Bruijn sequence of order two
// (the Lyndon words of length one and two in order, and the first symbol again), up to 65,537
// symbols; it is made and converted a piece at a time through buffers on the stack, and each
// piece must come out whole as its symbols' entries (a table holds nothing back), so that the
// check takes no memory of its own and compares as it goes.
template <class From, class To, class Map>
bool ConvertsPairsAlone(iconv_t cd, const std::vector<From>& symbols, Map map) {
  if (symbols.empty()) return true;
  constexpr std::size_t kPiece = 1024;
  std::array<From, kPiece> piece;
  std::array<To, kPiece + 8> output;  // room to see anything more come out
  std::size_t filled = 0;
  // Converts the piece so far; true when exactly its symbols' entries came out.
  auto convertPiece = [&] {
    char* in = reinterpret_cast<char*>(piece.data());
    std::size_t inLeft = filled * sizeof(From);
    char* out = reinterpret_cast<char*>(output.data());
    std::size_t outLeft = sizeof output;
    if (iconv(cd, &in, &inLeft, &out, &outLeft) != 0 || inLeft != 0 ||
        sizeof output - outLeft != filled * sizeof(To)) {
      return false;
    }
    for (std::size_t k = 0; k < filled; ++k) {
      if (output[k] != map(piece[k])) return false;
    }
    filled = 0;
    return true;
  };
  auto put = [&](From symbol) {
    piece[filled++] = symbol;
    return filled < kPiece || convertPiece();
  };
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!put(symbols[i])) return false;
    for (std::size_t j = i + 1; j < symbols.size(); ++j) {
      if (!put(symbols[i]) || !put(symbols[j])) return false;
    }
  }
  if (!put(symbols[0]) || (filled > 0 && !convertPiece())) return false;
  // The closing flush must add nothing.
  char* out = reinterpret_cast<char*>(output.data());
  std::size_t outLeft = sizeof output;
  return iconv(cd, nullptr, nullptr, &out, &outLeft) == 0 && outLeft == sizeof output;
}

}  // namespace

bool ProbeAsciiTransparent(const char* codeset) {
  g_probes.fetch_add(1, std::memory_order_relaxed);
  if (IsNeverAsciiTransparent(codeset)) return false;
  std::array<char, 128> bytes;
  std::array<char16_t, 128> units;
  for (std::size_t i = 0; i < 128; ++i) {
    bytes[i] = static_cast<char>(i);
    units[i] = static_cast<char16_t>(i);
  }
  // Converts all of `input` and flushes; true when exactly `expected` came out.
  auto convertsTo = [](iconv_t cd, const auto& input, const auto& expected) {
    if (cd == NoDescriptor()) return false;
    std::array<char, 512> output;
    const auto written = ConvertOnce(cd, input.data(), sizeof input, output.data(), output.size());
    iconv_close(cd);
    return written && *written == sizeof expected &&
           std::memcmp(output.data(), expected.data(), sizeof expected) == 0;
  };
  return convertsTo(iconv_open(kNativeUtf16, codeset), bytes, units) &&
         convertsTo(iconv_open(codeset, kNativeUtf16), units, bytes);
}

std::unique_ptr<SingleByteTable> ProbeSingleByteTable(ConversionDirection direction,
                                                      const char* codeset) {
  g_probes.fetch_add(1, std::memory_order_relaxed);
  struct Closer {
    void operator()(iconv_t cd) const { iconv_close(cd); }
  };
  using Cd = std::unique_ptr<std::remove_pointer_t<iconv_t>, Closer>;
  auto open = [](const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    return Cd(cd == NoDescriptor() ? nullptr : cd);
  };
  const Cd toUtf16 = open(kNativeUtf16, codeset);
  if (!toUtf16) return nullptr;
  std::unique_ptr<SingleByteTable> table(new (std::nothrow) SingleByteTable);
  if (!table) return nullptr;
  std::vector<unsigned char> bytes;  // those with an entry
  bool beyondAscii = false;
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    std::array<char16_t, 4> units;
    iconv(toUtf16.get(), nullptr, nullptr, nullptr, nullptr);
    char* in = reinterpret_cast<char*>(const_cast<unsigned char*>(&byte));
    std::size_t inLeft = 1;
    char* out = reinterpret_cast<char*>(units.data());
    std::size_t outLeft = sizeof units;
    const std::size_t rc = iconv(toUtf16.get(), &in, &inLeft, &out, &outLeft);
    if (rc == static_cast<std::size_t>(-1) && errno == EILSEQ) continue;  // refused
    if (rc == static_cast<std::size_t>(-1) ||
        iconv(toUtf16.get(), nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1) ||
        sizeof units - outLeft != sizeof(char16_t)) {
      return nullptr;  // a byte that starts a longer character, or gives two units or none
    }
    const char16_t unit = units[0];
    if (rc != 0 || IsHighSurrogate(unit) || IsLowSurrogate(unit) ||
        unit == SingleByteTable::kNoEntry) {
      continue;  // approximated, or a unit the table cannot hold: left to iconv
    }
    table->unitOf[byte] = unit;
    bytes.push_back(byte);
    beyondAscii = beyondAscii || byte >= 0x80;
  }
  if (!beyondAscii) return nullptr;  // the ASCII copy does all a table could
  if (direction == ConversionDirection::kToUtf16) {
    const auto& unitOf = table->unitOf;
    return ConvertsPairsAlone<unsigned char, char16_t>(
               toUtf16.get(), bytes, [&unitOf](unsigned char b) { return unitOf[b]; })
               ? std::move(table)
               : nullptr;
  }
  const Cd fromUtf16 = open(codeset, kNativeUtf16);
  if (!fromUtf16 || !table->MakeByteOf()) return nullptr;
  std::vector<char16_t> units;  // those with an entry
  for (unsigned char b : bytes) {
    const char16_t unit = table->unitOf[b];
    if (table->byteOf[unit] != SingleByteTable::kNoEntry) continue;  // two bytes of one unit
    std::array<unsigned char, 8> out;
    const auto written = ConvertOnce(fromUtf16.get(), &unit, sizeof unit, out.data(), out.size());
    if (!written) continue;  // refused or approximated: left to iconv
    if (*written != 1) return nullptr;
    table->byteOf[unit] = out[0];
    units.push_back(unit);
  }
  return ConvertsPairsAlone<char16_t, unsigned char>(
             fromUtf16.get(), units,
             [&table](char16_t u) { return static_cast<unsigned char>(table->byteOf[u]); })
             ? std::move(table)
             : nullptr;
}

std::size_t CodePageProbeCount() { return g_probes.load(std::memory_order_relaxed); }

}  // namespace TandemUtils
