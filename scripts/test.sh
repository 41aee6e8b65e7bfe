#!/usr/bin/env bash
# Sets up, builds and runs every test; the exit code is non-zero when any fails.
# GUI tests run under a virtual X server. Every build treats warnings in project
# code as errors. The tests run first in the optimised build with debug
# information (CMakePresets.json "relwithdebinfo"), then once more in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer ("asan", leaks included)
# and once more in a build with ThreadSanitizer ("tsan", a reported race fails
# the test that showed it). LUMORA_SKIP_SANITIZERS=1 skips both sanitizer passes.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
JOBS="${LUMORA_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"

run_ctest() {
    local dir="$1"
    shift
    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
        ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$JOBS" "$@"
}

start=$(date +%s)

# The example script shares this build folder with tests and benchmarks off.
bash scripts/build.sh relwithdebinfo -DLUMORA_WERROR=ON -DLUMORA_BUILD_TESTS=ON -DLUMORA_BUILD_BENCHMARKS=ON
run_ctest build/relwithdebinfo

if [ "${LUMORA_SKIP_SANITIZERS:-0}" != "1" ]; then
    bash scripts/build.sh asan -DLUMORA_WERROR=ON
    ASAN_OPTIONS="detect_leaks=1:strict_string_checks=0:detect_odr_violation=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        run_ctest build/asan

    bash scripts/build.sh tsan -DLUMORA_WERROR=ON
    TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp" \
        run_ctest build/tsan
fi

echo "test.sh: finished in $(( $(date +%s) - start )) s"
