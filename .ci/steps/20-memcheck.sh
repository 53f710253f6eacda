#!/usr/bin/env bash
# A scripted session (chat, partial lines, zero bytes, departures, then a fatal error as memory
# runs out with two clients still connected) against parlet_list under valgrind memcheck. Fails
# on any invalid access and on any block in use at exit: the fatal path releases everything.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."

. .ci/lib/need-package.sh
need_package 20-memcheck "command -v valgrind" valgrind
[ -f build/ci/CMakeCache.txt ] ||
  { echo "memcheck: build/ci is not configured; run 'cmake --preset ci' first" >&2; exit 1; }
cmake --build build/ci --target parlet_list session_driver new_by_malloc >/dev/null

# The driver and the shim are found by name, wherever the tests' CMake puts them.
built() {
  local path
  path=$(find build/ci -name "$1" -type f -print -quit)
  [ -n "${path}" ] || { echo "memcheck: $1 is not in build/ci" >&2; exit 1; }
  echo "${path}"
}
server=build/ci/parlet_list
driver=$(built session_driver)
# operator new by malloc, so that a failed allocation throws under the checker too.
shim=$(built libnew_by_malloc.so)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Freed blocks are held back far longer than the session lasts, so each read buffer is new
# memory, and the lowered address-space limit soon refuses one.
"$driver" /usr/bin/env LD_PRELOAD="$PWD/$shim" /usr/bin/valgrind --leak-check=full \
  --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
  --freelist-vol=200000000 --soname-synonyms=somalloc=nouserintercepts "$server" >"$log" || {
  cat "$log"
  echo "memcheck: the session failed" >&2
  exit 1
}

fail() {
  cat "$log"
  echo "memcheck: $1" >&2
  exit 1
}
grep -q "ERROR SUMMARY: 0 errors" "$log" || fail "valgrind reported errors"
grep -q "^Fatal error$" "$log" || fail "no fatal error"
# The fatal path releases everything: the client records, the read buffer, the exception.
grep -q "in use at exit: 0 bytes in 0 blocks" "$log" || fail "blocks in use at exit"
grep -q "All heap blocks were freed" "$log" || fail "not every block was freed"
grep -E "in use at exit|total heap usage" "$log"
echo "memcheck: no invalid access, a fatal error with two clients connected, every block freed"
