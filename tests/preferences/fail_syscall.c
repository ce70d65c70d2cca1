// Runs a program with one system call failing with a chosen error: a seccomp filter, which the
// program inherits across exec, answers that call with the error and lets every other through.
// A test sees so how the program takes a failure that the system seldom gives (fsync's EIO).
//
//   fail_syscall CALL ERROR PROGRAM [ARGUMENT...]      CALL: fsync; ERROR: EIO or ENOSPC
//
// Exits with 77 (a skipped test) where the system or the processor gives no such filter.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define FAIL_SYSCALL_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define FAIL_SYSCALL_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define FAIL_SYSCALL_ARCH AUDIT_ARCH_AARCH64
#endif

enum { kSkipped = 77, kUsage = 2 };

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: fail_syscall CALL ERROR PROGRAM [ARGUMENT...]\n");
    return kUsage;
  }
  static const struct {
    const char* name;
    long number;
  } calls[] = {{"fsync", SYS_fsync}};
  static const struct {
    const char* name;
    unsigned value;
  } errors[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}};
  long call = -1;
  unsigned error = 0;
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    if (strcmp(argv[1], calls[i].name) == 0) call = calls[i].number;
  }
  for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
    if (strcmp(argv[2], errors[i].name) == 0) error = errors[i].value;
  }
  if (call < 0 || error == 0) {
    fprintf(stderr, "fail_syscall: unknown call %s or error %s\n", argv[1], argv[2]);
    return kUsage;
  }
#if defined(FAIL_SYSCALL_ARCH)
  struct sock_filter filter[] = {
      // Calls of another architecture's numbering pass.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FAIL_SYSCALL_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    fprintf(stderr, "fail_syscall: no seccomp filter here (%s)\n", strerror(errno));
    return kSkipped;
  }
  execvp(argv[3], argv + 3);
  fprintf(stderr, "fail_syscall: cannot run %s (%s)\n", argv[3], strerror(errno));
  return 127;
#else
  fprintf(stderr, "fail_syscall: no filter for this processor\n");
  return kSkipped;
#endif
}
