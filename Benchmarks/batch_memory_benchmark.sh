#!/usr/bin/env bash
# Batch memory benchmark (not run in CI). A batch must not grow with the number
# of files it has finished: the peak memory (GNU time -v) of a batch of many
# short files is compared with that of the same batch of a few files, at each
# thread count, through Benchmarks/batch_benchmark.sh.
#
#   Benchmarks/batch_memory_benchmark.sh [--small N] [--large N] [--seconds S] [--threads "1 8"] [--limit PERCENT] [--bin PATH] [--work DIR] [--preset FILE]
#
# Defaults: 20 and 1000 files of 0.2 s, 1 and 8 threads, a limit of 25 % growth, the
# batch benchmark's preset (Examples/gain_two_outputs.lumorafx loads the preset
# afresh for every output of every file).
# Prints one line per thread count (both peaks, the growth, and "ok" or "over")
# and exits 1 when some thread count is over the limit.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SMALL=20 LARGE=1000 THREADS="1 8" LIMIT=25
# --seconds, --bin, --work and --preset go to the batch benchmark as they are.
PASSED=(--seconds 0.2 --work "$ROOT/build/batch-memory-benchmark")

while [ $# -gt 0 ]; do
    case "$1" in
        --small) SMALL="$2"; shift 2 ;;
        --large) LARGE="$2"; shift 2 ;;
        --threads) THREADS="$2"; shift 2 ;;
        --limit) LIMIT="$2"; shift 2 ;;
        -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
        --seconds|--bin|--work|--preset) PASSED+=("$1" "$2"); shift 2 ;;
        *) echo "batch_memory_benchmark: unknown argument $1" >&2; exit 2 ;;
    esac
done

peaks_for ()
{
    # The batch benchmark's table: threads, wall, real-time factor, peak MB, exit.
    bash "$ROOT/Benchmarks/batch_benchmark.sh" --files "$1" --threads "$THREADS" --repeat 1 "${PASSED[@]}" \
        | awk 'NR > 2 { print $1, $4, $5 }'
}

small_table="$(peaks_for "$SMALL")"
large_table="$(peaks_for "$LARGE")"

echo "peak memory of $LARGE files against $SMALL files (limit +$LIMIT %)"
printf '%-8s %14s %14s %10s %6s\n' threads "small_mb" "large_mb" growth verdict
status=0
for t in $THREADS; do
    small=$(printf '%s\n' "$small_table" | awk -v t="$t" '$1 == t { print $2 }')
    large=$(printf '%s\n' "$large_table" | awk -v t="$t" '$1 == t { print $2 }')
    codes=$(printf '%s\n%s\n' "$small_table" "$large_table" | awk -v t="$t" '$1 == t && $3 != 0 { print $3 }')
    growth=$(awk -v s="$small" -v l="$large" 'BEGIN { printf "%.1f", (l / s - 1) * 100 }')
    verdict=$(awk -v g="$growth" -v lim="$LIMIT" 'BEGIN { print (g <= lim) ? "ok" : "over" }')
    [ -n "$codes" ] && verdict="failed"
    [ "$verdict" != "ok" ] && status=1
    printf '%-8s %14s %14s %9s%% %6s\n' "$t" "$small" "$large" "$growth" "$verdict"
done
exit $status
