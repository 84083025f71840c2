#!/usr/bin/env bash
# Fails (status 1) when a C++ source under src/ tools/ tests/ bench/ fuzz/ is not formatted
# as .clang-format says; prints the places.
#
#   scripts/check-format.sh [repo-dir]       (default: the current directory)
set -euo pipefail
repo=${1:-.}
cd "$repo"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$CLANG_FORMAT" >/dev/null || { echo "check-format.sh: $CLANG_FORMAT not found" >&2; exit 2; }
[ -f .clang-format ] || { echo "check-format.sh: no .clang-format in $(pwd)" >&2; exit 2; }
dirs=()
for d in src tools tests bench fuzz; do [ -d "$d" ] && dirs+=("$d"); done
mapfile -t sources < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) \
  -not -path '*/build*' -not -name '*.pb.h' -not -name '*.pb.cc' | sort)
if "$CLANG_FORMAT" --dry-run -Werror --style=file "${sources[@]}"; then
  echo "check-format.sh: ${#sources[@]} files formatted"
else
  echo "check-format.sh: unformatted files above; run: $CLANG_FORMAT -i --style=file <file>" >&2
  exit 1
fi
