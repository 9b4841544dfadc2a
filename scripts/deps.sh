#!/bin/sh
# Installs, with apt-get, the Debian packages that the build and the tests
# need and that are missing. Usage: scripts/deps.sh [hosted] [win32]
#
# Each piece of the build and of the test command has its list below: a
# package that one needs goes into its list (scripts/test.sh fails
# when a stage is skipped for want of what its list should have installed).
set -e

# The hosted target: library, platform modules, tools, tests, benchmarks.
hosted_pkgs="cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev
  libcli11-dev nlohmann-json3-dev"
# The shipper of the logs to syslog collectors: TLS (OpenSSL) and RELP.
hosted_pkgs="$hosted_pkgs pkgconf libssl-dev librelp-dev"
# Tests of the hosted target that use other programs: libevt's readers for the
# .evt files, windmc/windres for the PE message modules.
hosted_test_pkgs="libevt-utils binutils-mingw-w64-i686"
# The viewer's web view: its HTTP server, and the browser its tests drive.
hosted_test_pkgs="$hosted_test_pkgs pkgconf libcpp-httplib-dev chromium"
# The shipping tests: a real syslog collector.
hosted_test_pkgs="$hosted_test_pkgs rsyslog"
# The shipping tests: rsyslog's RELP input and TLS drivers, certificates made
# with openssl, a fleet of hosts in network namespaces with partitions.
hosted_test_pkgs="$hosted_test_pkgs rsyslog-relp rsyslog-gnutls rsyslog-openssl openssl iproute2 nftables"
# The test command's own checks: sanitizer run times (the g++ ones come with
# g++), the fuzz targets (clang with libFuzzer), the formatting check.
checks_pkgs="clang libclang-rt-14-dev clang-format"
# The Windows target: the cross compiler, googletest's sources, Wine.
win32_pkgs="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest libcli11-dev nlohmann-json3-dev
  wine wine32:i386"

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
[ $want_hosted = 1 ] && pkgs="$pkgs $hosted_pkgs $hosted_test_pkgs $checks_pkgs"
[ $want_win32 = 1 ] && pkgs="$pkgs $win32_pkgs"

missing=""
for p in $pkgs; do
  case " $missing " in *" $p "*) continue ;; esac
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
