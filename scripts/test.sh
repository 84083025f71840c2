#!/usr/bin/env bash
# Set up and test on a fresh Debian 12 machine: installs what is missing, checks the formatting
# of the C++ sources (.clang-format) and the layer order of the includes (check-layers.sh), then
#   1. regular build (gcc) and the whole test suite;
#   2. ThreadSanitizer build (gcc) and the whole test suite;
#   3. one clang build with AddressSanitizer + UndefinedBehaviorSanitizer, clang's
#      thread-safety analysis, the fuzz targets and the benchmarks (built, not run): the whole
#      test suite (which also replays the committed fuzz seeds), the naming check
#      (check-naming.sh, clang-tidy over that build's compile database), then every fuzz
#      target for a short fixed time.
# Usage: scripts/test.sh                  all three
#        TARNWELL_TSAN=0 scripts/test.sh   without the ThreadSanitizer build
#        TARNWELL_CLANG=0 scripts/test.sh  without the clang build (no ASan/UBSan, no fuzzing)
#        TARNWELL_FUZZ_SECONDS=N           seconds per fuzz target (default 10; 0 skips fuzzing)
#        TARNWELL_PACKAGE=1 scripts/test.sh  also build and check the Debian packages
#                                            (scripts/package.sh: about 3.5 minutes more on 2 cores)
# As root, after the regular suite, the agent also runs under its unit's restrictions rebuilt by
# hand (packaging/sandbox-check.sh, about 20 s).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

echo "== formatting"
scripts/check-format.sh
echo "== layers"
scripts/check-layers.sh
scripts/check-layers.sh --self-test

jobs=$(nproc)
# Unity builds (sources compiled in batches, so the gRPC, protobuf and GoogleTest headers are
# parsed once per batch instead of once per file) take about half the time of the gcc builds and
# four fifths of the clang build. A plain build (the default of CMakeLists.txt) still compiles
# every file on its own.
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTARNWELL_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 180
}

# Line tables are all the debug information a failure report needs (sanitizer stacks, gdb
# backtraces); full debug information makes every compile and link markedly slower. The
# sanitizer builds also compile at -O1, which both sanitizers are designed for.
regular_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

echo "== regular build"
run_suite build "${regular_flags[@]}"
if [ "$(id -u)" -eq 0 ] && unshare --mount --ipc --uts true 2>/dev/null; then
  echo "== the agent under its unit's restrictions"
  packaging/sandbox-check.sh build/src/main/osrik-tarnwell build/tools/tarnwell-gateway-sim \
    build/tools/tarnwell-device-sim
else
  echo "== sandbox check skipped: needs root and mount namespaces"
fi
if [ "${TARNWELL_PACKAGE:-0}" = "1" ]; then
  echo "== Debian packages"
  scripts/package.sh
fi
if [ "${TARNWELL_TSAN:-1}" != "0" ]; then
  echo "== ThreadSanitizer build"
  run_suite build-tsan "${sanitizer_flags[@]}" -DTARNWELL_SANITIZE=thread
fi
if [ "${TARNWELL_CLANG:-1}" != "0" ]; then
  echo "== clang build: AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets"
  CC=clang-14 CXX=clang++-14 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-clang "${sanitizer_flags[@]}" -DTARNWELL_SANITIZE=address -DTARNWELL_FUZZ=ON \
    -DTARNWELL_BUILD_BENCH=ON
  echo "== naming (clang-tidy over the clang build's compile database)"
  scripts/check-naming.sh build-clang
  seconds=${TARNWELL_FUZZ_SECONDS:-10}
  if [ "$seconds" != "0" ]; then
    echo "== fuzz targets, ${seconds}s each"
    scripts/fuzz.sh -t "$seconds"
  fi
fi
