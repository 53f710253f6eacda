#!/usr/bin/env bash
# The source release: makes parlet-VERSION.tar.gz with the dist target, checks that it holds
# exactly the files git tracks, unpacks it in an empty folder and there runs the README's
# commands: the server preset's build with a relay started, checked and stopped by its PID, then
# the ci preset's build and its quick tests (the subset a distribution's build machine runs).
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/ci}
if [ ! -f "${build}/CMakeCache.txt" ]; then
  echo "45-source-release: ${build} is not configured; run 'cmake --workflow --preset ci' first" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "${server_pid}" ]; then
    kill "${server_pid}" 2>/dev/null || true
    wait "${server_pid}" 2>/dev/null || true
  fi
  rm -rf "${work}"
}
trap cleanup EXIT

fail() {
  echo "45-source-release: FAIL: $*" >&2
  exit 1
}

cmake --build "${build}" --target dist >"${work}/dist.log" 2>&1 ||
  { cat "${work}/dist.log" >&2; fail "the dist target"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${build}/CMakeCache.txt")
tarball=${build}/parlet-${version}.tar.gz
[ -f "${tarball}" ] || fail "the dist target made no ${tarball}"
# Every tracked file and nothing else, under parlet-VERSION/.
tar -tzf "${tarball}" | grep -v '/$' | sort >"${work}/in-tarball"
git ls-tree -r --name-only HEAD | sed "s#^#parlet-${version}/#" | sort >"${work}/tracked"
diff "${work}/tracked" "${work}/in-tarball" >"${work}/diff" ||
  { cat "${work}/diff" >&2; fail "the tarball is not the tracked files"; }
echo "45-source-release: $(basename "${tarball}") holds the $(wc -l <"${work}/tracked") tracked files"

mkdir "${work}/unpacked"
tar -xzf "${tarball}" -C "${work}/unpacked"
src=${work}/unpacked/parlet-${version}
cd "${src}"

# --- The README's run command -------------------------------------------------------------
cmake --preset server >"${work}/server.log" 2>&1 &&
  cmake --build --preset server -j6 >>"${work}/server.log" 2>&1 ||
  { cat "${work}/server.log" >&2; fail "the server preset's build from the tarball"; }

# The port of the listening socket that process $1 holds, read from /proc: the relay is started
# on port 0, so the system picks a free port and nothing can take it between choosing and use.
listening_port() {
  local pid=$1 fd link inodes=" " hex
  for fd in /proc/"${pid}"/fd/*; do
    link=$(readlink "${fd}" 2>/dev/null) || continue
    [[ ${link} == socket:\[*\] ]] && inodes+="${link//[^0-9]/} "
  done
  hex=$(awk -v inodes="${inodes}" '$4 == "0A" && index(inodes, " " $10 " ") {
    split($2, a, ":"); print a[2]; exit }' /proc/net/tcp)
  [ -n "${hex}" ] && echo $((16#${hex}))
  return 0
}

# Starts ./build/server/$1, checks that client 0 sees client 1 arrive and then gets its line,
# closes both clients and stops the relay by its PID.
relay_check() {
  local prog=$1 port="" c0 c1 line i
  "./build/server/${prog}" 0 2>"${work}/${prog}.err" &
  server_pid=$!
  for ((i = 0; i < 100; ++i)); do
    port=$(listening_port "${server_pid}")
    [ -n "${port}" ] && break
    kill -0 "${server_pid}" 2>/dev/null || fail "${prog} exited: $(cat "${work}/${prog}.err")"
    sleep 0.05
  done
  [ -n "${port}" ] || fail "${prog} is not listening after 5 s"
  exec {c0}<>"/dev/tcp/127.0.0.1/${port}" || fail "cannot connect to ${prog}"
  exec {c1}<>"/dev/tcp/127.0.0.1/${port}" || fail "cannot connect to ${prog}"
  IFS= read -r -t 5 -u "${c0}" line || fail "${prog}: no arrival notice at client 0"
  [ "${line}" = "server: client 1 just arrived" ] || fail "${prog}: client 0 got '${line}'"
  printf 'hello from the tarball\n' >&"${c1}"
  IFS= read -r -t 5 -u "${c0}" line || fail "${prog}: no relayed line at client 0"
  [ "${line}" = "client 1: hello from the tarball" ] || fail "${prog}: client 0 got '${line}'"
  exec {c1}>&- {c0}>&-
  kill "${server_pid}"
  wait "${server_pid}" 2>/dev/null || true
  server_pid=""
  echo "45-source-release: ${prog} built from the tarball relayed a line on port ${port}"
}
relay_check parlet_list
relay_check parlet

# --- The packager's build and test --------------------------------------------------------
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-6}
cmake --preset ci >"${work}/ci.log" 2>&1 &&
  cmake --build --preset ci -j6 >>"${work}/ci.log" 2>&1 ||
  { tail -n 50 "${work}/ci.log" >&2; fail "the ci preset's build from the tarball"; }
ctest --preset ci -L quick --no-tests=error >"${work}/test.log" 2>&1 ||
  { tail -n 50 "${work}/test.log" >&2; fail "ctest --preset ci -L quick in the tarball"; }
grep -E '^(100% tests passed|Total Test time)' "${work}/test.log" | sed 's/^/45-source-release: /'
echo "45-source-release: the tarball builds, runs and passes its quick tests in an empty folder"
