#!/usr/bin/env bash
# The suite's labels split it: every test of the build carries exactly one of the kinds that
# tests/CMakeLists.txt names, so that `ctest -L KIND` over the kinds runs every test once.
# Usage: labels_test.sh CTEST BUILD_DIR KIND...
# SPDX-License-Identifier: MIT
set -uo pipefail
ctest=$1
build=$2
shift 2

# The names of the tests ctest lists with the given filter, sorted; fails when ctest does. A
# GoogleTest executable not built yet stands in the list as NAME_NOT_BUILT, which is no test and
# fails when run by itself, so it is left out here.
names() {
  local listing
  listing=$("${ctest}" --test-dir "${build}" -N "$@") || {
    echo "FAIL ctest -N $* failed" >&2
    return 1
  }
  sed -n '/_NOT_BUILT$/d; s/^ *Test *#[0-9]*: //p' <<<"${listing}" | sort
}

all=$(names) || exit 1
[ -n "${all}" ] || { echo "FAIL ctest lists no test in ${build}"; exit 1; }
kinded=
for kind in "$@"; do
  these=$(names -L "^${kind}\$") || exit 1
  kinded+=${these:+${these}$'\n'}
done
kinded=$(sort <<<"${kinded}" | sed '/^$/d')

failures=0
unlabelled=$(comm -23 <(echo "${all}") <(uniq <<<"${kinded}"))
if [ -n "${unlabelled}" ]; then
  echo "FAIL these tests carry none of the labels $*:"
  sed 's/^/  /' <<<"${unlabelled}"
  failures=1
fi
twice=$(uniq -d <<<"${kinded}")
if [ -n "${twice}" ]; then
  echo "FAIL these tests carry more than one of the labels $*:"
  sed 's/^/  /' <<<"${twice}"
  failures=1
fi
[ "${failures}" = 0 ] || exit 1
echo "ok   $(wc -l <<<"${all}") tests, each with one of the labels $*"
