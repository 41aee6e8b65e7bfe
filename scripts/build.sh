#!/usr/bin/env bash
# Configures and builds Lumora from a preset of CMakePresets.json into build/<preset>
# (default: relwithdebinfo).
#   scripts/build.sh [relwithdebinfo|asan|tsan] [extra cmake arguments...]
# The configure output is kept in build/<preset>/configure.log.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NAME="${1:-relwithdebinfo}"
shift || true
BUILD_DIR="$ROOT/build/$NAME"
JOBS="${LUMORA_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"

presets="$(cd "$ROOT" && cmake --list-presets=configure 2>/dev/null | sed -n 's/^ *"\([^"]*\)".*/\1/p')"
if ! grep -qx -- "$NAME" <<<"$presets"; then
    echo "build.sh: no configure preset '$NAME' in CMakePresets.json; presets: $(echo $presets)" >&2
    exit 2
fi

# ccache keeps its files in CCACHE_DIR, else below HOME, else (HOME unset) beside the builds.
if [ -z "${CCACHE_DIR:-}" ]; then
    if [ -n "${HOME:-}" ]; then
        CCACHE_DIR="$HOME/.cache/ccache"
    else
        CCACHE_DIR="$ROOT/build/.ccache"
        echo "build.sh: HOME is not set; ccache uses $CCACHE_DIR"
    fi
fi
export CCACHE_DIR
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"

mkdir -p "$BUILD_DIR"
LOG="$BUILD_DIR/configure.log"
start=$(date +%s)
if ! (cd "$ROOT" && cmake --preset "$NAME" "$@") >"$LOG" 2>&1; then
    echo "build.sh: configuring '$NAME' failed; the whole output is in $LOG; its end:" >&2
    tail -n 25 "$LOG" >&2
    exit 1
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
echo "build.sh: $NAME built in $(( $(date +%s) - start )) s with $JOBS jobs"
