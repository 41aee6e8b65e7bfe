#!/usr/bin/env bash
# Configures and builds Lumora into build/<name> (default build/release).
#   scripts/build.sh [name] [extra cmake arguments...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NAME="${1:-release}"
shift || true
BUILD_DIR="$ROOT/build/$NAME"
JOBS="${LUMORA_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
