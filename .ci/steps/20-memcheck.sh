#!/usr/bin/env bash
# A scripted session (chat, partial lines, zero bytes, departures) against parlet_list under
# valgrind memcheck, ended by SIGTERM with two clients still connected. Fails on any invalid
# access, on any block definitely, indirectly or possibly lost, and on any block in use at exit
# other than the two listed client records and the C++ runtime's emergency exception pool.
set -euo pipefail
cd "$(dirname "$0")/../.."

server=build/ci/parlet_list
driver=build/ci/tests/robust/session_driver
log=$(mktemp)
trap 'rm -f "$log"' EXIT

"$driver" /usr/bin/valgrind --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 "$server" >"$log" || {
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
for kind in "definitely lost" "indirectly lost" "possibly lost"; do
  grep -q "${kind}: 0 bytes in 0 blocks" "$log" || fail "${kind} is not zero"
done
# In use at exit: exactly three blocks, two client records (new_client) and the pool.
grep -q "still reachable: .* bytes in 3 blocks" "$log" || fail "unexpected blocks in use at exit"
[ "$(grep -c "new_client (parlet_list.cpp" "$log")" -eq 1 ] || fail "client records not as expected"
grep -q "2 blocks are still reachable" "$log" || fail "not exactly two client records in use"
grep "in use at exit" "$log"
echo "memcheck: no invalid access, nothing lost; in use at exit: 2 client records and the runtime's pool"
