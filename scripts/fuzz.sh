#!/bin/sh
# Builds the fuzz tree (clang, libFuzzer, ASan and UBSan) and runs every
# fuzz target for SECONDS each (default 60), nice'd, on a copy of its seed
# corpus in a scratch directory, so the corpus in the repository stays as
# it is. Fails when any target finds something; what it found is kept in
# build/fuzz/findings/ (the input that crashed and the target's output).
#
#   scripts/fuzz.sh [-j JOBS] [SECONDS] [TARGET...]
#
# -j runs that many targets at once (default 1); TARGET picks targets by
# name (default: all of build/fuzz/fuzz/targets.txt). The packages come
# from scripts/setup.sh.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

JOBS=1
if [ "${1:-}" = "-j" ]; then
    JOBS=${2:?"-j needs a number"}
    shift 2
fi
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
case "$SECONDS_EACH$JOBS" in
    *[!0-9]*) echo "usage: scripts/fuzz.sh [-j JOBS] [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is missing; run scripts/setup.sh" >&2
    exit 2
fi

echo "=== fuzz: configure and build"
cmake --preset fuzz >/dev/null
nice -n 10 cmake --build --preset fuzz

LIST="$ROOT/build/fuzz/fuzz/targets.txt"
FINDINGS="$ROOT/build/fuzz/findings"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/crs-fuzz.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT INT TERM
mkdir -p "$FINDINGS"

# Runs one target; its line of the summary goes to $SCRATCH/NAME.result.
run_one() {
    name=$1 exe=$2 seeds=$3
    corpus="$SCRATCH/$name.corpus"
    log="$SCRATCH/$name.log"
    mkdir -p "$corpus"
    rm -f "$FINDINGS/$name"-* "$FINDINGS/$name.log" # what an earlier run found
    if [ -d "$seeds" ]; then cp -R "$seeds/." "$corpus/"; fi
    # Leaks end a run like crashes; an input that takes 30 s is a hang.
    if nice -n 10 "$exe" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$FINDINGS/$name-" "$corpus" >"$log" 2>&1; then
        outcome=ok
    else
        outcome=FOUND
        cp "$log" "$FINDINGS/$name.log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "$name: $outcome after ${runs:-?} executions (budget ${SECONDS_EACH} s)" >"$SCRATCH/$name.result"
}

names=""
running=0
while read -r name exe seeds; do
    [ -n "$name" ] || continue
    if [ $# -gt 0 ]; then
        wanted=0
        for t in "$@"; do [ "$t" = "$name" ] && wanted=1; done
        [ $wanted -eq 1 ] || continue
    fi
    names="$names $name"
    echo "=== fuzz: $name for $SECONDS_EACH s"
    run_one "$name" "$exe" "$seeds" </dev/null &
    running=$((running + 1))
    if [ $running -ge "$JOBS" ]; then
        wait
        running=0
    fi
done <"$LIST"
wait

if [ -z "$names" ]; then
    echo "fuzz: no such target:$*" >&2
    exit 2
fi

status=0
echo "=== fuzz: results"
for name in $names; do
    cat "$SCRATCH/$name.result"
    if grep -q ": FOUND" "$SCRATCH/$name.result"; then
        status=1
        echo "    see $FINDINGS/$name.log and $FINDINGS/$name-*"
    fi
done
if [ $status -eq 0 ]; then echo "=== fuzz: nothing found"; else echo "=== FUZZING FOUND DEFECTS"; fi
exit $status
