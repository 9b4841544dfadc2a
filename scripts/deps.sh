#!/bin/sh
# Installs, with apt-get, the Debian packages that the build and the tests
# need and that are missing. Usage: scripts/deps.sh [hosted] [win32]
set -e
want_hosted=0 want_win32=0
[ $# -eq 0 ] && set -- hosted win32
for t in "$@"; do
  case "$t" in
    hosted) want_hosted=1 ;;
    win32) want_win32=1 ;;
    *) echo "deps.sh: unknown target '$t'" >&2; exit 2 ;;
  esac
done

pkgs=""
[ $want_hosted = 1 ] && pkgs="$pkgs cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev libcli11-dev nlohmann-json3-dev binutils-mingw-w64-i686 libevt-utils clang libclang-rt-14-dev"
# The viewer's web view: its HTTP server, and the browser its tests drive.
[ $want_hosted = 1 ] && pkgs="$pkgs pkgconf libcpp-httplib-dev chromium"
# The event-log service's forwarding tests: a real syslog collector.
[ $want_hosted = 1 ] && pkgs="$pkgs rsyslog"
[ $want_win32 = 1 ] && pkgs="$pkgs g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest libcli11-dev nlohmann-json3-dev wine wine32:i386"

missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing missing Debian packages:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
case "$missing" in
  *:i386*) $SUDO dpkg --add-architecture i386 ;;
esac
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
