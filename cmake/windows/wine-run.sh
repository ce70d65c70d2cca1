#!/bin/sh
# Runs a Windows program under Wine: the emulator of the Windows build's tests and test
# discovery. A Wine server is kept running (it stops 60 s after its last program, or at
# `wineserver -k`), so that each program starts in milliseconds rather than seconds, and the
# prefix's own service processes are started here with no output of the caller's: a service
# started by a test would inherit the test's output pipe and keep CTest waiting for its end.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# `wineserver -p60` answers 2 when a server is running already; the services then run too
# unless someone else started that server, which the check for them covers.
if ! wineserver -p60 </dev/null >/dev/null 2>&1 && pgrep -x services.exe >/dev/null; then
  exec wine "$@"
fi
wine wineboot.exe </dev/null >/dev/null 2>&1
exec wine "$@"
