#!/usr/bin/env bash
# Keeps the benchmark working: the checks of bench/page, and a short load run of both relays
# (N = 10 and 100, no peers) and of the generator's ceiling mode, with the binaries .ci/run has
# just built with the ci preset. Fails on a failed check, on a check or run that did not happen,
# on a generator error, or on any loss at light load or in the ceiling.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 -B bench/page_test.py
cmake --build build/ci --target parlet_list parlet load
timeout 110 bench/run --smoke --build build/ci
