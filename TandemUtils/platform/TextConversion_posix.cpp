// Text conversion on POSIX: iconv between UTF-16 and the code page of the calling thread's
// locale. No transliteration and no skipping: anything iconv cannot convert is an error.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "TandemUtils/platform/TandemError.h"
#include "TandemUtils/platform/TextConversion.h"

namespace TandemUtils {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kUtf16[] = "UTF-16LE";
#else
constexpr char kUtf16[] = "UTF-16BE";
#endif

// Conversion descriptors of this thread, one per (to, from) pair, opened on first use.
class DescriptorCache {
 public:
  ~DescriptorCache() {
    for (auto& [key, cd] : m_descriptors) iconv_close(cd);
  }
  // Null when iconv does not know the pair.
  iconv_t Get(const std::string& to, const std::string& from) {
    auto key = std::make_pair(to, from);
    auto found = m_descriptors.find(key);
    if (found != m_descriptors.end()) {
      iconv(found->second, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return found->second;
    }
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    m_descriptors.emplace(std::move(key), cd);
    return cd;
  }

 private:
  std::map<std::pair<std::string, std::string>, iconv_t> m_descriptors;
};

DescriptorCache& Descriptors() {
  thread_local DescriptorCache cache;
  return cache;
}

// Converts all of `input`; false when iconv stops short for any reason.
bool Convert(iconv_t cd, const char* input, std::size_t inputBytes, std::string& output) {
  output.resize(inputBytes * 2 + 16);
  char* in = const_cast<char*>(input);
  std::size_t inLeft = inputBytes;
  std::size_t used = 0;
  while (true) {
    char* out = output.data() + used;
    std::size_t outLeft = output.size() - used;
    std::size_t rc = iconv(cd, inLeft > 0 ? &in : nullptr, &inLeft, &out, &outLeft);
    used = output.size() - outLeft;
    if (rc != static_cast<std::size_t>(-1)) {
      // A non-reversible conversion count above 0 means something was approximated.
      if (rc != 0) return false;
      if (inLeft == 0) break;
      continue;
    }
    if (errno != E2BIG) return false;
    output.resize(output.size() * 2);
  }
  // Flush any shift state.
  char* out = output.data() + used;
  std::size_t outLeft = output.size() - used;
  if (iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) return false;
  output.resize(output.size() - outLeft);
  return true;
}

}  // namespace

void CheckConversionLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX)) throw ConversionError(kSizeExceedsIntMax);
}

std::string CurrentThreadCodeset() {
  locale_t current = uselocale(static_cast<locale_t>(nullptr));
  // nl_langinfo_l must not be handed LC_GLOBAL_LOCALE: glibc dereferences it.
  const char* codeset = current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET)
                                                     : nl_langinfo_l(CODESET, current);
  return codeset != nullptr && *codeset != '\0' ? codeset : "ANSI_X3.4-1968";
}

std::string ToMultiByte(std::u16string_view text, const char* codeset) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  iconv_t cd = Descriptors().Get(codeset, kUtf16);
  std::string output;
  if (cd == nullptr || !Convert(cd, reinterpret_cast<const char*>(text.data()),
                                text.size() * sizeof(char16_t), output)) {
    throw ConversionError(kWideToMultiByteFailed);
  }
  return output;
}

std::u16string ToWideChar(std::string_view text, const char* codeset) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  iconv_t cd = Descriptors().Get(kUtf16, codeset);
  std::string output;
  if (cd == nullptr || !Convert(cd, text.data(), text.size(), output) ||
      output.size() % sizeof(char16_t) != 0) {
    throw ConversionError(kMultiByteToWideFailed);
  }
  std::u16string result(output.size() / sizeof(char16_t), u'\0');
  std::memcpy(result.data(), output.data(), output.size());
  return result;
}

std::string ToMultiByte(std::u16string_view text) {
  if (text.empty()) return {};
  return ToMultiByte(text, CurrentThreadCodeset().c_str());
}

std::u16string ToWideChar(std::string_view text) {
  if (text.empty()) return {};
  return ToWideChar(text, CurrentThreadCodeset().c_str());
}

}  // namespace TandemUtils
