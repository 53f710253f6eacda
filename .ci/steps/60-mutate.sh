#!/usr/bin/env bash
# The mutation check, bounded: tools/mutate breaks one rule of the relay core or the servers at a
# time and runs the tests that should catch it. It works in this tree itself, against the build/ci
# that .ci/run has just built (CI's tree is a fresh clone), so that the whole share goes to
# mutants and none to a build of a copy; every file is put back and build/ci rebuilt as it was.
# Every mutant is checked to still fit the code; as many as start within PARLET_MUTATE_SECONDS
# (150 by default; "all" runs the whole list; 0 gives them no time, and a run in which no mutant
# ran fails) are built and tested, beginning at a place in the list that the commit decides, so
# that landings cover the whole list in turn. By hand: tools/mutate [NAME...] works on a copy.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/step.sh
source .ci/lib/need-package.sh

need_package "${step_name}" "command -v python3 && command -v git && command -v ctest" \
  python3 git cmake || fail "python3, git and ctest are needed"
python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))' || fail "python3 3.9 or later is needed"
need_build build/ci CMakeCache.txt

seconds=${PARLET_MUTATE_SECONDS:-150}
case "${seconds}" in
  all) bound=() ;;
  *[!0-9]* | "") fail "PARLET_MUTATE_SECONDS is '${seconds}': a whole number of seconds, or all" ;;
  *) bound=(--max-time "${seconds}") ;;
esac
# The commit's hash, as a number, picks where the list begins.
start=$((16#$(git rev-parse --short=7 HEAD)))
# The suite has just passed on this very tree (.ci/run runs the steps after both presets), so the
# named tests are not run again on it first. tools/mutate's last line says how many ran, and it
# exits non-zero when none did.
exec python3 tools/mutate --in-place --build build/ci --no-baseline --rotate "${start}" \
  "${bound[@]}" --jobs "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
