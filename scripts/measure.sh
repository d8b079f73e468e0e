#!/bin/sh
# Prints the figures of the shipped sender that the README gives: the size
# and imports of the release crashsend.exe, the native release sender's
# peak resident memory over a full run and its CPU use while the dialog
# waits. Builds the two release trees first (not a test: figures only).
#   scripts/measure.sh [IDLE_SECONDS]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
cmake --preset win32-release >/dev/null
cmake --build --preset win32-release --target crashsend >/dev/null
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target crashsend mkreport >/dev/null
exec python3 scripts/measure.py \
    --exe32 build/win32-release/launcher/crashsend.exe \
    --exe build/native-release/launcher/crashsend \
    --mkreport build/native-release/sbd/mkreport \
    --idle-s "${1:-10}"
