#!/usr/bin/env bash
# cmake/windows/fetch-deps.sh on the apt sources that Debian 12 machines come with: the one-line
# sources.list (debootstrap, the installer), the deb822 debian.sources, deb-src lines already
# there, an empty copy left by an earlier run, none at all, and a user without root or sudo. Each
# case runs the script on a fixture folder (TANDEM_APT_DIR) with fake apt-get, dpkg-source and
# sudo first on PATH, so the machine's own /etc/apt and the network are never touched.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/cmake/windows/fetch-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fake="$work/bin"
mkdir -p "$fake"
cat >"$fake/apt-get" <<'FAKE'
#!/bin/sh
# Records its arguments and, at `update`, the sources it would read; `source` leaves two .dsc.
echo "apt-get $*" >>"$FAKE_LOG"
case " $* " in
  *" update "*) cat "$TANDEM_APT_DIR"/sources.list.d/*-src.* >>"$FAKE_LOG" 2>/dev/null || true ;;
  *" source "*) touch expat_2.5.0-1.dsc sqlite3_3.40.1-2.dsc ;;
esac
FAKE
cat >"$fake/dpkg-source" <<'FAKE'
#!/bin/sh
case "$2" in
  expat_*) mkdir -p expat-2.5.0/expat && touch expat-2.5.0/expat/CMakeLists.txt ;;
  sqlite3_*) mkdir -p sqlite3-3.40.1 && touch sqlite3-3.40.1/configure ;;
esac
FAKE
printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
# A chmod that fails on request: the write is then stopped before its file is moved into place.
printf '#!/bin/sh\nif [ -n "${FAKE_FAIL_CHMOD:-}" ]; then exit 1; fi\nexec /bin/chmod "$@"\n' \
  >"$fake/chmod"
/bin/chmod +x "$fake"/*

failures=0
fail() { echo "FAIL: $case_name: $*"; failures=$((failures + 1)); }

# run_case NAME: runs the script on $apt (already filled); sets $status and $output.
run_case() {
  case_name=$1
  rm -rf "$work/dest" "$work/log"
  set +e
  output=$(PATH="$fake:$PATH" TANDEM_APT_DIR="$apt" FAKE_LOG="$work/log" bash "$script" \
    "$work/dest" 2>&1)
  status=$?
  set -e
}
new_apt() {
  apt="$work/apt-$1"
  rm -rf "$apt"
  mkdir -p "$apt/sources.list.d"
}
# Only the files named are in sources.list.d, with no temporary file beside them.
expect_files() {
  local listed
  listed=$(cd "$apt/sources.list.d" && ls -A | tr '\n' ' ')
  [ "$listed" = "$*" ] || fail "sources.list.d holds '$listed', expected '$*'"
}
expect_unpacked() {
  [ "$status" -eq 0 ] || fail "status $status: $output"
  [ -f "$work/dest/expat-2.5.0/expat/CMakeLists.txt" ] || fail "expat is not unpacked"
  grep -q "apt-get -o Dir::Etc=$apt update" "$work/log" || fail "apt-get update is not run on $apt"
  grep -q "apt-get -o Dir::Etc=$apt source --download-only -qq expat/bookworm sqlite3/bookworm" \
    "$work/log" || fail "apt-get source is not run on $apt"
}

# debootstrap --variant=minbase bookworm: one deb line, no deb-src.
new_apt one-line
echo 'deb http://deb.debian.org/debian bookworm main' >"$apt/sources.list"
run_case "one-line sources.list"
expect_unpacked
expect_files "debian-src.list "
[ "$(cat "$apt/sources.list.d/debian-src.list")" = 'deb-src http://deb.debian.org/debian bookworm main' ] ||
  fail "debian-src.list: $(cat "$apt/sources.list.d/debian-src.list")"
grep -q '^deb-src http://deb.debian.org/debian bookworm main' "$work/log" ||
  fail "apt-get update ran before the source lines were in place"
# A second run (sources unpacked elsewhere) finds the source lines and writes nothing.
touch -d '2000-01-01' "$apt/sources.list.d/debian-src.list"
run_case "one-line sources.list, second run"
expect_unpacked
[ "$(stat -c %Y "$apt/sources.list.d/debian-src.list")" = "$(date -d 2000-01-01 +%s)" ] ||
  fail "the source lines were written again"

# The Debian 12 installer: deb and deb-src lines (with options) in sources.list already.
new_apt installer
cat >"$apt/sources.list" <<'LIST'
#deb cdrom:[Debian GNU/Linux 12.4.0 _Bookworm_]/ bookworm main

deb http://deb.debian.org/debian/ bookworm main non-free-firmware
deb-src http://deb.debian.org/debian/ bookworm main non-free-firmware

deb [arch=amd64] http://security.debian.org/debian-security bookworm-security main
deb-src [arch=amd64] http://security.debian.org/debian-security bookworm-security main
LIST
run_case "one-line sources.list with deb-src lines"
expect_unpacked
expect_files ""

# One-line deb lines with options and indentation; a commented deb-src line is no source line.
new_apt options
printf '  deb [signed-by=/k.gpg] http://deb.debian.org/debian bookworm main\n#deb-src http://x bookworm main\n' \
  >"$apt/sources.list"
run_case "one-line sources.list with options"
expect_unpacked
[ "$(cat "$apt/sources.list.d/debian-src.list")" = 'deb-src [signed-by=/k.gpg] http://deb.debian.org/debian bookworm main' ] ||
  fail "debian-src.list: $(cat "$apt/sources.list.d/debian-src.list")"

# deb822 (the Debian 12 container images and cloud images), two stanzas.
deb822() {
  cat >"$apt/sources.list.d/debian.sources" <<SOURCES
Types: $1
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: $1
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
}
new_apt deb822
deb822 deb
run_case "deb822 debian.sources"
expect_unpacked
expect_files "debian-src.sources debian.sources "
[ "$(grep -c '^Types: deb-src$' "$apt/sources.list.d/debian-src.sources")" = 2 ] ||
  fail "debian-src.sources: $(cat "$apt/sources.list.d/debian-src.sources")"
[ "$(grep -vc '^Types:' "$apt/sources.list.d/debian-src.sources")" = \
  "$(grep -vc '^Types:' "$apt/sources.list.d/debian.sources")" ] || fail "the stanzas are not copied whole"

# deb822 with both types in one stanza: nothing to add.
new_apt deb822-both
deb822 "deb deb-src"
run_case "deb822 debian.sources with deb-src"
expect_unpacked
expect_files "debian.sources "

# An empty debian-src.sources, as an interrupted earlier run left it: it is replaced.
new_apt deb822-empty-copy
deb822 deb
: >"$apt/sources.list.d/debian-src.sources"
run_case "deb822 with an empty copy left behind"
expect_unpacked
[ "$(grep -c '^Types: deb-src$' "$apt/sources.list.d/debian-src.sources")" = 2 ] ||
  fail "the empty copy was not replaced"

# A write stopped before its move leaves nothing behind, and no source line for apt.
new_apt interrupted
deb822 deb
case_name=interrupted
set +e
output=$(PATH="$fake:$PATH" FAKE_FAIL_CHMOD=1 TANDEM_APT_DIR="$apt" FAKE_LOG="$work/log" bash "$script" \
  "$work/dest-interrupted" 2>&1)
status=$?
set -e
[ "$status" -ne 0 ] || fail "a failed write went unnoticed"
expect_files "debian.sources "

# No sources at all: a clear error, nothing written, apt not run.
new_apt none
run_case "no sources"
[ "$status" -ne 0 ] || fail "status 0 without sources"
[[ "$output" == *"fetch-deps.sh: no Debian sources in $apt"* ]] || fail "output: $output"
expect_files ""
[ ! -e "$work/log" ] || fail "apt-get ran: $(cat "$work/log")"

# A user who is not root and has no sudo: the PATH holds the fakes, an `id` that answers a user's
# id, and the few tools the script needs, but no sudo.
user_bin="$work/user-bin"
mkdir -p "$user_bin"
for tool in sh cat dirname grep ls mkdir mktemp mv rm sed tee touch; do
  ln -s "$(command -v "$tool")" "$user_bin/$tool"
done
ln -s "$fake/apt-get" "$user_bin/apt-get"
ln -s "$fake/dpkg-source" "$user_bin/dpkg-source"
ln -s "$fake/chmod" "$user_bin/chmod"
printf '#!/bin/sh\necho 1000\n' >"$user_bin/id"
/bin/chmod +x "$user_bin/id"
run_as_user() {
  case_name=$1
  shift
  rm -rf "$work/dest" "$work/log"
  set +e
  output=$(PATH="$user_bin" TANDEM_APT_DIR="$apt" FAKE_LOG="$work/log" "$BASH" "$script" "$@" 2>&1)
  status=$?
  set -e
}
# Without deb-src lines it says what root does, and writes nothing.
new_apt user-no-deb-src
echo 'deb http://deb.debian.org/debian bookworm main' >"$apt/sources.list"
run_as_user "not root, no sudo, no deb-src line" "$work/dest"
[ "$status" -eq 1 ] || fail "status $status: $output"
[[ "$output" == *"not root and no sudo"*"--sources-only"* ]] || fail "output: $output"
expect_files ""
[ ! -e "$work/log" ] || fail "apt-get ran: $(cat "$work/log")"
# With them (root ran --sources-only), it fetches as the user, leaving apt's lists as they are.
echo 'deb-src http://deb.debian.org/debian bookworm main' >>"$apt/sources.list"
run_as_user "not root, no sudo, deb-src lines in place" "$work/dest"
[ "$status" -eq 0 ] || fail "status $status: $output"
[ -f "$work/dest/expat-2.5.0/expat/CMakeLists.txt" ] || fail "expat is not unpacked"
if grep -q " update" "$work/log"; then fail "apt-get update ran without root"; fi
# --sources-only is refused to a user, and as root adds the lines and updates without fetching.
run_as_user "--sources-only, not root" --sources-only
[ "$status" -eq 1 ] && [[ "$output" == *"run it as root"* ]] || fail "status $status: $output"
new_apt sources-only
echo 'deb http://deb.debian.org/debian bookworm main' >"$apt/sources.list"
case_name="--sources-only as root"
rm -rf "$work/dest" "$work/log"
# As root whoever runs the test: an `id` that answers root's id.
mkdir -p "$work/root-bin"
printf '#!/bin/sh\necho 0\n' >"$work/root-bin/id"
/bin/chmod +x "$work/root-bin/id"
output=$(PATH="$work/root-bin:$fake:$PATH" TANDEM_APT_DIR="$apt" FAKE_LOG="$work/log" bash "$script" \
  --sources-only "$work/dest" 2>&1) || fail "status $?: $output"
expect_files "debian-src.list "
grep -q "apt-get -o Dir::Etc=$apt update" "$work/log" || fail "apt-get update is not run"
if grep -q " source " "$work/log"; then fail "--sources-only fetched sources"; fi
[ ! -e "$work/dest" ] || fail "--sources-only made the destination folder"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "fetch-deps.sh: every apt sources case passed"
