#!/usr/bin/env bash
# .ci/run's verdict line, on stand-in steps and a stand-in cmake: a step that skipped a check, or
# all of them, is named so in the line, never as a plain pass; a failed step and a test run of no
# test fail the run. Usage: verdict_test.sh SOURCE_DIR
# SPDX-License-Identifier: MIT
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

# The workflow stand-in: every preset builds, and its tests are ${TESTS} that pass.
mkdir -p "${work}/bin"
cat >"${work}/bin/cmake" <<'SH'
#!/usr/bin/env bash
echo "100% tests passed, 0 tests failed out of ${TESTS}"
SH
chmod 755 "${work}/bin/cmake"

failures=0
# expect CASE TESTS STATUS VERDICT STEP...: runs .ci/run over steps 10-a, 20-b, ... whose bodies
# are the STEPs (after the opening every step has), and checks its exit status and last line.
expect() {
  local case=$1 tests=$2 want_status=$3 want=$4 tree=${work}/tree letter=a n=10 got status
  shift 4
  rm -rf "${tree}"
  mkdir -p "${tree}/.ci/steps"
  cp "${source_dir}/.ci/run" "${tree}/.ci/"
  cp -r "${source_dir}/.ci/lib" "${tree}/.ci/"
  for body in "$@"; do
    printf '%s\n' 'set -euo pipefail' 'cd "$(dirname "$0")/../.."' 'source .ci/lib/step.sh' \
      "${body}" >"${tree}/.ci/steps/${n}-${letter}.sh"
    n=$((n + 10))
    letter=$(echo "${letter}" | tr a-y b-z)
  done
  got=$(cd "${tree}" && TESTS=${tests} PATH="${work}/bin:${PATH}" bash .ci/run </dev/null 2>&1)
  status=$?
  got=$(tail -n 1 <<<"${got}")
  if [ "${status}" != "${want_status}" ] || [ "${got}" != "${want}" ]; then
    echo "FAIL ${case}: exit status ${status}, last line"
    echo "  ${got}"
    echo "wanted exit status ${want_status} and"
    echo "  ${want}"
    failures=$((failures + 1))
  else
    echo "ok   ${case}"
  fi
}

presets="ci preset 3 tests, asan preset 3 tests"
expect "every step passes" 3 0 "ci: passed: ${presets}, steps 10-a 20-b" \
  'echo checked' 'echo checked'
expect "a part skipped" 3 0 \
  "ci: passed: ${presets}, steps 10-a(skipped in part: no man here) 20-b" \
  'skip_part "no man here"; echo checked the rest' 'echo checked'
expect "two parts skipped" 3 0 "ci: passed: ${presets}, steps 10-a(skipped in part: x; y)" \
  'skip_part x; skip_part y'
expect "a whole step skipped" 3 0 \
  "ci: passed: ${presets}, steps 10-a(skipped: no valgrind) 20-b" \
  'skip "no valgrind"; echo not reached' 'echo checked'
expect "skipped with no reason" 3 0 \
  "ci: passed: ${presets}, steps 10-a(skipped: it gave no reason)" 'exit 77'
expect "a step fails" 3 1 \
  "ci: FAILED: step 20-b (exit status 1); ${presets}, steps 10-a passed before it" \
  'echo checked' 'fail "nothing to check"' 'echo never run'
expect "a part skipped, then the step fails" 3 1 \
  "ci: FAILED: step 10-a (exit status 1); ${presets}, steps none passed before it" \
  'skip_part x; fail y'
expect "the tests ran no test" 0 1 "ci: FAILED: ci preset: ctest ran no test" 'echo checked'

[ "${failures}" = 0 ] || { echo "${failures} cases failed"; exit 1; }
