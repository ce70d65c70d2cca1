// Text conversion on POSIX: iconv between UTF-16 and the code page of the calling thread's
// locale. No transliteration and no skipping: anything iconv cannot convert is an error.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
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

// Open conversion descriptors, kept for reuse per (to, from) pair. A descriptor is used by one
// conversion at a time: it is taken out of the pool for the conversion and put back after.
// Process-wide rather than thread_local: a thread_local with a destructor would keep the
// library mapped after the host unloads it, until every thread that converted text ended.
class DescriptorPool {
 public:
  using Key = std::pair<std::string, std::string>;

  ~DescriptorPool() {
    for (auto& [key, descriptors] : m_idle) {
      for (iconv_t cd : descriptors) iconv_close(cd);
    }
  }
  // Null when iconv does not know the pair.
  iconv_t Take(const Key& key) {
    {
      std::lock_guard lock(m_mutex);
      auto found = m_idle.find(key);
      if (found != m_idle.end() && !found->second.empty()) {
        iconv_t cd = found->second.back();
        found->second.pop_back();
        return cd;
      }
    }
    iconv_t cd = iconv_open(key.first.c_str(), key.second.c_str());
    return cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd;
  }
  void Give(const Key& key, iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    std::lock_guard lock(m_mutex);
    m_idle[key].push_back(cd);
  }

 private:
  std::mutex m_mutex;
  std::map<Key, std::vector<iconv_t>> m_idle;
};

DescriptorPool& Pool() {
  static DescriptorPool pool;
  return pool;
}

// One descriptor for the length of one conversion.
class Descriptor {
 public:
  Descriptor(const char* to, const char* from) : m_key(to, from), m_cd(Pool().Take(m_key)) {}
  ~Descriptor() {
    if (m_cd != nullptr) Pool().Give(m_key, m_cd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  iconv_t get() const { return m_cd; }

 private:
  DescriptorPool::Key m_key;
  iconv_t m_cd;
};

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
  Descriptor cd(codeset, kUtf16);
  std::string output;
  if (cd.get() == nullptr || !Convert(cd.get(), reinterpret_cast<const char*>(text.data()),
                                text.size() * sizeof(char16_t), output)) {
    throw ConversionError(kWideToMultiByteFailed);
  }
  return output;
}

std::u16string ToWideChar(std::string_view text, const char* codeset) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  Descriptor cd(kUtf16, codeset);
  std::string output;
  if (cd.get() == nullptr || !Convert(cd.get(), text.data(), text.size(), output) ||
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
