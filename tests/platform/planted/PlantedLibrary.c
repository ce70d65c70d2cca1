/* A library planted in a program's working directory under the name of one the program needs.
   If the loader ever picks it up, it says so and ends the process before main. */
#include <unistd.h>

__attribute__((constructor)) static void Announce(void) {
  static const char message[] = "planted library loaded from the working directory\n";
  (void)!write(2, message, sizeof message - 1);
  _exit(97);
}
