#!/usr/bin/env bash
# Builds the libFuzzer targets (CMakePresets.json "fuzz": clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, build/fuzz) and runs every target for the
# given number of seconds (default 300), each with its seed corpus, its saved
# regressions and its dictionary (Fuzz/dict/<target>.dict). Not part of CI.
#   scripts/fuzz.sh [seconds] [target...]
# LUMORA_FUZZ_PARALLEL (default 3) targets run at a time. The working corpus
# of each target grows in build/fuzz/corpus/<target>; inputs that crash, hang
# or break a reader's promise land in build/fuzz/findings/<target>/, and the
# end prints executions per second and the findings of every target. Copy a
# finding into Fuzz/regressions/<target>/ once it is understood.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET="${1:-300}"
shift || true
PARALLEL="${LUMORA_FUZZ_PARALLEL:-3}"
JOBS="${LUMORA_JOBS:-3}"
BUILD="$ROOT/build/fuzz"
FUZZ="$ROOT/Fuzz"

ALL_TARGETS=(json xml graph_json graph_xml preset_state storage_strings crash_marker crash_report scrubber)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL_TARGETS[@]}")

if [ -z "${CCACHE_DIR:-}" ] && [ -n "${HOME:-}" ]; then
    export CCACHE_DIR="$HOME/.cache/ccache"
fi

mkdir -p "$BUILD"
(cd "$ROOT" && cmake --preset fuzz) >"$BUILD/configure.log" 2>&1 || {
    echo "fuzz.sh: configuring failed; see $BUILD/configure.log" >&2
    tail -n 25 "$BUILD/configure.log" >&2
    exit 1
}
cmake --build "$BUILD" -j "$JOBS" --target lumora_fuzzers

SEEDS="$BUILD/seeds"
rm -rf "$SEEDS"
"$BUILD/Fuzz/lumora_fuzz_seeds" --write-seeds "$SEEDS"

# Inputs of the fuzzers' own size limit or less; larger saved inputs (deep
# nesting) still replay in the regression test.
MAX_LEN="${LUMORA_FUZZ_MAX_LEN:-8192}"

run_target() {
    local target="$1"
    local corpus="$BUILD/corpus/$target"
    local findings="$BUILD/findings/$target"
    local log="$BUILD/logs/$target.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    [ -d "$SEEDS/$target" ] && cp -n "$SEEDS/$target"/* "$corpus"/ 2>/dev/null || true
    [ -d "$FUZZ/corpus/$target" ] && cp -n "$FUZZ/corpus/$target"/* "$corpus"/ 2>/dev/null || true

    local extra=()
    [ -d "$FUZZ/regressions/$target" ] && extra+=("$FUZZ/regressions/$target")

    # -fork keeps fuzzing after a finding; each finding is written to $findings.
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:detect_odr_violation=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$BUILD/Fuzz/fuzz_$target" \
        -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$MAX_LEN" -dict="$FUZZ/dict/$target.dict" \
        -artifact_prefix="$findings/" -print_final_stats=1 \
        -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        "$corpus" "${extra[@]}" >"$log" 2>&1 || true
}

echo "fuzz.sh: ${#TARGETS[@]} targets, $SECONDS_PER_TARGET s each, $PARALLEL at a time"
running=0
for target in "${TARGETS[@]}"; do
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$PARALLEL" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

printf '\n%-16s %12s %10s %9s\n' target execs/s corpus findings
status=0
for target in "${TARGETS[@]}"; do
    log="$BUILD/logs/$target.log"
    # The last status line of the fork mode: "#<total runs>: ... time: <seconds>s".
    last=$(grep -E '^#[0-9]+: .* time: [0-9]+s' "$log" | tail -1 || true)
    runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
    took=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<<"$last")
    if [ -n "$runs" ] && [ -n "$took" ] && [ "$took" -gt 0 ]; then
        rate=$(( runs / took ))
    else
        rate="?"
    fi
    corpus=$(ls "$BUILD/corpus/$target" | wc -l)
    found=$(ls "$BUILD/findings/$target" 2>/dev/null | wc -l)
    [ "$found" -gt 0 ] && status=1
    printf '%-16s %12s %10s %9s\n' "$target" "$rate" "$corpus" "$found"
done
[ "$status" -ne 0 ] && echo "fuzz.sh: findings in build/fuzz/findings/<target>/ (logs in build/fuzz/logs/)"
exit "$status"
