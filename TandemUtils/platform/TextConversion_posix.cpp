// Text conversion on POSIX: iconv between UTF-16 and the code page of the calling thread's
// locale. No transliteration and no skipping: anything iconv cannot convert is an error.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "TandemUtils/platform/TandemError.h"
#include "TandemUtils/platform/TextConversion.h"

namespace TandemUtils {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kUtf16[] = "UTF-16LE";
#else
constexpr char kUtf16[] = "UTF-16BE";
#endif

enum class Direction { kFromUtf16, kToUtf16 };

// Code pages without shift states (and UTF-16 with a fixed byte order has none either): a
// conversion between them always ends in the initial state, so the closing flush call, which
// costs as much as converting a short string, would change nothing. Every other code page is
// flushed.
bool IsStateless(const char* codeset) {
  std::string name;
  for (const char* c = codeset; *c != '\0' && *c != '/'; ++c) {
    name += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  }
  auto numbered = [&name](std::string_view prefix, std::size_t minDigits, std::size_t maxDigits) {
    if (name.size() < prefix.size() + minDigits || name.size() > prefix.size() + maxDigits ||
        name.compare(0, prefix.size(), prefix) != 0) {
      return false;
    }
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  return name == "UTF-8" || name == "UTF8" || name == "ANSI_X3.4-1968" || name == "ASCII" ||
         name == "US-ASCII" || numbered("ISO-8859-", 1, 2) || numbered("ISO8859-", 1, 2) ||
         numbered("CP125", 1, 1) || numbered("WINDOWS-125", 1, 1);
}

// One open conversion descriptor of this thread.
struct Descriptor {
  Direction direction;
  std::string codeset;  // the 8-bit side
  iconv_t cd;
  bool stateless;   // see IsStateless
  bool needsReset;  // a conversion stopped part-way and may have left a shift state behind
};

// Conversion descriptors of this thread, one per direction and code page, opened on first use. A
// conversion that completes ends in the initial state, so a descriptor is reset only after
// one that did not.
class DescriptorCache {
 public:
  DescriptorCache() = default;
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;
  ~DescriptorCache() {
    for (auto& descriptor : m_descriptors) iconv_close(descriptor->cd);
  }
  // Null when iconv does not know the code page.
  Descriptor* Get(Direction direction, const char* codeset) {
    for (std::size_t i = 0; i < m_descriptors.size(); ++i) {
      Descriptor& descriptor = *m_descriptors[i];
      if (descriptor.direction != direction ||
          std::strcmp(descriptor.codeset.c_str(), codeset) != 0) {
        continue;
      }
      if (descriptor.needsReset) {
        iconv(descriptor.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        descriptor.needsReset = false;
      }
      // The descriptor used last is looked at first next time.
      if (i != 0) std::swap(m_descriptors[0], m_descriptors[i]);
      return &descriptor;
    }
    iconv_t cd = direction == Direction::kFromUtf16 ? iconv_open(codeset, kUtf16)
                                                    : iconv_open(kUtf16, codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    m_descriptors.insert(m_descriptors.begin(),
                         std::make_unique<Descriptor>(
                             Descriptor{direction, codeset, cd, IsStateless(codeset), false}));
    return m_descriptors.front().get();
  }

 private:
  std::vector<std::unique_ptr<Descriptor>> m_descriptors;  // a thread uses only a few pairs
};

DescriptorCache& Descriptors() {
  thread_local DescriptorCache cache;
  return cache;
}

// Converts all of `input` into `output` (a std::string or std::u16string, written as bytes);
// false when iconv stops short for any reason or leaves a partial code unit.
template <class Text>
bool Convert(Descriptor& descriptor, const char* input, std::size_t inputBytes, Text& output) {
  constexpr std::size_t kUnit = sizeof(typename Text::value_type);
  descriptor.needsReset = true;  // until the conversion has completed
  // Room for twice the input's bytes to start with; grown when iconv asks for more.
  output.resize((inputBytes * 2 + 16) / kUnit);
  auto bytes = [&output] { return reinterpret_cast<char*>(output.data()); };
  char* in = const_cast<char*>(input);
  std::size_t inLeft = inputBytes;
  std::size_t used = 0;
  while (true) {
    char* out = bytes() + used;
    std::size_t outLeft = output.size() * kUnit - used;
    std::size_t rc = iconv(descriptor.cd, inLeft > 0 ? &in : nullptr, &inLeft, &out, &outLeft);
    used = output.size() * kUnit - outLeft;
    if (rc != static_cast<std::size_t>(-1)) {
      // A non-reversible conversion count above 0 means something was approximated.
      if (rc != 0) return false;
      if (inLeft == 0) break;
      continue;
    }
    if (errno != E2BIG) return false;
    output.resize(output.size() * 2);
  }
  if (!descriptor.stateless) {
    // Flush any shift state, which also leaves the descriptor in its initial state.
    char* out = bytes() + used;
    std::size_t outLeft = output.size() * kUnit - used;
    if (iconv(descriptor.cd, nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) {
      return false;
    }
    used = output.size() * kUnit - outLeft;
  }
  descriptor.needsReset = false;
  if (used % kUnit != 0) return false;
  output.resize(used / kUnit);
  return true;
}

// The calling thread's code page as the C library names it; valid while the locale lives.
const char* ThreadCodesetName() {
  locale_t current = uselocale(static_cast<locale_t>(nullptr));
  // nl_langinfo_l must not be handed LC_GLOBAL_LOCALE: glibc dereferences it.
  const char* codeset =
      current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
  return codeset != nullptr && *codeset != '\0' ? codeset : "ANSI_X3.4-1968";
}

}  // namespace

void CheckConversionLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX)) throw ConversionError(kSizeExceedsIntMax);
}

std::string CurrentThreadCodeset() { return ThreadCodesetName(); }

std::string ToMultiByte(std::u16string_view text, const char* codeset) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  Descriptor* descriptor = Descriptors().Get(Direction::kFromUtf16, codeset);
  std::string output;
  if (descriptor == nullptr || !Convert(*descriptor, reinterpret_cast<const char*>(text.data()),
                                        text.size() * sizeof(char16_t), output)) {
    throw ConversionError(kWideToMultiByteFailed);
  }
  return output;
}

std::u16string ToWideChar(std::string_view text, const char* codeset) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  Descriptor* descriptor = Descriptors().Get(Direction::kToUtf16, codeset);
  std::u16string output;
  if (descriptor == nullptr || !Convert(*descriptor, text.data(), text.size(), output)) {
    throw ConversionError(kMultiByteToWideFailed);
  }
  return output;
}

std::string ToMultiByte(std::u16string_view text) {
  if (text.empty()) return {};
  return ToMultiByte(text, ThreadCodesetName());
}

std::u16string ToWideChar(std::string_view text) {
  if (text.empty()) return {};
  return ToWideChar(text, ThreadCodesetName());
}

}  // namespace TandemUtils
