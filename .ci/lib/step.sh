# Sourced first by every step of .ci/steps: its name in its messages, and the three ways it can
# end short of a plain pass. A step that checked nothing must not read as passed, so it either
# fails, or says what it left out and .ci/run's verdict line shows it.
# SPDX-License-Identifier: MIT

step_name=$(basename "$0" .sh)

# Ends the step as failed.
fail() {
  echo "${step_name}: FAIL: $*" >&2
  exit 1
}

# Ends the step as skipped whole, with status 77: the verdict line shows "NAME(skipped: WHY)".
skip() {
  echo "${step_name}: skipped: $*"
  [ -z "${PARLET_CI_SKIPS:-}" ] || echo "$*" >>"${PARLET_CI_SKIPS}"
  exit 77
}

# Says that one check of the step was left out; the step goes on, and if it passes the verdict
# line shows "NAME(skipped in part: WHY)". By hand, with no PARLET_CI_SKIPS, it is only printed.
skip_part() {
  echo "${step_name}: skipped part: $*"
  [ -z "${PARLET_CI_SKIPS:-}" ] || echo "$*" >>"${PARLET_CI_SKIPS}"
}

# Fails unless the build folder $1 has been configured: it holds $2 (CMakeCache.txt, say).
need_build() {
  [ -f "$1/$2" ] || fail "$1 is not configured (no $2); run 'cmake --workflow --preset ci' first"
}

# Makes ${work}, a temporary folder that is removed when the step ends, unless ${keep_work} is
# set by then (to keep what a failure saved); a relay that relay-smoke.sh started is stopped then.
keep_work=""
make_work() {
  work=$(mktemp -d)
  trap end_work EXIT
}
end_work() {
  if declare -F stop_server >/dev/null; then stop_server; fi
  if [ -n "${keep_work}" ]; then
    echo "${step_name}: kept ${work}" >&2
  else
    rm -rf "${work}"
  fi
}
