#!/usr/bin/env bash
# A scripted session (chat, partial lines, zero bytes, departures, then a fatal error as memory
# runs out with two clients still connected) against parlet_list under valgrind memcheck. Fails
# on any invalid access and on any block in use at exit: the fatal path releases everything.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib/step.sh
source .ci/lib/need-package.sh
need_package "${step_name}" "command -v valgrind" valgrind || fail "valgrind is needed"
need_build build/ci CMakeCache.txt
cmake --build build/ci --target parlet_list session_driver new_by_malloc >/dev/null

# The driver and the shim are found by name, wherever the tests' CMake puts them.
built() {
  local path
  path=$(find build/ci -name "$1" -type f -print -quit)
  [ -n "${path}" ] || fail "$1 is not in build/ci"
  echo "${path}"
}
server=build/ci/parlet_list
driver=$(built session_driver)
# operator new by malloc, so that a failed allocation throws under the checker too.
shim=$(built libnew_by_malloc.so)
make_work
log=${work}/log

# Freed blocks are held back far longer than the session lasts, so each read buffer is new
# memory, and the lowered address-space limit soon refuses one.
"$driver" /usr/bin/env LD_PRELOAD="$PWD/$shim" /usr/bin/valgrind --leak-check=full \
  --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
  --freelist-vol=200000000 --soname-synonyms=somalloc=nouserintercepts "$server" >"$log" || {
  cat "$log"
  fail "the session failed"
}

check() {
  grep -q "$1" "$log" || { cat "$log"; fail "$2"; }
}
# Memcheck's own opening and closing lines about the server: without them the checks below
# would be about nothing (the errors counted would be another program's, or nobody's).
check "^==[0-9]*== Memcheck, a memory error detector" "valgrind's memcheck did not run"
check "^==[0-9]*== Command: ${server} [0-9]*$" "memcheck did not run ${server}"
check "^==[0-9]*== ERROR SUMMARY: " "memcheck gave no error summary for ${server}"
check "ERROR SUMMARY: 0 errors" "valgrind reported errors"
check "^Fatal error$" "no fatal error"
# The fatal path releases everything: the client records, the read buffer, the exception.
check "in use at exit: 0 bytes in 0 blocks" "blocks in use at exit"
check "All heap blocks were freed" "not every block was freed"
grep -E "in use at exit|total heap usage" "$log"
echo "${step_name}: no invalid access, a fatal error with two clients connected, every block freed"
