#!/usr/bin/env bash
# The installable program: lints the manual page, builds the Debian package from build/ci,
# checks what it holds, runs lintian and hardening-check on it, runs the relays it installs for
# one relayed line each, installs, enables, removes and purges it in a root of its own, and
# verifies the systemd units where systemd-analyze can. All it makes outside the build folder
# goes in one temporary folder, removed at the end with the relays it started.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."
# fail, skip_part, need_build and make_work; relay_smoke, whose relay the end of the step stops;
# need_package.
source .ci/lib/step.sh
source .ci/lib/relay-smoke.sh
source .ci/lib/need-package.sh

# .ci/run builds build/ci first; another configured build folder may be named instead.
build=${1:-build/ci}
need_build "${build}" CPackConfig.cmake
make_work

# Runs a command and fails when it exits non-zero or prints anything on standard error.
quiet_or_fail() {
  local what=$1
  shift
  if ! "$@" 2>"${work}/stderr" >/dev/null || [ -s "${work}/stderr" ]; then
    cat "${work}/stderr" >&2
    fail "${what}"
  fi
}

# Lints the manual page with groff and mandoc, and renders it as `man -l` does. A linter that
# cannot be had is named in the verdict line as skipped; with neither, the step fails.
lint_pages() {
  pages=(man/parlet.1)
  linted=""
  if need_package "${step_name}" "command -v groff" groff-base; then
    for page in "${pages[@]}"; do
      quiet_or_fail "groff -ww reports on ${page}" groff -ww -man -z "${page}"
    done
    linted+=" groff"
  else
    skip_part "groff's lint of the manual pages (no groff)"
  fi
  if need_package "${step_name}" "command -v mandoc" mandoc; then
    for page in "${pages[@]}"; do
      quiet_or_fail "mandoc lint reports on ${page}" mandoc -T lint -W warning "${page}"
    done
    linted+=" mandoc"
  else
    skip_part "mandoc's lint of the manual pages (no mandoc)"
  fi
  [ -n "${linted}" ] || fail "neither groff nor mandoc can be had to lint the manual pages"
  if need_package "${step_name}" "command -v man" man-db; then
    # What a user gets from `man -l`, with groff's warnings turned on.
    for page in "${pages[@]}"; do
      quiet_or_fail "man -l warns on ${page}" env MANWIDTH=80 man --warnings -l "${page}"
    done
  else
    skip_part "the manual pages through man -l (no man)"
  fi
  echo "40-package: manual pages lint clean by${linted}"
}

# Builds the Debian package from ${build} into ${deb}, named and maintained.
build_package() {
  (cd "${build}" && cpack -G DEB -B "${work}/cpack" >"${work}/cpack.log" 2>&1) ||
    { cat "${work}/cpack.log" >&2; fail "cpack -G DEB"; }
  debs=("${work}"/cpack/parlet_*.deb)
  [ -f "${debs[0]}" ] || fail "cpack made no parlet_*.deb"
  deb=${debs[0]}
  echo "40-package: built $(basename "${deb}")"

  [ "$(dpkg-deb -f "${deb}" Package)" = parlet ] || fail "package name is not parlet"
  dpkg-deb -f "${deb}" Maintainer | grep -q . || fail "package has no maintainer"
}

# What ${deb} holds, their owners and modes, its units, licence and changelog; it is unpacked
# into ${root} for the phases after.
check_contents() {
  dpkg-deb -c "${deb}" >"${work}/listing"
  awk '{print $6}' "${work}/listing" >"${work}/contents"
  for path in ./usr/bin/parlet ./usr/bin/parlet_list \
              ./usr/share/man/man1/parlet.1.gz ./usr/share/man/man1/parlet_list.1.gz \
              ./usr/lib/systemd/system/parlet@.service ./usr/lib/systemd/system/parlet_list@.service \
              ./usr/share/doc/parlet/README.md.gz ./usr/share/doc/parlet/protocol.md.gz \
              ./usr/share/doc/parlet/copyright ./usr/share/doc/parlet/changelog.gz; do
    grep -qxF "${path}" "${work}/contents" || fail "package lacks ${path}"
  done
  # Everything belongs to root; folders and programs are 0755, every other file 0644.
  awk '$2 != "root/root" { print "owner " $2 ": " $6; next }
       /^d/ && $1 != "drwxr-xr-x" { print "mode " $1 ": " $6; next }
       /^-/ && $6 ~ "^./usr/bin/" && $1 != "-rwxr-xr-x" { print "mode " $1 ": " $6; next }
       /^-/ && $6 !~ "^./usr/bin/" && $1 != "-rw-r--r--" { print "mode " $1 ": " $6 }' \
    "${work}/listing" >"${work}/modes"
  [ ! -s "${work}/modes" ] || { cat "${work}/modes" >&2; fail "wrong owner or mode in the package"; }

  root=${work}/root
  dpkg-deb -x "${deb}" "${root}"
  for unit in parlet@.service parlet_list@.service; do
    grep -q "^ExecStart=/usr/bin/" "${root}/usr/lib/systemd/system/${unit}" ||
      fail "${unit} does not start the program from /usr/bin"
  done
  # The licence body of the machine-readable copyright file, unindented, with its "." lines made
  # blank again, must be LICENSE's text from "Permission" on.
  doc=${root}/usr/share/doc/parlet
  awk '/^License: Expat$/ { body = ""; inside = 1; next }
       inside && /^ / { line = substr($0, 2); body = body (line == "." ? "" : line) "\n"; next }
       { inside = 0 }
       END { printf "%s", body }' "${doc}/copyright" >"${work}/licence"
  sed -n '/^Permission/,$p' LICENSE | cmp -s - "${work}/licence" ||
    fail "the licence in debian/copyright is not the text of LICENSE"
  # The newest changelog entry is the package's version.
  newest=$(gzip -dc "${doc}/changelog.gz" | sed -n '1s/^parlet (\([^)]*\)).*/\1/p')
  [ "${newest}" = "$(dpkg-deb -f "${deb}" Version)" ] ||
    fail "changelog's newest entry is '${newest}', the package is $(dpkg-deb -f "${deb}" Version)"
  echo "40-package: package holds both programs, both pages, both units, the licence and the docs"
}

# Debian's own package checker. Errors and warnings fail the step, and so does any hardening
# tag, which lintian gives at the informational level; the other informational and pedantic
# tags are printed for whoever reads the log.
run_lintian() {
  need_package 40-package "command -v lintian" lintian || fail "lintian is missing"
  lintian --fail-on none --display-info --pedantic --tag-display-limit 0 "${deb}" \
    >"${work}/lintian.log" 2>"${work}/lintian.err" ||
    { cat "${work}/lintian.log" "${work}/lintian.err" >&2; fail "lintian could not check the package"; }
  # As root lintian says that it would rather not be; that is the only line it may print there.
  grep -v '^running with root privileges is not recommended!$' "${work}/lintian.err" >&2 || true
  sed 's/^/40-package: lintian: /' "${work}/lintian.log"
  if grep -q '^[EW]: ' "${work}/lintian.log"; then
    fail "lintian reports errors or warnings"
  fi
  if grep -q '^[A-Z]: [^ ]*: hardening-' "${work}/lintian.log"; then
    fail "lintian finds the programs not hardened"
  fi
  echo "40-package: lintian reports no error, no warning and no hardening tag"
}

# hardening-check (Debian's devscripts) on the packaged programs: PIE, stack protector,
# fortified functions, read-only relocations, immediate binding. Control-flow protection is
# checked on the project's own objects instead: the linked program carries the CET marking only
# when every object in it does, and Debian 12's C library start files (Scrt1.o, crti.o, crtn.o)
# carry none, so no program linked there shows it, its own /usr/bin/ls neither.
check_hardening() {
  need_package 40-package "command -v hardening-check" devscripts || fail "hardening-check is missing"
  for prog in parlet parlet_list; do
    hardening-check --nocfprotection "${root}/usr/bin/${prog}" >"${work}/hardening.log" 2>&1 ||
      { cat "${work}/hardening.log" >&2; fail "hardening-check on ${prog}"; }
    sed "s#${root}##; s/^/40-package: /" "${work}/hardening.log"
  done
  if [ "$(uname -m)" != x86_64 ]; then
    skip_part "control-flow protection, checked on x86-64 only (this is $(uname -m))"
  else
    grep -q -- '-fcf-protection' "${build}/CMakeFiles/parlet.dir/flags.make" ||
      fail "${build} is not built with -fcf-protection"
    for prog in parlet parlet_list; do
      while IFS= read -r object; do
        readelf -n "${object}" | grep -q 'x86 feature: IBT, SHSTK' ||
          fail "${object} was not built with control-flow protection"
      done < <(find "${build}/CMakeFiles/${prog}.dir" -name '*.o')
    done
    echo "40-package: both programs' objects are built with control-flow protection (IBT, SHSTK)"
  fi
}

# Each relay as the package installs it relays a line.
relay_installed() {
  for prog in parlet parlet_list; do
    relay_smoke "${root}/usr/bin/${prog}" "the package"
    echo "40-package: installed ${prog} relayed a line on port ${smoke_port}"
  done
}

# The package's life on a system, without a running systemd: dpkg installs it into a root of
# its own (its maintainer scripts run outside a chroot and see that root as DPKG_ROOT), systemctl
# enables an instance of each relay there as it would on a system, then the package is removed
# and purged. Remove must leave it known to dpkg (config-files), so that a purge afterwards finds
# it; purge must leave nothing of it: no file, no enable link, no record.
install_and_purge() {
  sysroot=${work}/sysroot
  mkdir -p "${sysroot}/var/lib/dpkg/info" "${sysroot}/var/lib/dpkg/updates" \
    "${sysroot}/var/lib/dpkg/triggers"
  touch "${sysroot}/var/lib/dpkg/status" "${sysroot}/var/lib/dpkg/available"
  # The root has no C library, so the package's dependencies are waived there.
  in_sysroot() {
    dpkg --root="${sysroot}" --force-script-chrootless --force-depends --log=/dev/null "$@" \
      >"${work}/dpkg.log" 2>&1 || { cat "${work}/dpkg.log" >&2; fail "dpkg $*"; }
  }
  package_state() {
    dpkg-query --root="${sysroot}" -W -f='${db:Status-Abbrev}' parlet 2>/dev/null || true
  }
  in_sysroot --install "${deb}"
  [ "$(package_state)" = "ii " ] || fail "dpkg did not install the package ($(package_state))"
  links=(multi-user.target.wants/parlet@5000.service multi-user.target.wants/parlet_list@5001.service)
  if command -v systemctl >/dev/null; then
    systemctl --root="${sysroot}" enable parlet@5000.service parlet_list@5001.service \
      >"${work}/enable.log" 2>&1 || { cat "${work}/enable.log" >&2; fail "systemctl --root enable"; }
  else
    # The links systemctl enable makes: the [Install] section's target wants the instance.
    mkdir -p "${sysroot}/etc/systemd/system/multi-user.target.wants"
    ln -s /usr/lib/systemd/system/parlet@.service "${sysroot}/etc/systemd/system/${links[0]}"
    ln -s /usr/lib/systemd/system/parlet_list@.service "${sysroot}/etc/systemd/system/${links[1]}"
  fi
  for link in "${links[@]}"; do
    [ -L "${sysroot}/etc/systemd/system/${link}" ] || fail "enabling made no ${link}"
  done
  in_sysroot --remove parlet
  [ "$(package_state)" = "rc " ] ||
    fail "after remove the package is '$(package_state)', not config-files (rc): a purge would not find it"
  [ ! -e "${sysroot}/usr/bin/parlet" ] || fail "remove left /usr/bin/parlet"
  in_sysroot --purge parlet
  [ -z "$(package_state)" ] || fail "after purge dpkg still knows the package ($(package_state))"
  find "${sysroot}" \( -type f -o -type l \) ! -path "${sysroot}/var/lib/dpkg/*" >"${work}/left"
  find "${sysroot}/var/lib/dpkg" -name 'parlet*' >>"${work}/left"
  if [ -s "${work}/left" ]; then
    sed "s#^${sysroot}#  #" "${work}/left" >&2
    fail "purge left these behind"
  fi
  echo "40-package: installed, enabled parlet@5000 and parlet_list@5001, removed (rc), purged: nothing left"
}

# With systemd running, remove stops every instance and an upgrade restarts them. That needs
# /run/systemd/system, which this machine may not have, so the scripts run in a mount namespace
# of their own with a /run that has it, and systemctl and deb-systemd-invoke are stand-ins that
# record what they are asked. Purge is not run here: it would act on this machine's /etc.
check_maintainer_scripts() {
  scripts=${work}/scripts
  dpkg-deb -e "${deb}" "${scripts}"
  mkdir -p "${work}/bin"
  for tool in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "${tool}" "${work}/calls" >"${work}/bin/${tool}"
    chmod 755 "${work}/bin/${tool}"
  done
  # Runs maintainer script $1 with arguments $2...; prints the calls it made, one a line.
  with_systemd() {
    : >"${work}/calls"
    env -u DPKG_ROOT PATH="${work}/bin:${PATH}" unshare --mount sh -c \
      'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec sh "$@"' sh \
      "${scripts}/$@" >/dev/null 2>"${work}/script.err" ||
      { cat "${work}/script.err" >&2; fail "maintainer script $* failed"; }
    tr '\n' '|' <"${work}/calls"
  }
  if unshare --mount sh -c 'mount -t tmpfs none /run' 2>/dev/null; then
    stop="deb-systemd-invoke stop parlet@*.service parlet_list@*.service|"
    reload="systemctl --system daemon-reload|"
    restart="deb-systemd-invoke try-restart parlet@*.service parlet_list@*.service|"
    check_calls() {  # expected, then the script and its arguments
      local expected=$1 got
      shift
      got=$(with_systemd "$@")
      [ "${got}" = "${expected}" ] || fail "$* asked systemd for '${got}', not '${expected}'"
    }
    check_calls "${stop}" prerm remove
    check_calls "" prerm upgrade 0.1.0
    check_calls "${reload}" postinst configure
    check_calls "${reload}${restart}" postinst configure 0.0.1
    check_calls "${reload}" postrm remove
    echo "40-package: with systemd running, remove stops every instance, an upgrade restarts them"
  else
    skip_part "the maintainer scripts' calls to a running systemd (no mount namespace here)"
  fi
}

# systemd-analyze verify checks the syntax of a unit, that its command is executable and that
# the manual page it names exists. The units name /usr/bin, so the copies checked here name the
# unpacked programs instead, and man looks in the unpacked pages. It works without systemd
# running; a container whose systemd-analyze cannot verify even a trivial unit is told apart by
# a probe, and then the check is skipped with the reason, rather than passed.
verify_units() {
  if ! command -v systemd-analyze >/dev/null; then
    skip_part "systemd-analyze verify of the units (no systemd-analyze)"
    return
  fi
  units=${work}/units
  mkdir -p "${units}"
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=%s\n' "$(command -v true)" \
    >"${units}/probe.service"
  if ! timeout 20 systemd-analyze verify --man=no "${units}/probe.service" >"${work}/probe.log" 2>&1; then
    sed 's/^/  /' "${work}/probe.log"
    skip_part "systemd-analyze verify of the units (it cannot verify a trivial unit here)"
    return
  fi
  for unit in parlet@.service parlet_list@.service; do
    sed "s#^ExecStart=/usr/bin/#ExecStart=${root}/usr/bin/#" \
      "${root}/usr/lib/systemd/system/${unit}" >"${units}/${unit}"
  done
  # Documentation=man:... is checked by running man, so without man that part is left out.
  man_check=--man=yes
  if ! command -v man >/dev/null; then
    man_check=--man=no
    skip_part "the units' manual pages (no man)"
  fi
  status=0
  MANPATH=${root}/usr/share/man timeout 30 systemd-analyze verify "${man_check}" \
    "${units}/parlet@.service" "${units}/parlet_list@.service" >"${work}/verify.log" 2>&1 || status=$?
  # Unknown or misspelt settings are only warnings to systemd (exit status 0), so any word about
  # these units counts as a failure too.
  if [ "${status}" != 0 ] || grep -q parlet "${work}/verify.log"; then
    cat "${work}/verify.log" >&2
    fail "systemd-analyze verify"
  fi
  echo "40-package: systemd-analyze verify passes both units"
}

# The phases, in order; each fails the step at its first fault. Not joined by &&: within such a
# list a function's failing commands would no longer stop the step.
lint_pages
build_package
check_contents
run_lintian
check_hardening
relay_installed
install_and_purge
check_maintainer_scripts
verify_units
