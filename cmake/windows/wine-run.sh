#!/bin/sh
# Runs a Windows program under Wine: the emulator of the Windows build's tests and test
# discovery. It works only in the prefix that WINEPREFIX names (the build folder's own, which
# the build passes), never in the user's default one, so that builds, users and their Wine
# servers never meet. A Wine server is kept running for that prefix (it stops 60 s after its
# last program, or at `wineserver -k`), so that each program starts in milliseconds rather than
# seconds, and the prefix's own service processes are started here with no output of the
# caller's: a service started by a test would inherit the test's output pipe and keep CTest
# waiting for its end.
#
# A program that ends with a status other than 0 is followed by a report on standard error:
# what ran, its status, and whether a test program got as far as GoogleTest's start (the test
# programs create the file TANDEM_TEST_STARTED_FILE names then), so that a failure with no
# output of its own still says where it stopped. Wine's messages of the error class are on for
# the program (WINEDEBUG=-all,err+all unless the caller sets WINEDEBUG), so that Wine says why
# it could not load or start something.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: WINEPREFIX is not set (the build passes its own prefix)" >&2
  exit 125
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all,err+all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# True when this user's services.exe of this prefix runs (Wine passes WINEPREFIX on to it).
# Another prefix's services.exe may end between pgrep and the read: the shell's message for
# the failed read is silenced too (its redirection is set up first, before tr's).
prefix_services_run() {
  for pid in $(pgrep -u "$(id -u)" -x services.exe); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      return 0
    fi
  done
  return 1
}

# The loader. `wine` hands a 64-bit program to Wine's 32-bit loader when a 32-bit Wine is
# installed too, and that one starts it through a 32-bit start.exe and ShellExecuteEx: one more
# process for every start, and under load a start that now and then fails there ("ShellExecuteEx
# failed: Internal error", status 1) before the program has run. A 64-bit program (PE32+, whose
# optional header begins with 0x20b) goes to the 64-bit loader itself.
loader=wine
pe_magic() {
  offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$offset" ] && od -An -tx2 -j$((offset + 24)) -N2 "$1" 2>/dev/null | tr -d ' '
}
if [ -f "${1:-}" ] && [ "$(pe_magic "$1")" = "020b" ]; then
  for candidate in "$(command -v wine64 2>/dev/null)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      loader=$candidate
      break
    fi
  done
fi

# `wineserver -p60` answers 2 when this prefix's server is running already; its services then
# run too unless the server was started by something else, which the check covers.
booted=""
if wineserver -p60 </dev/null >/dev/null 2>&1 || ! prefix_services_run; then
  wine wineboot.exe </dev/null >/dev/null 2>&1
  booted=" (after starting the prefix's services with wineboot)"
fi

started_dir=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
TANDEM_TEST_STARTED_FILE="Z:$started_dir/started"
export TANDEM_TEST_STARTED_FILE
"$loader" "$@"
status=$?
if [ "$status" -ne 0 ]; then
  case $status in
    1) meaning=": GoogleTest's status for a failed test, or the program's own" ;;
    3) meaning=": abort() or std::terminate" ;;
    5) meaning=": c0000005, an access violation" ;;
    53) meaning=": c0000135, a DLL not found" ;;
    66) meaning=": c0000142, a DLL that failed to initialise" ;;
    *) meaning="" ;;
  esac
  if [ -e "$started_dir/started" ]; then
    gtest="GoogleTest had started"
  else
    gtest="GoogleTest had not started: Wine did not start the program, or it ended before"
  fi
  {
    echo "wine-run.sh: the program ended with status $status (the low byte of its exit code$meaning); $gtest."
    echo "wine-run.sh: ran$booted: WINEPREFIX=$WINEPREFIX WINEDEBUG=$WINEDEBUG $loader $*"
  } >&2
fi
rm -rf "$started_dir"
exit "$status"
