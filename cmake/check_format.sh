#!/usr/bin/env bash
# Fails when a C or C++ file differs from its clang-format 14 layout (.clang-format), naming
# each such file. With --fix, reformats them instead.
# usage: cmake/check_format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

want=14
tool=${CLANG_FORMAT:-clang-format}
if ! version=$("$tool" --version 2>/dev/null); then
  echo "check_format: $tool not found; apt-get install -y clang-format" >&2
  exit 1
fi
if [[ ! $version =~ version\ ([0-9]+)\. ]] || [ "${BASH_REMATCH[1]}" != "$want" ]; then
  echo "check_format: need clang-format $want (Debian 12's), $tool is: $version" >&2
  exit 1
fi

# Sources and headers; the *.inc X-macro tables keep their hand-aligned columns.
mapfile -t files < <(find . \( -path ./build -o -path ./.git \) -prune -o -type f \
                       \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
if [ "${1:-}" = --fix ]; then
  "$tool" -i --style=file "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  "$tool" --style=file "$f" | cmp -s - "$f" || differ+=("${f#./}")
done
if [ ${#differ[@]} -ne 0 ]; then
  echo "check_format: ${#differ[@]} file(s) differ from clang-format $want;" \
       "run cmake/check_format.sh --fix:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted (clang-format $want)"
