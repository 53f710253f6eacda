#!/usr/bin/env bash
# Every C++ file in the tree is as clang-format 14 (with the repo's .clang-format) would write
# it; fails with the first differences it finds. The version is pinned: another one lays some
# lines out differently, and the check would pass or fail by the machine.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib/need-package.sh
need_package 10-format "clang-format-14 --version | grep -q 'version 14\.'" clang-format-14
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-14 --dry-run -Werror
echo "10-format: $(git ls-files '*.cpp' '*.hpp' | wc -l) C++ files formatted"
