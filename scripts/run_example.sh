#!/usr/bin/env bash
# Sets up and builds Lumora, makes a few short WAV files and renders them from
# the command line with the bundled example preset (Input -> Gain -> a 24-bit
# WAV output and a FLAC output normalised to -16 LUFS). Prints the output folder
# and its files; exits with the batch run's exit code.
#
#   LUMORA_EXAMPLE_DIR   working folder (default: build/example)
#   LUMORA_SKIP_BUILD=1  use the Lumora already built in build/relwithdebinfo
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BIN="$ROOT/build/relwithdebinfo/Source/Lumora"
if [ "${LUMORA_SKIP_BUILD:-0}" != "1" ] || [ ! -x "$BIN" ]; then
    bash scripts/setup.sh
    bash scripts/build.sh relwithdebinfo -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCHMARKS=OFF
fi

WORK="${LUMORA_EXAMPLE_DIR:-$ROOT/build/example}"
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"
rm -rf "$WORK/input" "$WORK/output"
mkdir -p "$WORK/input" "$WORK/output"

# Test material without any audio tool: three 3-second stereo 48 kHz 24-bit takes.
c++ -O2 -o "$WORK/make_test_wavs" scripts/make_test_wavs.cpp
"$WORK/make_test_wavs" "$WORK/input" 3 3.0 48000 2 24

set +e
"$BIN" --batch-process --input "$WORK/input" --preset Examples/gain_two_outputs.lumorafx \
    --output-dir "$WORK/output"
code=$?
set -e

echo
echo "Output folder: $WORK/output"
ls -l "$WORK/output"
exit "$code"
