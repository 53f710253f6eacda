# Sourced by the CI steps that check a built or installed relay: start it, see one line relayed
# between two clients, stop it by its PID. The sourcing step defines fail() and ${work}
# (.ci/lib/step.sh gives both, and stops this relay when the step ends).
# SPDX-License-Identifier: MIT

# The relay this check is running, if any; the sourcing step stops it on exit too.
server_pid=""
stop_server() {
  if [ -n "${server_pid}" ]; then
    kill "${server_pid}" 2>/dev/null || true
    wait "${server_pid}" 2>/dev/null || true
    server_pid=""
  fi
}

# The port of the listening socket that process $1 holds, read from /proc: the relay is started
# on port 0, so the system picks a free port and nothing can take it between choosing and use.
listening_port() {
  local pid=$1 fd link inodes=" " hex
  for fd in /proc/"${pid}"/fd/*; do
    link=$(readlink "${fd}" 2>/dev/null) || continue
    [[ ${link} == socket:\[*\] ]] && inodes+="${link//[^0-9]/} "
  done
  # Field 4 is the state (0A: listening), field 2 address:port in hex, field 10 the inode.
  hex=$(awk -v inodes="${inodes}" '$4 == "0A" && index(inodes, " " $10 " ") {
    split($2, a, ":"); print a[2]; exit }' /proc/net/tcp)
  [ -n "${hex}" ] && echo $((16#${hex}))
  return 0
}

# Starts the relay program $1 on port 0, connects two clients and checks that client 0 sees
# client 1 arrive and then receives client 1's line "hello from $2", byte for byte; then closes
# both and stops it. The port it ran on is left in ${smoke_port}; it runs in the step's own shell,
# not a subshell, so that fail() ends the step and the step's exit trap stops the relay.
smoke_port=""
relay_smoke() {
  local program=$1 from=$2 name port="" c0 c1 line i
  name=$(basename "${program}")
  "${program}" 0 2>"${work}/${name}.err" &
  server_pid=$!
  for ((i = 0; i < 100; ++i)); do
    port=$(listening_port "${server_pid}")
    [ -n "${port}" ] && break
    kill -0 "${server_pid}" 2>/dev/null || fail "${name} exited: $(cat "${work}/${name}.err")"
    sleep 0.05
  done
  [ -n "${port}" ] || fail "${name} is not listening after 5 s"
  exec {c0}<>"/dev/tcp/127.0.0.1/${port}" || fail "cannot connect to ${name}"
  exec {c1}<>"/dev/tcp/127.0.0.1/${port}" || fail "cannot connect to ${name}"
  # read succeeds only at a line feed, and -t bounds each wait.
  IFS= read -r -t 5 -u "${c0}" line || fail "${name}: no arrival notice at client 0"
  [ "${line}" = "server: client 1 just arrived" ] || fail "${name}: client 0 got '${line}'"
  printf 'hello from %s\n' "${from}" >&"${c1}"
  IFS= read -r -t 5 -u "${c0}" line || fail "${name}: no relayed line at client 0"
  [ "${line}" = "client 1: hello from ${from}" ] || fail "${name}: client 0 got '${line}'"
  # Clients first, so that no connection of the relay's port lingers in TIME_WAIT.
  exec {c1}>&- {c0}>&-
  stop_server
  smoke_port=${port}
}
