#!/usr/bin/env bash
# The source release: makes parlet-VERSION.tar.gz with the dist target, checks that it holds
# exactly the files git tracks, unpacks it in an empty folder and there runs the README's
# commands: the server preset's build with a relay started, checked and stopped by its PID, then
# the ci preset's build and its quick tests (the subset a distribution's build machine runs).
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
# fail, need_build and make_work; relay_smoke, whose relay the end of the step stops.
source .ci/lib/step.sh
source .ci/lib/relay-smoke.sh

build=${1:-build/ci}
need_build "${build}" CMakeCache.txt
make_work

cmake --build "${build}" --target dist >"${work}/dist.log" 2>&1 ||
  { cat "${work}/dist.log" >&2; fail "the dist target"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "${build}/CMakeCache.txt")
tarball=${build}/parlet-${version}.tar.gz
[ -f "${tarball}" ] || fail "the dist target made no ${tarball}"
# Every tracked file and nothing else, under parlet-VERSION/.
tar -tzf "${tarball}" | grep -v '/$' | sort >"${work}/in-tarball"
git ls-tree -r --name-only HEAD | sed "s#^#parlet-${version}/#" | sort >"${work}/tracked"
# Two empty lists are equal: a tarball of nothing must not pass for the tracked files.
[ -s "${work}/tracked" ] || fail "git lists no tracked file at HEAD"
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

for prog in parlet_list parlet; do
  relay_smoke "./build/server/${prog}" "the tarball"
  echo "45-source-release: ${prog} built from the tarball relayed a line on port ${smoke_port}"
done

# --- The packager's build and test --------------------------------------------------------
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-6}
cmake --preset ci >"${work}/ci.log" 2>&1 &&
  cmake --build --preset ci -j6 >>"${work}/ci.log" 2>&1 ||
  { tail -n 50 "${work}/ci.log" >&2; fail "the ci preset's build from the tarball"; }
ctest --preset ci -L quick --no-tests=error >"${work}/test.log" 2>&1 ||
  { tail -n 50 "${work}/test.log" >&2; fail "ctest --preset ci -L quick in the tarball"; }
grep -E '^(100% tests passed|Total Test time)' "${work}/test.log" | sed 's/^/45-source-release: /'
echo "45-source-release: the tarball builds, runs and passes its quick tests in an empty folder"
