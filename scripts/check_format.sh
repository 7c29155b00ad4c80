#!/usr/bin/env bash
# Checks that every C++ file of the repository is formatted by the checked-in
# .clang-format (clang-format 16). Prints the files that differ and how to fix
# them; exits 1 when any does.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find cmd internal lib tests bench fuzz -name '*.cpp' -o -name '*.hpp' 2>/dev/null)
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format-16 --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "format: ${#bad[@]} of ${#files[@]} files differ from .clang-format:"
  printf '  %s\n' "${bad[@]}"
  echo "fix with: clang-format-16 -i ${bad[*]}"
  exit 1
fi
echo "format: all ${#files[@]} C++ files match .clang-format"
