// Text conversion both ways, in UTF-8 and in a single-byte code page: arbitrary bytes and
// arbitrary UTF-16 either convert and round-trip, or fail with ConversionError. Nothing else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TandemUtils/platform/TandemError.h"
#include "TandemUtils/platform/TextConversion.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void BytesBothWays(const std::string& bytes, const char* codeset) {
  try {
    std::u16string wide = TandemUtils::ToWideChar(bytes, codeset);
    Check(TandemUtils::ToMultiByte(wide, codeset) == bytes);
  } catch (const TandemUtils::ConversionError&) {
  }
}

void WideBothWays(const std::u16string& wide, const char* codeset) {
  try {
    std::string bytes = TandemUtils::ToMultiByte(wide, codeset);
    Check(TandemUtils::ToWideChar(bytes, codeset) == wide);
  } catch (const TandemUtils::ConversionError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide(size / 2, u'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(char16_t));
  for (const char* codeset : {"UTF-8", "ISO-8859-1"}) {
    BytesBothWays(bytes, codeset);
    WideBothWays(wide, codeset);
  }
  return 0;
}
