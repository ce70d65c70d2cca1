// The host's trace logger. Each call writes exactly one message at its level.
#pragma once

#include <string>

#include "TandemUtils/support/Export.h"

class TANDEM_TRACE_API TraceMessage {
 public:
  static void Info(const std::u16string& text);
  static void Warning(const std::u16string& text);
  static void Error(const std::u16string& text);
};
