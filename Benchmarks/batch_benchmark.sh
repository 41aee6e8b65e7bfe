#!/usr/bin/env bash
# Batch rendering benchmark (not run in CI). Generates a corpus of WAV files and
# renders it with Examples/benchmark_chain.lumorafx (gain, 80 Hz high-pass,
# compressor, 24-bit WAV normalised to -14 LUFS) at --max-threads 1 to
# min(8, processors), printing per thread count the wall time, the real-time
# factor (seconds of audio rendered per second of wall time) and the peak
# memory of the run (GNU time -v).
#
#   Benchmarks/batch_benchmark.sh [--files N] [--seconds S] [--threads "1 2 4"] [--repeat R] [--bin PATH] [--work DIR] [--preset FILE]
#
# Defaults: 64 files of 10 s stereo 48 kHz 24-bit; the Lumora of build/relwithdebinfo
# (build it first); work folder build/batch-benchmark; 3 runs per thread count, of
# which the median wall time and the highest peak memory are printed. Before each
# run the previous run's output is deleted and flushed (sync), so that its
# write-out does not fall into the next run. Run it on an otherwise idle machine:
# the figures of a busy one are rough.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FILES=64
SECONDS_PER_FILE=10
THREADS=""
REPEAT=3
BIN="$ROOT/build/relwithdebinfo/Source/Lumora"
WORK="$ROOT/build/batch-benchmark"
PRESET="$ROOT/Examples/benchmark_chain.lumorafx"

while [ $# -gt 0 ]; do
    case "$1" in
        --files) FILES="$2"; shift 2 ;;
        --seconds) SECONDS_PER_FILE="$2"; shift 2 ;;
        --threads) THREADS="$2"; shift 2 ;;
        --repeat) REPEAT="$2"; shift 2 ;;
        --bin) BIN="$2"; shift 2 ;;
        --work) WORK="$2"; shift 2 ;;
        --preset) PRESET="$2"; shift 2 ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) echo "batch_benchmark: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ ! -x "$BIN" ]; then
    echo "batch_benchmark: $BIN not found; build first (bash scripts/build.sh)" >&2
    exit 2
fi
if [ ! -x /usr/bin/time ]; then
    echo "batch_benchmark: GNU time (/usr/bin/time) is missing; run scripts/setup.sh" >&2
    exit 2
fi

if [ -z "$THREADS" ]; then
    max=$(nproc)
    [ "$max" -gt 8 ] && max=8
    THREADS="$(seq 1 "$max" | tr '\n' ' ')"
fi

mkdir -p "$WORK"
CORPUS="$WORK/corpus-${FILES}x${SECONDS_PER_FILE}s"
if [ ! -f "$CORPUS/.complete" ]; then
    rm -rf "$CORPUS"
    mkdir -p "$CORPUS"
    c++ -O2 -o "$WORK/make_test_wavs" "$ROOT/scripts/make_test_wavs.cpp"
    "$WORK/make_test_wavs" "$CORPUS" "$FILES" "$SECONDS_PER_FILE" 48000 2 24
    touch "$CORPUS/.complete"
fi
AUDIO_SECONDS=$(awk -v n="$FILES" -v s="$SECONDS_PER_FILE" 'BEGIN { printf "%.3f", n * s }')

echo "corpus: $FILES x ${SECONDS_PER_FILE} s stereo 48 kHz 24-bit ($AUDIO_SECONDS s of audio), $(nproc) processors; median of $REPEAT runs"
printf '%-8s %12s %14s %14s %8s\n' threads wall_s realtime_x peak_rss_mb exit
case "$REPEAT" in
    ''|*[!0-9]*|0) echo "batch_benchmark: --repeat takes a whole number of at least 1" >&2; exit 2 ;;
esac

for t in $THREADS; do
    OUT="$WORK/out-$t"
    walls=""
    peak=0
    code=0
    for r in $(seq 1 "$REPEAT"); do
        rm -rf "$OUT"
        mkdir -p "$OUT"
        sync
        TIMES="$WORK/time-$t.txt"
        set +e
        /usr/bin/time -v -o "$TIMES" "$BIN" --batch-process --input "$CORPUS" \
            --preset "$PRESET" --output-dir "$OUT" --max-threads "$t" \
            >"$WORK/run-$t.log" 2>&1
        run_code=$?
        set -e
        [ "$run_code" -ne 0 ] && code=$run_code
        wall=$(awk -F': ' '/Elapsed \(wall clock\) time/ {
            n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; printf "%.3f", s }' "$TIMES")
        rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$TIMES")
        walls="$walls $wall"
        [ "$rss" -gt "$peak" ] && peak=$rss
    done
    wall=$(printf '%s\n' $walls | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }')
    rss=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
    rtf=$(awk -v a="$AUDIO_SECONDS" -v w="$wall" 'BEGIN { if (w > 0) printf "%.1f", a / w; else print "inf" }')
    printf '%-8s %12s %14s %14s %8s\n' "$t" "$wall" "$rtf" "$rss" "$code"
done
