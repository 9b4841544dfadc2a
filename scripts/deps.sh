#!/bin/sh
# Installs, with apt-get, the Debian packages that the build and the tests
# need and that are missing. Usage: scripts/deps.sh [group...], a group being
# a stage of scripts/test.sh (format hosted asan tsan fuzz win32 repro), or
# hosted-build (the hosted target's build alone, for the demo); every group
# by default. Each stage installs only its own packages.
#
# Each piece of the build and of the test command has its list below: a
# package that one needs goes into its list (scripts/test.sh fails
# when a stage is skipped for want of what its list should have installed).
set -e

# The hosted target's build: library, platform modules, tools, tests,
# benchmarks (windmc compiles the message tables at every configure).
build_pkgs="cmake ninja-build g++ binutils-mingw-w64-i686 libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev libcli11-dev nlohmann-json3-dev pkgconf libcpp-httplib-dev"
# The event-log benchmark's peers: spdlog and glog (syslog(3) goes to rsyslog, below).
build_pkgs="$build_pkgs libspdlog-dev libgoogle-glog-dev"
# Tests of the hosted target that use other programs: libevt's readers for the
# .evt files; windres and the mingw-w64 C and C++ compilers for the PE message
# modules and the Windows build's Exceptions.dll that the PE catalog test reads.
hosted_test_pkgs="libevt-utils binutils-mingw-w64-i686 g++-mingw-w64-i686-posix"
# The viewer's web view: the browser its tests drive.
hosted_test_pkgs="$hosted_test_pkgs chromium"
# The Debian packages: dpkg-shlibdeps makes their dependencies, lintian checks
# them (the package test installs them with apt and purges them).
hosted_test_pkgs="$hosted_test_pkgs dpkg-dev lintian adduser"
# The event-log service's forwarding tests: a real syslog collector.
hosted_test_pkgs="$hosted_test_pkgs rsyslog"
# The shipper of the logs to syslog collectors: TLS (OpenSSL) and RELP.
build_pkgs="$build_pkgs libssl-dev librelp-dev"
# The shipper's tests: rsyslogd with RELP and TLS, certificates made with
# openssl, a fleet of network namespaces with a partition made by nftables.
hosted_test_pkgs="$hosted_test_pkgs rsyslog-relp rsyslog-gnutls rsyslog-openssl openssl iproute2 nftables"
# The sanitizer run times come with g++; the fuzz targets need clang with
# libFuzzer (and windmc, and the tools' header libraries, for what they build).
fuzz_pkgs="cmake ninja-build clang libclang-rt-14-dev binutils-mingw-w64-i686 libcli11-dev nlohmann-json3-dev"
# The formatting check.
format_pkgs="clang-format"
# The Windows target: the cross compiler, googletest's sources, Wine.
win32_build_pkgs="cmake ninja-build g++-mingw-w64-i686-posix binutils-mingw-w64-i686 libcli11-dev
  nlohmann-json3-dev"
win32_pkgs="$win32_build_pkgs googletest wine wine32:i386"

[ $# -eq 0 ] && set -- format hosted asan tsan fuzz win32 repro
pkgs=""
for group in "$@"; do
  case "$group" in
    format) pkgs="$pkgs $format_pkgs" ;;
    hosted | asan | tsan) pkgs="$pkgs $build_pkgs $hosted_test_pkgs" ;;
    hosted-build) pkgs="$pkgs $build_pkgs" ;;
    fuzz) pkgs="$pkgs $fuzz_pkgs" ;;
    win32) pkgs="$pkgs $win32_pkgs" ;;
    repro) pkgs="$pkgs $build_pkgs $win32_build_pkgs" ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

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
