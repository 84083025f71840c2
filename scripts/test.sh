#!/usr/bin/env bash
# Set up and test on a fresh Debian 12 machine: installs what is missing, builds the
# project twice (regular and ThreadSanitizer) and runs the whole test suite in both.
# Usage: scripts/test.sh            both builds
#        TARNWELL_TSAN=0 scripts/test.sh   regular build only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTARNWELL_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 180
}

echo "== regular build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${TARNWELL_TSAN:-1}" != "0" ]; then
  echo "== ThreadSanitizer build"
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_SANITIZE=thread
fi
