#!/usr/bin/env bash
# The mutation check, bounded: tools/mutate breaks one rule of the relay core or the servers at a
# time on a copy of the tree and runs the tests that should catch it. Every mutant is checked to
# still fit the code; as many as fit in PARLET_MUTATE_SECONDS (150 by default) are built and
# tested, beginning at a place in the list that the commit decides, so that landings cover the
# whole list in turn. PARLET_MUTATE_SECONDS=0 runs them all. By hand: tools/mutate [NAME...].
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."

. .ci/lib/need-package.sh
need_package 60-mutate "command -v python3 && command -v git && command -v ctest" python3 git cmake ||
  exit 1
python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))' ||
  { echo "60-mutate: python3 3.9 or later is needed" >&2; exit 1; }

seconds=${PARLET_MUTATE_SECONDS:-150}
# The commit's hash, as a number, picks where the list begins.
start=$((16#$(git rev-parse --short=7 HEAD)))
# The suite has just passed on this very tree (.ci/run runs the steps after both presets), so the
# named tests are not run again on it first.
exec python3 tools/mutate --no-baseline --rotate "${start}" --max-time "${seconds}" \
  --jobs "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
