// Error descriptions: kind, message and, for the library's own errors, the call trace.
#if defined(__x86_64__) && !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "TandemUtils/support/CallTrace.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "TandemUtils/support/TandemError.h"
#include "support/CallTraceFrames.h"

namespace {

// Copies each UTF-16 unit into one char, so only ASCII survives intact; U+FFFD, for example, would
// be cut to the single byte 0xFD.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

template <class Fn>
std::string DescribeThrown(Fn fn) {
  try {
    fn();
  } catch (...) {
    // Has to run inside the handler, because the thrown object is the current exception only until
    // the handler ends.
    return Narrow(TandemUtils::DescribeCurrentError());
  }
  // Matches none of the expected texts, so a callable that fails to throw fails its test.
  return "nothing thrown";
}

[[gnu::noinline]] void RaiseConversionError() {
  throw TandemUtils::ConversionError("cannot convert");
}

TEST(ErrorDescription, OwnErrorsCarryKindMessageAndCallTrace) {
  std::string text = DescribeThrown(RaiseConversionError);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check; the trace after the newline is left open.
  EXPECT_EQ(text.rfind("TandemUtils::ConversionError: cannot convert\n", 0), 0u) << text;
  EXPECT_NE(text.find("#0 "), std::string::npos) << text;
}

#if !defined(_WIN32)
// Inlining would make the test body the outermost function at frame 0, and the name check on that
// frame would fail.
[[gnu::noinline]] void RaiseTandemErrorHere() { throw TandemUtils::TandemError("raised here"); }

TEST(ErrorDescription, TheCallTraceStartsWhereTheErrorWasRaised) {
  // Neither the capture nor the error's constructor is a frame of the trace: the first frame
  // lies in the function that raised the error, the next in its caller.
  std::string trace;
  try {
    RaiseTandemErrorHere();
  } catch (const TandemUtils::TandemError& error) {
    trace = error.CallTrace();
  }
  const auto frames = tandem_test::FramesOf(trace);
  ASSERT_GE(frames.size(), 2u) << trace;
  ASSERT_FALSE(frames[0].offset.empty()) << trace;
  EXPECT_NE(tandem_test::OutermostFunctionAt(frames[0].module, frames[0].offset)
                .find("RaiseTandemErrorHere"),
            std::string::npos)
      << trace;
  EXPECT_NE(tandem_test::OutermostFunctionAt(frames[1].module, frames[1].offset)
                .find("TheCallTraceStartsWhereTheErrorWasRaised"),
            std::string::npos)
      << trace;
}
#endif

#if !defined(_WIN32)
// Raises from `depth` calls down; each call reads a volatile after the next returns, so none of
// them is a tail call and every one keeps its frame.
[[gnu::noinline]] int RaiseFromDepth(int depth) {
  if (depth == 0) throw TandemUtils::TandemError("deep");
  volatile int after = depth;  // read once the call below has returned
  const int below = RaiseFromDepth(depth - 1);
  return below + after;
}

// (The Windows walk has the same bound; under Wine, how far it gets through a test program's
// frames is Wine's own, so the bound is held on POSIX systems.)
TEST(ErrorDescription, TheCallTraceHoldsAtMostFortyEightFrames) {
  // Beneath the raising calls lie this test and GoogleTest's frames (more than ten), so a
  // trace of a shallow raise is whole, while one from far down keeps its 48 innermost frames.
  const struct {
    int depth;
    std::size_t frames;  // 0: more than the depth, fewer than 48
  } cases[] = {{5, 0}, {60, 48}, {200, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string trace;
    try {
      RaiseFromDepth(c.depth);
    } catch (const TandemUtils::TandemError& error) {
      trace = error.CallTrace();
    }
    const auto frames = tandem_test::FramesOf(trace);
    if (c.frames == 0) {
      EXPECT_GT(frames.size(), static_cast<std::size_t>(c.depth)) << trace;
      EXPECT_LT(frames.size(), 48u) << trace;
    } else {
      EXPECT_EQ(frames.size(), c.frames) << trace;
    }
    // Numbered from #0, the innermost: the raising call itself.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().line.rfind("  #0 ", 0), 0u) << trace;
    EXPECT_EQ(frames.back().line.rfind("  #" + std::to_string(frames.size() - 1) + " ", 0), 0u)
        << trace;
  }
}
#endif

#if !defined(_WIN32)
// Both traces of one call: one that names where it starts, and one that leaves it to the
// capture to skip itself and its caller.
[[gnu::noinline]] std::pair<std::string, std::string> CaptureBothWays() {
  std::string named = TandemUtils::CaptureCallTrace(__builtin_return_address(0));
  std::string skipped = TandemUtils::CaptureCallTrace(nullptr);
  return {named, skipped};
}

TEST(ErrorDescription, ATraceWithoutAStartSkipsOnlyTheCaptureAndItsCaller) {
  const auto [named, skipped] = CaptureBothWays();
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(skipped, named);
  // Frames in the C library lie after one of its exported symbols, which the line names.
  bool symbolNamed = false;
  for (const auto& frame : tandem_test::FramesOf(named)) {
    if (frame.module.find("libc.so") == std::string::npos) continue;
    const std::size_t close = frame.line.find(") ");
    symbolNamed |= close != std::string::npos && frame.line.find("+0x", close) != std::string::npos;
  }
  EXPECT_TRUE(symbolNamed) << named;
}
#endif

#if defined(__x86_64__) && !defined(_WIN32)
std::string g_traceFromUnmappedCode;

void CaptureFromUnmappedCode() { g_traceFromUnmappedCode = TandemUtils::CaptureCallTrace(nullptr); }

TEST(ErrorDescription, AFrameInNoModuleIsGivenByItsWholeAddress) {
  // Code in anonymous memory, which no module holds, calls the capture: sub rsp, 8; mov rax,
  // FUNCTION; call rax; add rsp, 8; ret. Its frame is the address the call returns to.
  unsigned char code[] = {0x48, 0x83, 0xEC, 0x08, 0x48, 0xB8, 0,    0,    0,    0,   0,
                          0,    0,    0,    0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x08, 0xC3};
  void (*const function)() = CaptureFromUnmappedCode;
  std::memcpy(code + 6, &function, sizeof function);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::memcpy(page, code, sizeof code);
  if (mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) {
    munmap(page, 4096);
    GTEST_SKIP() << "no executable anonymous memory here";
  }
  reinterpret_cast<void (*)()>(page)();
  munmap(page, 4096);
  char expected[64];
  std::snprintf(expected, sizeof expected, " [0x%jx]",
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(page) + 16));
  EXPECT_NE(g_traceFromUnmappedCode.find(expected), std::string::npos) << expected << " in\n"
                                                                       << g_traceFromUnmappedCode;
}
#endif

// Has no std::exception base and so no what() to read, which leads to "(no message)".
struct NotAnException {};

TEST(ErrorDescription, ForeignErrorsCarryKindAndMessage) {
  EXPECT_EQ(DescribeThrown([] { throw std::out_of_range("index 7"); }),
            "std::out_of_range: index 7");
  EXPECT_EQ(DescribeThrown([] { throw NotAnException(); }),
            "(anonymous namespace)::NotAnException: (no message)");
  EXPECT_EQ(DescribeThrown([] { throw 42; }), "int: (no message)");
}

TEST(ErrorDescription, DescribesAStoredError) {
  std::exception_ptr stored;
  try {
    throw std::runtime_error("later");
  } catch (...) {
    stored = std::current_exception();
  }
  EXPECT_EQ(Narrow(TandemUtils::DescribeError(stored)), "std::runtime_error: later");
  EXPECT_EQ(TandemUtils::DescribeError(nullptr), u"(no error)");
  // Outside a handler there is no current error to describe.
  EXPECT_EQ(TandemUtils::DescribeCurrentError(), u"(no error)");
}

TEST(ErrorDescription, InvalidUtf8InAMessageDoesNotStopTheDescription) {
  std::u16string text;
  try {
    throw std::runtime_error("bad \xFF byte");
  } catch (...) {
    text = TandemUtils::DescribeCurrentError();
  }
  // Compared as UTF-16 without Narrow, which would lose the replacement character that stands for
  // the byte 0xFF.
  EXPECT_EQ(text, u"std::runtime_error: bad \uFFFD byte");
}

}  // namespace
