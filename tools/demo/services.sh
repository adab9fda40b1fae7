# shellcheck shell=bash
# Shell functions that start and stop the two services a Parley client
# talks to, for scripts/demo and tests/install: parley-roomd on a free
# loopback port, and Janus with the configuration of deploy/janus/ written
# into a scratch folder. Source this file from bash; every process started
# here is stopped by its PID with parley_stop.

# parley_wait_tcp HOST PORT SECONDS: true once HOST:PORT accepts a
# connection.
parley_wait_tcp() {
  local host=$1 port=$2 deadline=$((SECONDS + $3))
  while [ "$SECONDS" -le "$deadline" ]; do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# parley_alive PID: true while the process runs (an exited child that is
# not yet reaped does not count).
parley_alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# parley_stop PID [GRACE_SECONDS]: SIGTERM, then SIGKILL after the grace
# period (default 5 s); reaps the process when it is a child of this shell.
parley_stop() {
  local pid=$1 grace=${2:-5} ticks=0
  [ -n "$pid" ] || return 0
  if parley_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    while parley_alive "$pid" && [ "$ticks" -lt $((grace * 20)) ]; do
      sleep 0.05
      ticks=$((ticks + 1))
    done
    if parley_alive "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  fi
  wait "$pid" 2>/dev/null || true
}

# parley_start_roomd BINARY LOGFILE [ARGS...]: starts parley-roomd on
# 127.0.0.1 with a port the kernel chooses; sets PARLEY_ROOMD_PID and
# PARLEY_ROOMD_PORT. Standard error goes to LOGFILE.
parley_start_roomd() {
  local binary=$1 log=$2
  shift 2
  local portfile="$log.port" deadline=$((SECONDS + 10))
  : >"$portfile"
  # exec: the PID is the program itself, not a shell around it.
  (exec "$binary" --listen 127.0.0.1:0 "$@" >"$portfile" 2>"$log") &
  PARLEY_ROOMD_PID=$!
  PARLEY_ROOMD_PORT=
  while [ "$SECONDS" -le "$deadline" ]; do
    if [ -s "$portfile" ] && read -r PARLEY_ROOMD_PORT <"$portfile" &&
      [ -n "$PARLEY_ROOMD_PORT" ]; then
      return 0
    fi
    parley_alive "$PARLEY_ROOMD_PID" || break
    sleep 0.05
  done
  echo "parley-roomd did not start; its log:" >&2
  cat "$log" >&2
  parley_stop "$PARLEY_ROOMD_PID"
  PARLEY_ROOMD_PID=
  return 1
}

# parley_write_janus_config SOURCE_DIR CONFIG_DIR PORT ICE_ADDRESS
# [DEBUG_LEVEL]: fills the templates of SOURCE_DIR/deploy/janus/ into
# CONFIG_DIR with its configure-janus, as a deployment does (SOURCE_DIR may
# be an installed share/parley).
parley_write_janus_config() {
  local src=$1 dir=$2 port=$3 ice=$4 level=${5:-4}
  "$src/deploy/janus/configure-janus" --config-dir "$dir" --dropin-dir none \
    --ws-host 127.0.0.1 --ws-port "$port" --ice-address "$ice" \
    --debug-level "$level"
}

# parley_start_janus SOURCE_DIR CONFIG_DIR FREE_PORT_COMMAND ICE_ADDRESS:
# starts Janus in the foreground on 127.0.0.1 and a free port, its log in
# CONFIG_DIR/janus.log; sets PARLEY_JANUS_PID and PARLEY_JANUS_PORT. A port
# taken by someone else between choosing and binding it is retried.
parley_start_janus() {
  local src=$1 dir=$2 free_port=$3 ice=$4 deadline
  for _ in 1 2 3; do
    PARLEY_JANUS_PORT=$($free_port) || return 1
    parley_write_janus_config "$src" "$dir" "$PARLEY_JANUS_PORT" "$ice" ||
      return 1
    : >"$dir/janus.log"
    (exec janus -F "$dir" -C "$dir/janus.jcfg" >"$dir/janus.log" 2>&1 </dev/null) &
    PARLEY_JANUS_PID=$!
    deadline=$((SECONDS + 15))
    while [ "$SECONDS" -le "$deadline" ] &&
      parley_alive "$PARLEY_JANUS_PID"; do
      # Our own Janus answers, not a stranger on the port: its log names
      # the port once the WebSocket server runs.
      if grep -q "server started (port $PARLEY_JANUS_PORT)" "$dir/janus.log" &&
        parley_wait_tcp 127.0.0.1 "$PARLEY_JANUS_PORT" 1; then
        return 0
      fi
      sleep 0.05
    done
    parley_stop "$PARLEY_JANUS_PID"
  done
  echo "janus did not start; its log:" >&2
  tail -n 30 "$dir/janus.log" >&2
  PARLEY_JANUS_PID=
  return 1
}
