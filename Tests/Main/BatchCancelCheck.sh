#!/usr/bin/env bash
# A cancelled command-line batch always ends: a SIGINT at any moment of a run
# (before the first render, while the workers build their graphs, mid-render)
# makes it exit with 130, and "--fail-fast" with an unreadable first file makes
# it exit with 1, each within 5 s, at 1, 4 and 8 threads. A hang shows up as a
# run that is still there 20 s later (it is killed and the check fails). Every
# such run still leaves a clear record: its render report and the last line of
# its log carry the exit code, and no half-written output (a staging file) is
# left in its output folder.
#
#   BatchCancelCheck.sh <Lumora program> <preset> <scratch folder> [repeats]
#
# Each case runs `repeats` times (default 6), the repeats of a case side by
# side, so that a hang that strikes one run in three is all but certain to be
# met.
set -uo pipefail

LUMORA="$1"
PRESET="$2"
WORK="$3"
REPEATS="${4:-6}"
GUARD_S=20
LIMIT_MS=5000

rm -rf "$WORK"
mkdir -p "$WORK/good" "$WORK/failing"

le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }

# 12 s of 16-bit stereo noise at 48 kHz, copied ten times: a run long enough
# to be cancelled in the middle of its renders.
bytes=$((48000 * 4 * 12))
{
    printf "RIFF$(le32 $((36 + bytes)))WAVEfmt $(le32 16)$(le16 1)$(le16 2)$(le32 48000)$(le32 192000)$(le16 4)$(le16 16)data$(le32 "$bytes")"
    head -c "$bytes" /dev/urandom
} > "$WORK/good/take01.wav"
for n in 02 03 04 05 06 07 08 09 10; do
    cp "$WORK/good/take01.wav" "$WORK/good/take$n.wav"
done
cp "$WORK"/good/take*.wav "$WORK/failing/"
printf 'RIFF not really audio' > "$WORK/failing/000_unreadable.wav"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One run: <name> <threads> <delay after the preset has loaded, or "fail-fast">.
# Writes "<exit code> <ms from the signal (or the start) to the exit> <what happened>" to <name>.result.
one_run() {
    local name="$1" threads="$2" moment="$3"
    local dir="$WORK/$name" input="$WORK/good" extra=()
    mkdir -p "$dir"
    if [ "$moment" = fail-fast ]; then
        input="$WORK/failing"
        extra=(--fail-fast)
    fi

    local start
    start=$(now_ms)
    # timeout is the hang guard; it hands the SIGINT on to the run, and the run
    # starts with SIGINT at its default (not ignored, as a background job of
    # this script would have it).
    timeout -s KILL "$GUARD_S" "$LUMORA" --batch-process --input "$input" --preset "$PRESET" \
        --output-dir "$dir/out" --max-threads "$threads" --log-file "$dir/run.log" \
        --render-report "$dir/report.json" "${extra[@]}" > "$dir/stdout" 2> "$dir/stderr" &
    local pid=$!

    local from="$start" note="ran"
    if [ "$moment" != fail-fast ]; then
        # The moment is counted from the preset's loading, so that it means the
        # same on a fast machine and under a sanitizer.
        local waited=0
        while ! grep -q "^Loaded preset: " "$dir/stdout" 2> /dev/null && [ $waited -lt $((GUARD_S * 100)) ]; do
            sleep 0.01
            waited=$((waited + 1))
        done
        sleep "$moment"
        if grep -q "^Processing complete: " "$dir/stdout" 2> /dev/null; then
            note="finished before the signal"
        fi
        from=$(now_ms)
        kill -INT "$pid" 2> /dev/null
    fi

    wait "$pid"
    local rc=$?
    local end
    end=$(now_ms)
    echo "$rc $((end - from)) $note" > "$WORK/$name.result"
}

# What a run that ended with <exit code> leaves: "" when its record is whole, else what is wrong.
record_fault() {
    local dir="$WORK/$1" rc="$2"
    local last
    last=$(tr -d '\r' < "$dir/run.log" 2> /dev/null | tail -n 1)
    if [ "$last" != "=== Standalone Batch Processing Complete (exit code: $rc) ===" ]; then
        echo "the log ends with [$last]"
    elif ! grep -q "\"exitCode\": $rc}" "$dir/report.json" 2> /dev/null; then
        echo "no report with exit code $rc"
    elif ! grep -q "^=== Batch Processing Results ===$" "$dir/stdout"; then
        echo "no results block"
    elif [ -n "$(find "$dir/out" -name '*.part-*' 2> /dev/null)" ]; then
        echo "staging files left: $(find "$dir/out" -name '*.part-*' | head -n 3)"
    fi
}

failures=0
for threads in 1 4 8; do
    for moment in 0 0.05 0.25 fail-fast; do
        expected=130
        [ "$moment" = fail-fast ] && expected=1
        names=()
        for r in $(seq 1 "$REPEATS"); do
            name="t$threads-m$moment-r$r"
            names+=("$name")
            one_run "$name" "$threads" "$moment" &
        done
        wait
        line="threads $threads, moment $moment:"
        for name in "${names[@]}"; do
            read -r rc ms note < "$WORK/$name.result"
            line="$line $rc/${ms}ms"
            if [ "$rc" = 137 ]; then
                echo "HANG: $name still ran ${GUARD_S} s on (killed); its output:" >&2
                failures=$((failures + 1))
            elif [ "$rc" != "$expected" ] || [ "$ms" -gt "$LIMIT_MS" ] || [ "$note" != ran ]; then
                echo "FAIL: $name exited with $rc after $ms ms ($note), expected $expected within $LIMIT_MS ms; its output:" >&2
                failures=$((failures + 1))
            elif fault=$(record_fault "$name" "$rc") && [ -n "$fault" ]; then
                echo "FAIL: $name exited with $rc, but $fault; its output:" >&2
                failures=$((failures + 1))
            else
                continue
            fi
            sed 's/^/    /' "$WORK/$name/stdout" "$WORK/$name/stderr" | tail -n 20 >&2
        done
        echo "$line"
    done
done

if [ "$failures" -gt 0 ]; then
    echo "$failures cancelled runs did not end as they should" >&2
    exit 1
fi
rm -rf "$WORK"
echo "every cancelled run ended in time"
