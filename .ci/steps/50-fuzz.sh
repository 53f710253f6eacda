#!/usr/bin/env bash
# Fuzzes both relays' framing for 60 s each (PARLET_FUZZ_SECONDS), side by side: the libFuzzer
# targets of fuzz/, built with clang 14 in build/fuzz, each from a copy of its seed corpus so the
# repo's stays as it is. A crash or a mismatch with the model fails the step and prints the saved
# input's path; so does a run that executed no input, and no time given (0 is no bound to
# libFuzzer, and the step would never end).
# By hand: cmake --preset fuzz && cmake --build build/fuzz, then for a longer run, e.g.
#   build/fuzz/fuzz/table_framing_fuzz -dict=fuzz/dict -max_total_time=600 WORK_DIR \
#     fuzz/corpus/table_framing_fuzz
# (new inputs go to WORK_DIR, the first folder). An input that found a fault is replayed by
# build/fuzz/fuzz/table_framing_fuzz FILE and belongs in the corpus as regression-<what>.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/step.sh

seconds=${PARLET_FUZZ_SECONDS:-60}
[[ ${seconds} =~ ^[1-9][0-9]*$ ]] || fail "PARLET_FUZZ_SECONDS is '${seconds}': a whole number of seconds, 1 or more"
targets=(list_framing_fuzz table_framing_fuzz)

# libFuzzer ships in Debian's libclang-rt-14-dev; linking a target is the only sure test.
fuzzer_links() {
  command -v clang++-14 >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++-14 -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null
}
source .ci/lib/need-package.sh
need_package "${step_name}" fuzzer_links clang-14 libclang-rt-14-dev ||
  fail "clang++-14 cannot link a libFuzzer target"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${targets[@]}" -j "$(nproc)"

# Kept when a run fails, since the saved inputs are in it.
make_work

pids=()
for target in "${targets[@]}"; do
  mkdir -p "${work}/${target}/corpus" "${work}/${target}/artifacts"
  cp fuzz/corpus/"${target}"/* "${work}/${target}/corpus/"
  # -timeout: the slowest input the seeds hold takes about a second; a hang fails the run too.
  build/fuzz/fuzz/"${target}" -dict=fuzz/dict -max_total_time="${seconds}" -timeout=20 \
    -print_final_stats=1 -artifact_prefix="${work}/${target}/artifacts/" "${work}/${target}/corpus" \
    >"${work}/${target}/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=${work}/${target}/log
  if wait "${pids[$i]}"; then
    # -print_final_stats=1's count of inputs run; a run that ran none checked nothing.
    runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)$/\1/p' "${log}")
    if [ -n "${runs}" ] && [ "${runs}" -gt 0 ]; then
      # The last status line: executions, coverage and corpus, as libFuzzer counts them.
      echo "${step_name}: ${target}: ${runs} inputs run; $(grep -E '^#[0-9]+' "${log}" | tail -1)"
      continue
    fi
    tail -n 40 "${log}" >&2
    echo "${step_name}: ${target} ran no input (${runs:-no count of inputs run}); its log is ${log}" >&2
    failed=1
    continue
  fi
  failed=1
  tail -n 40 "${log}" >&2
  echo "${step_name}: ${target} FAILED; its log is ${log}, the input that failed:" >&2
  ls -1 "${work}/${target}/artifacts/"* >&2 2>/dev/null || echo "  (none saved)" >&2
done
if [ "${failed}" -ne 0 ]; then
  keep_work=1
  fail "the logs and any saved inputs are in ${work}"
fi
echo "${step_name}: ${targets[*]}: ${seconds} s each, no crash and no mismatch with the model"
