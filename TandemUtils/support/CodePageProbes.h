// What the text conversion asks about a code page's iconv converter before it gives the code
// page an entry in its descriptor pool (POSIX): whether all-ASCII text converts as a copy, and
// whether the converter is a plain single-byte table. Each answer is found out from iconv's own
// conversions of fixed texts (the table check converts up to 65,537 characters: 0.25 to 0.7 ms a
// direction here), so the caller asks once and keeps the answer.
#pragma once

#include <cstddef>
#include <memory>

#include "TandemUtils/support/TextCodec.h"

namespace TandemUtils {

// The UTF-16 side of every converter, in this machine's byte order, as iconv names it.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr char kNativeUtf16[] = "UTF-16LE";
#else
inline constexpr char kNativeUtf16[] = "UTF-16BE";
#endif

enum class ConversionDirection { kFromUtf16, kToUtf16 };

// Whether all-ASCII text converts as a copy in `codeset`, both ways: iconv maps the 128 ASCII
// bytes, as one text, to the same 128 characters and back, and neither direction leaves a shift
// state to flush. False for ISO-2022-*, UTF-7, Shift JIS, JOHAB, VISCII, TCVN and EBCDIC names
// whatever iconv shows (their bytes below 0x80 can start a shift or stand for other characters
// in some contexts), and when iconv does not know `codeset`.
bool ProbeAsciiTransparent(const char* codeset);

// The table of `codeset` for `direction` when its converter is a plain single-byte table: each
// byte alone gives one UTF-16 unit (not a surrogate) or is refused, each of those units alone
// gives its byte or is refused, and a text of every ordered pair of them converts as the
// characters alone do. What is refused or approximated gets no entry. Null when the converter is
// not such a table, when no byte above 0x7F has an entry (the ASCII copy does all a table
// could), when iconv does not know `codeset`, and when memory runs out. Meant for code pages for
// which ProbeAsciiTransparent answered true.
std::unique_ptr<SingleByteTable> ProbeSingleByteTable(ConversionDirection direction,
                                                      const char* codeset);

// How many times either probe has run in this process (each call counts one); for tests of what
// a conversion costs.
std::size_t CodePageProbeCount();

}  // namespace TandemUtils
