#!/usr/bin/env bash
# Batch rendering benchmark (not run in CI). Generates a corpus of WAV files and
# renders it with Examples/benchmark_chain.lumorafx (gain, 80 Hz high-pass,
# compressor, 24-bit WAV normalised to -14 LUFS) at --max-threads 1 to
# min(8, processors), printing per thread count the wall time, the real-time
# factor (seconds of audio rendered per second of wall time), the peak
# memory of the run (GNU time -v), its exit code and the CPU time (user + system)
# per second of audio.
#
#   Benchmarks/batch_benchmark.sh [--files N] [--seconds S] [--threads "1 2 4"] [--repeat R] [--bin PATH] [--work DIR] [--preset FILE] [--peer]
#
# --peer times SoX (Debian's `sox`, installed by scripts/setup.sh) on the same corpus
# beside Lumora instead: per thread count, each repeat runs Lumora, SoX with an fsync
# of each output and plain SoX one after the other (xargs -P <threads>, one sox per
# file: gain, 80 Hz high-pass, a compand like the preset's compressor and a gain per
# file measured beforehand, untimed), and prints the medians, Lumora's wall time as a
# ratio of both SoX runs, the CPU per second of audio of each and the load average
# before the thread count's runs. SoX does less than the preset: no loudness pass and
# no true-peak ceiling.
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
PEER=0

while [ $# -gt 0 ]; do
    case "$1" in
        --files) FILES="$2"; shift 2 ;;
        --seconds) SECONDS_PER_FILE="$2"; shift 2 ;;
        --threads) THREADS="$2"; shift 2 ;;
        --repeat) REPEAT="$2"; shift 2 ;;
        --bin) BIN="$2"; shift 2 ;;
        --work) WORK="$2"; shift 2 ;;
        --preset) PRESET="$2"; shift 2 ;;
        --peer) PEER=1; shift ;;
        -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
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
case "$REPEAT" in
    ''|*[!0-9]*|0) echo "batch_benchmark: --repeat takes a whole number of at least 1" >&2; exit 2 ;;
esac

# wall_of / cpu_of / rss_of <GNU time -v file>: seconds, CPU seconds (user + system), KiB.
wall_of ()
{
    awk -F': ' '/Elapsed \(wall clock\) time/ {
        n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; printf "%.3f", s }' "$1"
}
cpu_of ()
{
    awk -F': ' '/User time \(seconds\)/ { u = $2 } /System time \(seconds\)/ { s = $2 } END { printf "%.3f", u + s }' "$1"
}
rss_of ()
{
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"
}
median ()
{
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'
}
# Milliseconds of CPU per second of audio.
cpu_per_audio_ms ()
{
    awk -v c="$1" -v a="$AUDIO_SECONDS" 'BEGIN { printf "%.2f", c * 1000 / a }'
}

# run_lumora <threads> <time file>: one batch run into a fresh output folder; prints its exit code.
run_lumora ()
{
    local out="$WORK/out-$1"
    rm -rf "$out"
    mkdir -p "$out"
    sync
    set +e
    /usr/bin/time -v -o "$2" "$BIN" --batch-process --input "$CORPUS" \
        --preset "$PRESET" --output-dir "$out" --max-threads "$1" \
        >"$WORK/run-$1.log" 2>&1
    local run_code=$?
    set -e
    echo "$run_code"
}

if [ "$PEER" -eq 0 ]; then
    echo "corpus: $FILES x ${SECONDS_PER_FILE} s stereo 48 kHz 24-bit ($AUDIO_SECONDS s of audio), $(nproc) processors; median of $REPEAT runs"
    printf '%-8s %12s %14s %14s %8s %14s\n' threads wall_s realtime_x peak_rss_mb exit cpu_ms_per_s
    for t in $THREADS; do
        walls=""
        cpus=""
        peak=0
        code=0
        for r in $(seq 1 "$REPEAT"); do
            TIMES="$WORK/time-$t.txt"
            run_code=$(run_lumora "$t" "$TIMES")
            [ "$run_code" -ne 0 ] && code=$run_code
            walls="$walls $(wall_of "$TIMES")"
            cpus="$cpus $(cpu_of "$TIMES")"
            rss=$(rss_of "$TIMES")
            [ "$rss" -gt "$peak" ] && peak=$rss
        done
        wall=$(median $walls)
        rss=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
        rtf=$(awk -v a="$AUDIO_SECONDS" -v w="$wall" 'BEGIN { if (w > 0) printf "%.1f", a / w; else print "inf" }')
        printf '%-8s %12s %14s %14s %8s %14s\n' "$t" "$wall" "$rtf" "$rss" "$code" "$(cpu_per_audio_ms "$(median $cpus)")"
    done
    exit 0
fi

# Peer mode.
if ! command -v sox >/dev/null 2>&1; then
    echo "batch_benchmark: --peer needs sox; run scripts/setup.sh" >&2
    exit 2
fi

# The SoX chain: the preset's gain, its 80 Hz high-pass and a compand with the
# compressor's threshold (-18 dB), ratio (3:1), attack (1 ms) and release (100 ms).
SOX_CHAIN="gain -1 highpass 80 compand 0.001,0.1 -70,-70,-18,-18,0,-12 0 -90 0"
# Before the timed runs, per file: the gain that brings the chain's output to the
# preset's level target (-14), from SoX's own RMS level of the chain's output
# (SoX has no loudness meter; the gain only has to be a plausible per-file value).
PEER_LIST="$WORK/peer-${FILES}x${SECONDS_PER_FILE}s.txt"
if [ ! -f "$PEER_LIST" ]; then
    : >"$PEER_LIST.part"
    for f in "$CORPUS"/*.wav; do
        # shellcheck disable=SC2086
        rms=$(sox "$f" -n $SOX_CHAIN stats 2>&1 | awk '/^RMS lev dB/ { print $4 }')
        gain=$(awk -v r="$rms" 'BEGIN { printf "%.2f", -14 - r }')
        printf '%s %s\n' "$f" "$gain" >>"$PEER_LIST.part"
    done
    mv "$PEER_LIST.part" "$PEER_LIST"
fi

# run_sox <threads> <fsync 0|1> <time file>: one sox per file, <threads> at a time, into a
# fresh output folder, as 24-bit WAV. With fsync, each output is flushed to disk (sync FILE)
# before its job ends, as Lumora commits each of its outputs.
run_sox ()
{
    local out="$WORK/sox-out-$1-$2"
    rm -rf "$out"
    mkdir -p "$out"
    sync
    set +e
    # Each line of the list is "<file> <gain>"; xargs appends them to the fixed arguments.
    # shellcheck disable=SC2016
    /usr/bin/time -v -o "$3" xargs -P "$1" -L 1 sh -c \
        'o="$1/$(basename "$4")"; sox "$4" -b 24 "$o" $3 gain "$5" || exit 255; [ "$2" = 0 ] || sync "$o"' \
        sh "$out" "$2" "$SOX_CHAIN" <"$PEER_LIST" >"$WORK/sox-$1-$2.log" 2>&1
    local run_code=$?
    set -e
    echo "$run_code"
}

echo "corpus: $FILES x ${SECONDS_PER_FILE} s stereo 48 kHz 24-bit ($AUDIO_SECONDS s of audio), $(nproc) processors;" \
    "Lumora, SoX with fsync and plain SoX interleaved, median of $REPEAT runs each"
printf '%-8s %10s %10s %10s %10s %10s %12s %12s %12s %6s %s\n' threads lumora_s sox_sync_s sox_s \
    x_sox_sync x_sox lumora_cpu_ms sox_sync_cpu sox_cpu_ms exit load_avg
for t in $THREADS; do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    lw="" lc="" sw="" sc="" pw="" pc=""
    code=0
    for r in $(seq 1 "$REPEAT"); do
        T="$WORK/time-peer.txt"
        c=$(run_lumora "$t" "$T"); [ "$c" -ne 0 ] && code=$c
        lw="$lw $(wall_of "$T")" lc="$lc $(cpu_of "$T")"
        c=$(run_sox "$t" 1 "$T"); [ "$c" -ne 0 ] && code=$c
        sw="$sw $(wall_of "$T")" sc="$sc $(cpu_of "$T")"
        c=$(run_sox "$t" 0 "$T"); [ "$c" -ne 0 ] && code=$c
        pw="$pw $(wall_of "$T")" pc="$pc $(cpu_of "$T")"
    done
    l=$(median $lw) s=$(median $sw) p=$(median $pw)
    printf '%-8s %10s %10s %10s %10s %10s %12s %12s %12s %6s %s\n' "$t" "$l" "$s" "$p" \
        "$(awk -v a="$l" -v b="$s" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')" \
        "$(awk -v a="$l" -v b="$p" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')" \
        "$(cpu_per_audio_ms "$(median $lc)")" "$(cpu_per_audio_ms "$(median $sc)")" \
        "$(cpu_per_audio_ms "$(median $pc)")" "$code" "$load"
done
