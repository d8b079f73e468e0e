#!/bin/sh
# Runs every test of both targets: installs what is missing, builds the
# native (sanitized), the win32 (MinGW, under Wine) and the win32-release
# (the shipped program) trees, runs ctest.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
./scripts/setup.sh

. ./scripts/wine-env.sh

status=0
echo "=== native: configure and build"
cmake --preset native >/dev/null
cmake --build --preset native
echo "=== win32: configure and build"
cmake --preset win32 >/dev/null
cmake --build --preset win32
echo "=== win32-release (the shipped crashsend.exe): configure and build"
cmake --preset win32-release >/dev/null
cmake --build --preset win32-release

echo "=== native: tests"
ctest --preset native || status=1
echo "=== win32: tests (under Wine, on a private Xvfb display)"
xvfb_start
trap 'wine_stop; xvfb_stop' EXIT
wine_prefix_ready "$ROOT/build/win32/wineprefix"
ctest --preset win32 || status=1
echo "=== win32-release: tests (under Wine)"
wine_stop
wine_prefix_ready "$ROOT/build/win32-release/wineprefix"
ctest --preset win32-release || status=1

if [ $status -eq 0 ]; then echo "=== all tests passed (native and win32)"; else echo "=== TESTS FAILED"; fi
exit $status
