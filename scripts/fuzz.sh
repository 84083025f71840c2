#!/usr/bin/env bash
# Builds and runs the fuzz targets of fuzz/ (clang, ASan + UBSan, libFuzzer).
# Usage: scripts/fuzz.sh [-t SECONDS] [TARGET...]
#   -t SECONDS  how long each target runs (default 60; 0 runs until interrupted)
#   TARGET      names as in fuzz/CMakeLists.txt (json_document, settings_yaml, ...); all when none
#   scripts/fuzz.sh -l  lists the targets.
# Inputs found to be new are kept in build-clang/fuzz-corpus/<target> (the committed seeds in
# fuzz/corpus/<target> are only read); a failing input is written to
# build-clang/fuzz-artifacts/<target>/ and the script ends with status 1 after all targets ran.
# Replay one with: build-clang/fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
if [ "${1:-}" = "-l" ]; then
  sed -n 's/^tarnwell_fuzz(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt | grep -v '^settings_\$'
  echo settings_json settings_toml settings_yaml settings_ini settings_properties settings_dotenv settings_hcl | tr ' ' '\n'
  exit 0
fi
if [ "${1:-}" = "-t" ]; then
  seconds=$2
  shift 2
fi
dir=${TARNWELL_CLANG_DIR:-build-clang}
if [ ! -f "$dir/CMakeCache.txt" ] || ! grep -q '^TARNWELL_FUZZ:BOOL=ON' "$dir/CMakeCache.txt"; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWELL_BUILD_BENCH=OFF -DTARNWELL_SANITIZE=address -DTARNWELL_FUZZ=ON >/dev/null
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <("$0" -l)
fi
build=()
for t in "${targets[@]}"; do build+=("fuzz_$t"); done
cmake --build "$dir" -j "$(nproc)" --target "${build[@]}"

dict_of() {
  case $1 in
    json_document | request_answer | settings_json) echo fuzz/dict/json.dict ;;
    settings_yaml | scenario) echo fuzz/dict/yaml.dict ;;
    settings_* ) echo fuzz/dict/text_settings.dict ;;
    gateway_command | convert_config) echo fuzz/dict/protobuf.dict ;;
  esac
}

failed=()
for t in "${targets[@]}"; do
  corpus="$dir/fuzz-corpus/$t"
  artifacts="$dir/fuzz-artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  args=(-timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/")
  ((seconds > 0)) && args+=(-max_total_time="$seconds")
  dict=$(dict_of "$t")
  [ -n "$dict" ] && args+=(-dict="$dict")
  echo "== fuzz $t (${seconds}s)"
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$dir/fuzz/fuzz_$t" "${args[@]}" "$corpus" "fuzz/corpus/$t" >"$artifacts/last.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$artifacts/last.log"
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$artifacts/last.log" | tr '\n' ' '
    echo
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $dir/fuzz-artifacts/)"
  exit 1
fi
