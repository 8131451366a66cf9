# The peers the bench scripts start (mosquitto, iot-sim), sourced after cli.sh: a free port, a
# broker's configuration, and the end of each process by its PID, never by name.
#   bench_free_port              a free loopback TCP port, on stdout
#   bench_broker_conf FILE PORT  a mosquitto configuration: one anonymous listener on
#                                127.0.0.1:PORT, no persistence (more lines may be appended)
#   bench_end PID...             each: SIGTERM, up to 5 s to go, then SIGKILL; reaped (empty
#                                arguments are skipped)

bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_broker_conf() {
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$2" >"$1"
}

bench_end() {
  local p
  for p in "$@"; do
    [[ -n $p ]] || continue
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  return 0
}
