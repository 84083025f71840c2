#!/usr/bin/env bash
# Fails (status 1) when a name in src/ tools/ tests/ bench/ fuzz/ (sources and headers) does not
# follow .clang-tidy's naming scheme; prints each one. Runs only readability-identifier-naming,
# on every core, over the translation units of a build's compile database (default: the clang
# build, build-clang/compile_commands.json; the generated protobuf sources are left out).
#
#   scripts/check-naming.sh [build-dir]
#   scripts/check-naming.sh --fix [build-dir]   renames what it can instead, on a tree without
#                                               uncommitted changes (see the renaming commit's
#                                               message for what needs a hand)
set -euo pipefail
cd "$(dirname "$0")/.."
fix=()
if [ "${1:-}" = "--fix" ]; then
  fix=(-fix)
  shift
fi
build=${1:-build-clang}
repo=$(pwd)
RUN_CLANG_TIDY=${RUN_CLANG_TIDY:-run-clang-tidy-14}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy-14}
command -v "$RUN_CLANG_TIDY" >/dev/null || { echo "check-naming.sh: $RUN_CLANG_TIDY not found" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "check-naming.sh: no $build/compile_commands.json (configure $build first)" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$RUN_CLANG_TIDY" -clang-tidy-binary "$(command -v "$CLANG_TIDY")" \
  -clang-apply-replacements-binary "$(command -v clang-apply-replacements-14 || echo clang-apply-replacements)" \
  -p "$build" -j "$(nproc)" -quiet "${fix[@]}" -checks='-*,readability-identifier-naming' \
  -header-filter="^$repo/(src|tools|tests|bench|fuzz)/" \
  '^(?!.*\.pb\.cc$).*' >"$out" 2>&1 || status=$?
if [ ${#fix[@]} -gt 0 ]; then
  # clang-tidy 14 writes some renames over a lambda's capture default; put those back.
  mapfile -t changed < <(git diff --name-only -- src tools tests bench fuzz)
  [ ${#changed[@]} -eq 0 ] || scripts/naming-fix-captures.py "${changed[@]}"
fi
# One finding per place: a header seen by several translation units is reported by each.
findings=$(sed "s/\x1b\[[0-9;]*m//g" "$out" | grep -E '^/.*: (warning|error): ' | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "check-naming.sh: $(echo "$findings" | wc -l) names above do not follow .clang-tidy" >&2
  [ ${#fix[@]} -gt 0 ] || exit 1
elif [ "$status" != 0 ]; then
  cat "$out"
  echo "check-naming.sh: clang-tidy failed (status $status)" >&2
  exit 1
else
  echo "check-naming.sh: names follow .clang-tidy"
fi
