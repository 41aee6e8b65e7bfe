#!/usr/bin/env bash
# Sets up, builds and starts Lumora.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
bash scripts/build.sh relwithdebinfo -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCHMARKS=OFF
"$ROOT/build/relwithdebinfo/Source/Lumora" "$@"
