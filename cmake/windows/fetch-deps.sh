#!/usr/bin/env bash
# Fetches the sources of the Windows build's dependencies (expat, SQLite, and RapidCheck for the
# model test) from Debian's own source packages and unpacks them with Debian's patches applied
# (expat's carry its security fixes), into
# build/windows-sources/ (or the folder given as $1). Nothing comes from anywhere else:
# GoogleTest's sources are the ones Debian's googletest package installs. A second run finds
# the unpacked trees and does nothing. The configure step of the windows preset builds them.
#
# Needs root (or sudo) for apt: it enables the source lines of the machine's Debian sources.
set -euo pipefail
cd "$(dirname "$0")/../.."
dest="${1:-$PWD/build/windows-sources}"
mkdir -p "$dest"
cd "$dest"

have_tree() { compgen -G "$1" >/dev/null; }
if have_tree 'expat-2.*/expat/CMakeLists.txt' && have_tree 'sqlite3-3.*/configure' &&
   have_tree 'rapidcheck-*/CMakeLists.txt'; then
  echo "Windows dependency sources already unpacked in $dest"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
# Source lines: a copy of the machine's Debian sources file that also lists deb-src. The deb
# lines of the copy duplicate the original's, so only the source type is kept in the copy.
src_list=/etc/apt/sources.list.d/debian-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && [ ! -e "$src_list" ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
fi
$SUDO apt-get update -qq
# The suite is named: without it apt looks for the security suite's source and finds none.
# Only the packages whose tree is not unpacked yet are fetched. expat and SQLite are needed;
# RapidCheck only for the model test, which the build leaves out (saying so) without it.
packages=()
have_tree 'expat-2.*/expat/CMakeLists.txt' || packages+=(expat)
have_tree 'sqlite3-3.*/configure' || packages+=(sqlite3)
if [ "${#packages[@]}" -gt 0 ]; then
  apt-get source --download-only -qq "${packages[@]/%//bookworm}"
fi
if ! have_tree 'rapidcheck-*/CMakeLists.txt'; then
  if apt-get source --download-only -qq rapidcheck/bookworm; then
    packages+=(rapidcheck)
  else
    echo "fetch-deps: Debian's rapidcheck source package could not be fetched: the Windows" \
         "builds leave the model test out" >&2
  fi
fi
for package in "${packages[@]}"; do
  dpkg-source -x "$package"_*.dsc >/dev/null
done
echo "Windows dependency sources unpacked in $dest"
