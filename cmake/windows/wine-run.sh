#!/bin/sh
# Runs a Windows program under Wine: the emulator of the Windows build's tests and test
# discovery. It works only in the prefix that WINEPREFIX names (the build folder's own, which
# the build passes), never in the user's default one, so that builds, users and their Wine
# servers never meet. A Wine server is kept running for that prefix (it stops 60 s after its
# last program, or at `wineserver -k`), so that each program starts in milliseconds rather than
# seconds, and the prefix's own service processes are started here with no output of the
# caller's: a service started by a test would inherit the test's output pipe and keep CTest
# waiting for its end.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: WINEPREFIX is not set (the build passes its own prefix)" >&2
  exit 125
fi
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# True when this user's services.exe of this prefix runs (Wine passes WINEPREFIX on to it).
prefix_services_run() {
  for pid in $(pgrep -u "$(id -u)" -x services.exe); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      return 0
    fi
  done
  return 1
}

# `wineserver -p60` answers 2 when this prefix's server is running already; its services then
# run too unless the server was started by something else, which the check covers.
if ! wineserver -p60 </dev/null >/dev/null 2>&1 && prefix_services_run; then
  exec wine "$@"
fi
wine wineboot.exe </dev/null >/dev/null 2>&1
exec wine "$@"
