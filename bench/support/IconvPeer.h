// iconv as a caller would use it beside the library: a descriptor opened beforehand, each text
// ended with iconv's closing flush, into a new string.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace tandem_bench {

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

}  // namespace tandem_bench
