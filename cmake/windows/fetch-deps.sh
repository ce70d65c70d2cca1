#!/usr/bin/env bash
# Fetches the sources of the Windows build's dependencies (expat and SQLite) from Debian's own
# source packages and unpacks them with Debian's patches applied (expat's carry its security
# fixes), into
# build/windows-sources/ (or the folder given as $1). Nothing comes from anywhere else:
# GoogleTest's sources are the ones Debian's googletest package installs. A second run finds
# the unpacked trees and does nothing. The configure step of the windows preset builds them.
#
# Needs root (or sudo) for apt: to add the source lines beside the machine's sources when they
# have no deb-src line, and to update apt's lists. A user without either has root run
#   bash cmake/windows/fetch-deps.sh --sources-only
# once (the source lines and apt's lists only: nothing is downloaded or made in the build
# folder), then runs the script as that user, which downloads and unpacks without root.
set -euo pipefail
cd "$(dirname "$0")/../.."
sources_only=""
if [ "${1:-}" = "--sources-only" ]; then sources_only=1; shift; fi
dest="${1:-$PWD/build/windows-sources}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO=sudo; else SUDO=none; fi
fi
if [ -n "$sources_only" ] && [ -n "$SUDO" ]; then
  echo "fetch-deps.sh: --sources-only changes apt's sources and lists: run it as root" >&2
  exit 1
fi

have_tree() { compgen -G "$1" >/dev/null; }
if [ -z "$sources_only" ]; then
  mkdir -p "$dest"
  cd "$dest"
  if have_tree 'expat-2.*/expat/CMakeLists.txt' && have_tree 'sqlite3-3.*/configure'; then
    echo "Windows dependency sources already unpacked in $dest"
    exit 0
  fi
fi
as_root_hint="have root run \`bash cmake/windows/fetch-deps.sh --sources-only\` once (it adds"
as_root_hint+=" the source lines and updates apt's lists), then run this script again as this user"
# The machine's apt configuration folder; TANDEM_APT_DIR names another (the script's test runs it
# on copies of a machine's files), and apt is then pointed at it too.
apt_dir="${TANDEM_APT_DIR:-/etc/apt}"
apt_options=()
if [ -n "${TANDEM_APT_DIR:-}" ]; then apt_options=(-o "Dir::Etc=$apt_dir"); fi

# Source lines: apt needs deb-src lines for `apt-get source`. A machine lists its sources either
# in the one-line form (/etc/apt/sources.list, as debootstrap and the Debian 12 installer write
# it) or in the deb822 form (/etc/apt/sources.list.d/debian.sources). When no deb-src line is
# enabled in either, a copy of the deb lines with the source type is added beside them (the deb
# lines themselves would be duplicates). It is written to a temporary file that apt ignores and
# moved into place, so an interrupted run leaves no half-written sources file.
has_deb_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.list ||
    grep -qsiE '^Types:.*[[:space:]]deb-src([[:space:]]|$)' "$apt_dir"/sources.list.d/*.sources
}
install_sources() {  # $1: the file's name in sources.list.d; the text on standard input
  local target="$apt_dir/sources.list.d/$1" tmp
  tmp=$($SUDO mktemp --suffix=.disabled "$apt_dir/sources.list.d/.$1.XXXXXX")
  # shellcheck disable=SC2064  # the name is fixed now
  trap "$SUDO rm -f '$tmp'" EXIT
  $SUDO tee "$tmp" >/dev/null
  if [ ! -s "$tmp" ]; then echo "fetch-deps.sh: no deb lines to copy into $target" >&2; exit 1; fi
  $SUDO chmod 0644 "$tmp"
  $SUDO mv -f "$tmp" "$target"
  trap - EXIT
}
if ! has_deb_src; then
  if [ "$SUDO" = none ]; then
    echo "fetch-deps.sh: not root and no sudo, and the apt sources in $apt_dir have no deb-src" \
      "line, which apt-get source needs: $as_root_hint" >&2
    exit 1
  fi
  # An empty or partial copy left by an earlier version of this script is replaced.
  if [ -f "$apt_dir/sources.list.d/debian.sources" ]; then
    sed -E "s/^Types:[[:space:]]*deb[[:space:]]*\$/Types: deb-src/" "$apt_dir/sources.list.d/debian.sources" |
      install_sources debian-src.sources
  elif grep -qsE '^[[:space:]]*deb[[:space:]]' "$apt_dir/sources.list"; then
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$apt_dir/sources.list" |
      install_sources debian-src.list
  else
    echo "fetch-deps.sh: no Debian sources in $apt_dir (neither sources.list nor" \
      "sources.list.d/debian.sources lists a deb line)" >&2
    exit 1
  fi
fi
if [ "$SUDO" = none ]; then
  echo "fetch-deps.sh: not root and no sudo: apt's lists are taken as they are, not updated"
else
  $SUDO apt-get "${apt_options[@]}" update -qq
fi
if [ -n "$sources_only" ]; then
  echo "Source lines in place and apt's lists updated; run this script as any user to fetch"
  exit 0
fi
# The suite is named: without it apt looks for the security suite's source and finds none.
# Only the packages whose tree is not unpacked yet are fetched.
packages=()
have_tree 'expat-2.*/expat/CMakeLists.txt' || packages+=(expat)
have_tree 'sqlite3-3.*/configure' || packages+=(sqlite3)
if [ "${#packages[@]}" -gt 0 ] &&
   ! apt-get "${apt_options[@]}" source --download-only -qq "${packages[@]/%//bookworm}"; then
  if [ "$SUDO" = none ]; then
    echo "fetch-deps.sh: apt-get source failed; when it found no source package, apt's lists" \
      "lack the deb-src lines: $as_root_hint" >&2
  fi
  exit 1
fi
for package in "${packages[@]}"; do
  dpkg-source -x "$package"_*.dsc >/dev/null
done
echo "Windows dependency sources unpacked in $dest"
