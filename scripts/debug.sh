#!/usr/bin/env bash
# Debugging sessions with gdb-multiarch and our gdb commands
# (Tools/gdb/korvex.py), on the virtual board or on a real board.
# Usage:
#   scripts/debug.sh [OPTIONS] virtual IMAGE.elf VBOARD [RUN_OPTION...]
#       the virtual board held at reset with its gdb server, gdb attached;
#       quitting gdb ends the board
#   scripts/debug.sh [OPTIONS] board IMAGE.elf
#       OpenOCD on an ST-LINK as the gdb server, gdb attached; quitting gdb
#       ends OpenOCD
#   scripts/debug.sh [OPTIONS] jtag IMAGE.elf VBOARD [RUN_OPTION...]
#       the virtual board held at reset with its JTAG port open, gdb attached
#       through OpenOCD (target/stm32f3x.cfg, as on a real board); quitting
#       gdb ends OpenOCD and the board
#   scripts/debug.sh [OPTIONS] server IMAGE.elf VBOARD [RUN_OPTION...]
#       the virtual board's gdb server alone, in the foreground, for an IDE
# RUN_OPTIONs go to `vboard run` (--seconds, --scenario, --fault, ...).
# Options:
#   --port N     the gdb server's TCP port, on the loopback interface only
#                (default 3333, OpenOCD's own; 0 for any free one, virtual only)
#   --log FILE   where the server's output goes while gdb runs
#                (default: a file in ${TMPDIR:-/tmp}, named when it starts)
#   --print      show the commands instead of running them
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
source "$here/openocd_board.sh"
GDB_COMMANDS=$repo/Tools/gdb/korvex.py

usage() { sed -n '/^# Usage:/,/^#   --print/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
die() { echo "debug: $*" >&2; exit 1; }

port=3333 log="" print=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --port) [[ $# -ge 2 ]] || usage; port=$2; shift 2 ;;
    --log) [[ $# -ge 2 ]] || usage; log=$2; shift 2 ;;
    --print) print=1; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ $# -ge 2 ]] || usage
mode=$1 elf=$2
shift 2
case $mode in
  virtual | server | jtag) [[ $# -ge 1 ]] || usage; vboard=$1; shift ;;
  board) [[ $# -eq 0 ]] || usage ;;
  *) usage ;;
esac
[[ $port =~ ^[0-9]+$ ]] && ((port <= 65535)) || die "--port $port: not a TCP port"
# Port 0: the virtual board's server takes a free port, and gdb is sent there.
((port != 0)) || [[ $mode == virtual || $mode == jtag ]] || die "--port 0 is for the virtual board with gdb attached"
# Through the JTAG port gdb reaches OpenOCD by a pipe: no gdb port at all,
# and the board's JTAG port is any free one.
[[ $mode == jtag ]] && port=0
[[ -f $elf && -r $elf ]] || die "cannot read firmware image '$elf' (build it with 'make target')"

case $mode in
  virtual | server) server=("$vboard" run "$elf" "$@" --gdb "$port" --gdb-wait) ;;
  jtag) server=("$vboard" run "$elf" "$@" --jtag 0 --jtag-wait) ;;
  # OpenOCD listens on localhost by default; said here so it stays so.
  board) server=(openocd "${OPENOCD_BOARD[@]}" -c "bindto localhost" -c "gdb_port $port") ;;
esac
gdb_cmd=(gdb-multiarch -q -iex "set debuginfod enabled off" "$elf" -x "$GDB_COMMANDS"
         -ex "target extended-remote 127.0.0.1:$port")
[[ $mode == virtual || $mode == jtag ]] && gdb_cmd+=(-ex kx-help)

# One command line as a user would type it.
show() {
  local line="" arg
  for arg in "$@"; do
    [[ $arg =~ [[:space:]] ]] && arg="\"$arg\""
    line+="${line:+ }$arg"
  done
  echo "$line"
}
if [[ $print -eq 1 ]]; then
  show "${server[@]}"
  [[ $mode == server ]] || show "${gdb_cmd[@]}"
  exit 0
fi

# TCP ports in the LISTEN state (IPv4 and IPv6) with their socket inodes,
# "port inode" per line, from the kernel's tables.
listeners() {
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk '$4 == "0A" { split($2, a, ":"); print a[2], $10 }' |
    while read -r hex inode; do echo "$((16#$hex)) $inode"; done
}
# The ports process $1 listens on.
ports_of() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [[ -n $inodes ]] || return 0
  listeners | awk -v inodes="$inodes" '
    BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) own[list[i]] = 1 }
    $2 in own { print $1 }'
}

if ((port != 0)) && listeners | awk -v p="$port" '$1 == p { found = 1 } END { exit !found }'; then
  die "port $port is in use (another gdb server?): choose another, e.g. GDB_PORT=3334"
fi

if [[ $mode == server ]]; then
  echo "debug: gdb server on 127.0.0.1:$port, the core held at reset until gdb lets it run"
  exec "${server[@]}"
fi

[[ -n $log ]] || log=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/korvex-gdb-server.XXXXXX")
mkdir -p "$(dirname "$log")"
"${server[@]}" >"$log" 2>&1 </dev/null &
server_pid=$!
# Whatever ends this script ends the server it started, and only that one.
stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM

# Wait until the server listens (on the port it was given, or with port 0
# on the one it chose), or report why it stopped.
bound=""
for ((i = 0; i < 200; i++)); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$log" >&2
    hint=""
    [[ $mode == board ]] && grep -qx 'Error: open failed' "$log" &&
      hint="; OpenOCD found no ST-LINK: is it plugged in, and may this user open it (udev rules)?"
    die "the gdb server stopped before it listened on port $port (its output above, also in $log)$hint"
  fi
  ports=$(ports_of "$server_pid")
  if ((port == 0)); then
    bound=$(head -1 <<<"$ports")
  elif grep -qx "$port" <<<"$ports"; then
    bound=$port
  fi
  [[ -n $bound ]] && break
  sleep 0.05
done
[[ -n $bound ]] || die "the gdb server did not listen on port $port within 10 s (see $log)"
echo "debug: gdb server on 127.0.0.1:$bound (pid $server_pid), its output in $log"
if [[ $mode == jtag ]]; then
  # gdb starts OpenOCD on the board's JTAG port and talks to it through a pipe.
  remote="target extended-remote | openocd -s '$repo/Tools/openocd' -c 'set VBOARD_JTAG_PORT $bound'"
  remote+=" -c 'gdb_port pipe; telnet_port disabled; tcl_port disabled' -f vboard.cfg -c 'log_output $log.openocd'"
  for i in "${!gdb_cmd[@]}"; do
    [[ ${gdb_cmd[$i]} == "target extended-remote 127.0.0.1:$port" ]] && gdb_cmd[$i]=$remote
  done
  echo "debug: gdb through OpenOCD on the board's JTAG port $bound, OpenOCD's output in $log.openocd"
else
  gdb_cmd=("${gdb_cmd[@]/%127.0.0.1:$port/127.0.0.1:$bound}")
fi

rc=0
"${gdb_cmd[@]}" || rc=$?
exit "$rc"
