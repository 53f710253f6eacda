#!/usr/bin/env bash
# Every C++ file in the tree is as clang-format 14 (with the repo's .clang-format) would write
# it; fails with the first differences it finds, and when git lists no C++ file to check. The
# version is pinned: another one lays some lines out differently, and the check would pass or
# fail by the machine.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/step.sh
source .ci/lib/need-package.sh
need_package "${step_name}" "clang-format-14 --version | grep -q 'version 14\.'" clang-format-14 ||
  fail "clang-format 14 is needed"
mapfile -d '' files < <(git ls-files -z '*.cpp' '*.hpp')
# With no file named, clang-format would format its standard input and pass.
[ "${#files[@]}" -gt 0 ] || fail "git lists no C++ file: nothing was checked"
clang-format-14 --dry-run -Werror "${files[@]}"
echo "${step_name}: ${#files[@]} C++ files formatted"
