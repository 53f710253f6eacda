#!/usr/bin/env bash
# Every C++ file in the tree is as clang-format (with the repo's .clang-format) would write it;
# fails with the first differences it finds.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "${format}" ] || { echo "10-format: clang-format is not installed (Debian: clang-format)" >&2; exit 1; }
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "${format}" --dry-run -Werror
echo "10-format: $(git ls-files '*.cpp' '*.hpp' | wc -l) C++ files formatted"
