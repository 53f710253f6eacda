#!/usr/bin/env bash
# Keeps the benchmark working: the checks of bench/page, and a short load run of both relays
# (N = 10 and 100, no peers), of the generator's ceiling mode and of one paste by nc, with the
# binaries .ci/run has just built with the ci preset. Fails on a failed check, on a check or run
# that did not happen (bench/run's own count, and here the generator's run lines: five, each with
# deliveries), on a generator error, on any loss at light load or in the ceiling, on a size the
# generator could not take from the sources, or on a paste reader that received nothing.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/step.sh
python3 -B bench/page_test.py
cmake --build build/ci --target parlet_list parlet load
log=$(mktemp)
trap 'rm -f "$log"' EXIT
timeout 110 bench/run --smoke --build build/ci | tee "$log"
runs=$(grep -c '^run server=.* delivered=[1-9]' "$log" || true)
[ "$runs" -eq 5 ] || fail "the generator printed $runs run lines with deliveries, not 5"
echo "${step_name}: 5 run lines with deliveries, bench/run --smoke passed"
