// Conversion between the library's Unicode text (UTF-16) and the host's 8-bit text in the code
// page of the calling thread's locale. Nothing is ever replaced: text the code page cannot
// represent, or bytes that are not valid in it, raise ConversionError.
//
// How (POSIX). UTF-8 and ISO-8859-1, by the names the C library gives them, are converted by the
// library's own codecs (TextCodec.h), without iconv, a descriptor or a lock. All-ASCII text in a
// code page whose ASCII bytes iconv maps to themselves both ways, without shift states, is
// copied. In such a code page whose converter proves to be a plain single-byte table (each byte
// alone gives one character or is refused, each of those characters alone gives its byte or is
// refused, and a text of every pair of them converts as the characters alone do), text is
// converted through that table; text the table holds no entry for goes to iconv. Both are found
// out once per direction and code page, when its pool entry below is made (CodePageProbes.h: the
// table check converts up to 65,537 characters with iconv; the first conversion in a
// single-byte code page took 0.4 to 1.1 ms a direction here, the process's first use of iconv
// included), and the table lives as long as the pool: 1 KB toward UTF-16, 128 KB
// more from it. All other text goes through iconv.
//
// Bounds (POSIX). The pool keeps, for the life of the process, at most kDescriptorPoolEntries
// (32) entries, one per direction and code page, in the order the process first converted them:
// each holds its code page's name, its two answers, its table (at most 1 KB plus 128 KB, so
// about 4.1 MB for a pool of tables), up to 16 idle descriptors (each in a place of its own, on a
// cache line of its own; a conversion takes first from the place of the core it runs on, which it
// holds until it gives its descriptor back there, then from the others), and as many spare
// descriptors as conversions of that direction and code page once ran at the same time beyond
// those. The probes run only for
// an entry that is being made, once: never for a direction and code page that gets none, so no
// conversion costs more for what the process converted before. Once the pool is full, a
// conversion in a direction and code page without an entry takes no copy or table; it opens and
// closes a descriptor of its own, and costs that and nothing more (ISO-8859-15 after 35 other
// code pages: 1.5 us and about 11,000 instructions for a text of 15 characters here).
//
// Locking (POSIX). The pool has two mutexes. A conversion takes one only
//  - the first time its direction and code page is converted in the process while the pool has
//    room: the entry mutex, held while that entry's probes run and it is added (another
//    conversion making an entry at that moment waits for it);
//  - when no idle place of the entry holds a descriptor at that moment (the descriptors are in
//    use by other conversions): the spare mutex, to take a spare descriptor (when there is none,
//    a new one is opened after the mutex is released);
//  - when another conversion held its core's place as it began, and it gives its descriptor
//    back while every other place is taken or held: the spare mutex, to keep it as a spare.
// A conversion in a code page already in the pool, with no other conversion of that code page
// running at the same time, takes no lock, and neither does one in a code page without an entry
// once the pool is full. The spare mutex is never held while text is converted or a descriptor
// is opened or closed, and the entry mutex never while a caller's text is converted. A code
// page name of 64 bytes or more gets no entry and no lock: such a conversion opens a descriptor
// of its own.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace TandemUtils {

inline constexpr char kWideToMultiByteFailed[] =
    "Conversion from WideChar to MultiByte failed.  Please check the content of the string "
    "and/or locale settings.";
inline constexpr char kMultiByteToWideFailed[] =
    "Conversion from MultiByte to WideChar failed.  Please check the content of the string "
    "and/or locale settings.";
inline constexpr char kSizeExceedsIntMax[] = "Size of string exceeds INT_MAX.";

// UTF-16 to 8-bit text in the calling thread's code page. Raises ConversionError.
std::string ToMultiByte(std::u16string_view text);
// Absent text converts to empty text.
template <class Optional>
requires std::same_as<Optional, std::optional<std::u16string>> std::string ToMultiByte(
    const Optional& text) {
  return text ? ToMultiByte(std::u16string_view(*text)) : std::string();
}
// 8-bit text in the calling thread's code page to UTF-16. Raises ConversionError.
std::u16string ToWideChar(std::string_view text);

// The same conversions with a named code page (an iconv codeset on POSIX), for tests and for
// callers that know the code page.
std::string ToMultiByte(std::u16string_view text, const char* codeset);
std::u16string ToWideChar(std::string_view text, const char* codeset);

// `text` without a multibyte character of the calling thread's code page that it ends inside:
// for 8-bit text cut at a byte limit, so that what is left converts. Only an incomplete last
// character is dropped; bytes that are not valid in the code page stay, and the conversion of the
// result still fails for them.
std::string_view WithoutIncompleteTrailingCharacter(std::string_view text);
std::string_view WithoutIncompleteTrailingCharacter(std::string_view text, const char* codeset);

#ifndef _WIN32
// How many entries, one per direction and code page, the descriptor pool holds (see above).
inline constexpr std::size_t kDescriptorPoolEntries = 32;
// Whether all-ASCII text in `codeset` is converted as a copy, both ways (see above); for tests.
bool ConvertsAsciiAsCopy(const char* codeset);
// Whether text in `codeset` is converted through a table of its characters, both ways (see
// above); for tests.
bool ConvertsByTable(const char* codeset);
// The descriptors the pool has opened for its entries in this process, and where they are now:
// idle in a place or among the spares, and how many places a running conversion holds. While no
// conversion runs, every descriptor opened is idle and no place is held; for tests.
struct PoolCounts {
  std::size_t opened = 0;
  std::size_t idle = 0;
  std::size_t held = 0;
};
PoolCounts DescriptorPoolCounts();
#endif

// Name of the calling thread's code page ("UTF-8", "ANSI_X3.4-1968", ...).
std::string CurrentThreadCodeset();

// Raises ConversionError("Size of string exceeds INT_MAX.") when `length` > 2147483647.
void CheckConversionLength(std::size_t length);

}  // namespace TandemUtils
