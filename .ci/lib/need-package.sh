# Sourced by the scripts that need a program from Debian: need_package WHO TEST PACKAGE...
# passes when the shell command TEST succeeds; otherwise installs the packages with apt-get when
# run as root (or NEED_PACKAGE_INSTALL=0 forbids it: then it only says what to install), checks
# TEST again, and returns 1 with a message naming the packages when it still fails.
# SPDX-License-Identifier: MIT

need_package() {
  local who=$1 test=$2
  shift 2
  eval "${test}" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" != 0 ] || [ "${NEED_PACKAGE_INSTALL:-1}" = 0 ]; then
    echo "${who}: '${test}' failed; install Debian's $*: sudo apt-get install -y $*" >&2
    return 1
  fi
  echo "${who}: installing $* with apt-get" >&2
  local log
  log=$(mktemp)
  # An old package list is the usual reason an install fails; the second try refreshes it.
  { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" ||
    { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"; }
  } >"${log}" 2>&1 || { cat "${log}" >&2; rm -f "${log}"; echo "${who}: apt-get install $* failed" >&2; return 1; }
  rm -f "${log}"
  eval "${test}" >/dev/null 2>&1 && return 0
  echo "${who}: '${test}' still fails after installing $*" >&2
  return 1
}
