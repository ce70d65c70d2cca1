/* A small shared library with each kind of call site the hardening check looks at: a local
   array (stack protector), a formatted write into it (FORTIFY), an exported function (CET). */
#include <stdio.h>
#include <string.h>

/* -DFIXTURE_EXPORT= -fvisibility=hidden builds it with no exported function. */
#ifndef FIXTURE_EXPORT
#define FIXTURE_EXPORT __attribute__((visibility("default")))
#endif

FIXTURE_EXPORT size_t Describe(char* out, size_t size, int value) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "value %d", value);
  size_t length = strlen(buffer);
  if (length < size) memcpy(out, buffer, length + 1);
  return length;
}
