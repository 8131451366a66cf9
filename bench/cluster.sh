#!/usr/bin/env bash
# A RabbitMQ cluster with its MQTT plugin on this machine, for fleet runs and tests: N nodes
# (default 3) on free loopback ports, each with its own RABBITMQ_* environment, one shared
# Erlang cookie, an enabled-plugins file naming rabbitmq_mqtt, and an epmd of its own on a port
# of its own; nodes 2..N join node 1. Every process it starts is ended by its PID.
#
#   bench/cluster.sh start [--nodes N] [--dir DIR] [--user NAME --pass PASS]
#   bench/cluster.sh kill NODE [--dir DIR]    end one node at once (SIGKILL to its Erlang VM)
#   bench/cluster.sh stop [--dir DIR]         end every node and the epmd
#   bench/cluster.sh status [--dir DIR]       the nodes, their MQTT ports and PIDs
#
# DIR (default $TMPDIR/iot-cluster) holds the state: cluster.env (EPMD_PORT, EPMD_PID, NODES,
# and per node NODE<i>_NAME, NODE<i>_MQTT, NODE<i>_PID, NODE<i>_VM), the logs and databases.
# start prints cluster.env's lines on stdout. The MQTT user (default iotsim/iotsim, the
# simulator's) is made on the cluster; anonymous clients log in as guest (loopback only).
#
# RabbitMQ 3.10's MQTT plugin keeps its client ids in a Raft cluster of all nodes: it accepts
# new MQTT connections only while a majority of the nodes is up, so a fleet that must ride
# through the loss of one node needs three nodes or more.
#
# Uses Debian's rabbitmq-server (scripts/setup --peers).
set -euo pipefail

# the project's version, as every tool of it prints
VERSION=$(sed -n 's/^project(iotsvr VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
prog=${0##*/}
usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}
die_usage() {
  echo "$prog: $1" >&2
  echo "usage: $prog start|kill NODE|stop|status [--nodes N] [--dir DIR] [--user NAME --pass PASS]" >&2
  exit 2
}

cmd=""
node_arg=""
nodes=3
dir="${TMPDIR:-/tmp}/iot-cluster"
user=iotsim
pass=iotsim
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --version) echo "$prog (iotsvr) $VERSION"; exit 0 ;;
    --nodes) [[ $# -ge 2 ]] || die_usage "--nodes needs a value"; nodes=$2; shift 2 ;;
    --nodes=*) nodes=${1#*=}; shift ;;
    --dir) [[ $# -ge 2 ]] || die_usage "--dir needs a value"; dir=$2; shift 2 ;;
    --dir=*) dir=${1#*=}; shift ;;
    --user) [[ $# -ge 2 ]] || die_usage "--user needs a value"; user=$2; shift 2 ;;
    --pass) [[ $# -ge 2 ]] || die_usage "--pass needs a value"; pass=$2; shift 2 ;;
    -*) die_usage "unknown option $1" ;;
    start | stop | status) [[ -z "$cmd" ]] || die_usage "one command at a time"; cmd=$1; shift ;;
    kill)
      [[ -z "$cmd" ]] || die_usage "one command at a time"
      [[ $# -ge 2 ]] || die_usage "kill needs a node number"
      cmd=kill; node_arg=$2; shift 2 ;;
    *) die_usage "unknown command $1" ;;
  esac
done
[[ -n "$cmd" ]] || die_usage "no command"
[[ "$nodes" =~ ^[0-9]+$ ]] && ((nodes >= 1 && nodes <= 9)) || die_usage "--nodes: a number of 1..9, not '$nodes'"

env_file=$dir/cluster.env
server=/usr/lib/rabbitmq/bin/rabbitmq-server
ctl_bin=/usr/lib/rabbitmq/bin/rabbitmqctl

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The environment every RabbitMQ program of node i (or the CLI, i=0) runs with, in the array
# ENV: nothing of the system's installation (/etc/rabbitmq, /var/lib/rabbitmq, its cookie) is
# read or written.
node_env() {
  local i=$1
  ENV=(HOME="$dir" ERL_EPMD_PORT="$EPMD_PORT" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config")
  if ((i > 0)); then
    local amqp dist
    amqp=$(eval echo "\$NODE${i}_AMQP")
    dist=$(eval echo "\$NODE${i}_DIST")
    ENV+=(RABBITMQ_NODENAME="fleet$i@localhost" RABBITMQ_CONFIG_FILE="$dir/node$i.conf"
      RABBITMQ_NODE_PORT="$amqp" RABBITMQ_DIST_PORT="$dist" RABBITMQ_MNESIA_BASE="$dir/node$i/mnesia"
      RABBITMQ_LOG_BASE="$dir/node$i/log" RABBITMQ_PID_FILE="$dir/node$i/vm.pid"
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-start_epmd false")
  fi
}

ctl() {  # ctl NODE ARGS...: rabbitmqctl against node NODE
  local i=$1
  shift
  node_env 0
  env "${ENV[@]}" "$ctl_bin" -n "fleet$i@localhost" "$@"
}

alive() { [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null; }

# Ends PID: SIGTERM, then SIGKILL after GRACE tenths of a second; waits until it is gone.
end_pid() {
  local pid=$1 grace=${2:-100}
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((t = 0; t < grace; t++)); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  for ((t = 0; t < 50; t++)); do alive "$pid" || return 0; sleep 0.1; done
}

load_env() {
  [[ -f "$env_file" ]] || { echo "$prog: no cluster in $dir" >&2; exit 1; }
  # shellcheck disable=SC1090
  . "$env_file"
}

stop_all() {
  local i
  for ((i = 1; i <= ${NODES:-0}; i++)); do
    local vm pid
    vm=$(eval echo "\${NODE${i}_VM:-}")
    pid=$(eval echo "\${NODE${i}_PID:-}")
    [[ -n "$vm" ]] || vm=$(cat "$dir/node$i/vm.pid" 2>/dev/null || true)
    # the start script's TERM handler stops the VM; the VM's own PID makes sure it has gone
    end_pid "$pid" 150
    end_pid "$vm" 50
  done
  end_pid "${EPMD_PID:-}" 20
}

start() {
  if [[ -f "$env_file" ]]; then
    . "$env_file"
    if alive "${EPMD_PID:-}"; then echo "$prog: a cluster runs in $dir (stop it first)" >&2; exit 1; fi
  fi
  [[ -x "$server" ]] || { echo "$prog: rabbitmq-server is not installed (scripts/setup --peers)" >&2; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 700 "$dir"
  # the shared cookie: random, readable by its owner only (Erlang refuses it otherwise)
  (umask 077 && head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/.erlang.cookie")
  : >"$dir/rabbitmq-env.conf"
  echo '[rabbitmq_mqtt].' >"$dir/enabled_plugins"
  echo '[].' >"$dir/advanced.config"
  EPMD_PORT=$(free_port)
  NODES=$nodes
  {
    echo "EPMD_PORT=$EPMD_PORT"
    echo "NODES=$NODES"
  } >"$env_file"
  trap 'stop_all; exit 1' INT TERM
  ERL_EPMD_PORT=$EPMD_PORT epmd -address 127.0.0.1 >"$dir/epmd.log" 2>&1 &
  EPMD_PID=$!
  echo "EPMD_PID=$EPMD_PID" >>"$env_file"
  local i
  for ((i = 1; i <= nodes; i++)); do
    local mqtt amqp dist
    mqtt=$(free_port)
    amqp=$(free_port)
    dist=$(free_port)
    eval "NODE${i}_MQTT=$mqtt NODE${i}_AMQP=$amqp NODE${i}_DIST=$dist"
    mkdir -p "$dir/node$i/log" "$dir/node$i/mnesia"
    cat >"$dir/node$i.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$amqp
mqtt.listeners.tcp.default = 127.0.0.1:$mqtt
mqtt.allow_anonymous = true
log.console = false
log.file.level = warning
EOF
    {
      echo "NODE${i}_NAME=fleet$i@localhost"
      echo "NODE${i}_MQTT=$mqtt"
      echo "NODE${i}_AMQP=$amqp"
      echo "NODE${i}_DIST=$dist"
    } >>"$env_file"
  done
  # every node starts at once; the first is the one the others join
  for ((i = 1; i <= nodes; i++)); do
    node_env "$i"
    env "${ENV[@]}" "$server" >"$dir/node$i/stdout.log" 2>&1 </dev/null &
    eval "NODE${i}_PID=$!"
    echo "NODE${i}_PID=$!" >>"$env_file"
  done
  for ((i = 1; i <= nodes; i++)); do
    # the CLI cannot reach a node before its distribution is up: ask again until it can
    local up=0
    for ((t = 0; t < 120; t++)); do
      if ctl "$i" await_startup --timeout 120 >"$dir/node$i/await.log" 2>&1; then
        up=1
        break
      fi
      alive "$(eval echo \$NODE${i}_PID)" || break
      sleep 1
    done
    if ((up == 0)); then
      echo "$prog: node $i did not start (see $dir/node$i)" >&2
      stop_all
      exit 1
    fi
    echo "NODE${i}_VM=$(cat "$dir/node$i/vm.pid")" >>"$env_file"
  done
  for ((i = 2; i <= nodes; i++)); do
    if ! { ctl "$i" stop_app && ctl "$i" join_cluster fleet1@localhost && ctl "$i" start_app; } \
      >"$dir/node$i/join.log" 2>&1; then
      echo "$prog: node $i did not join the cluster (see $dir/node$i/join.log)" >&2
      stop_all
      exit 1
    fi
  done
  # The plugin keeps a QoS 1 subscription in a durable queue on the node the client is connected
  # to, even for a clean session; when that node dies, the queue's record stays and the client's
  # next subscription (on any node) is refused ("home node ... is down"), so the unit could not
  # come back anywhere. Mirrored on every node, the queue is taken over by a survivor instead.
  if ! { ctl 1 add_user "$user" "$pass" && ctl 1 set_permissions "$user" '.*' '.*' '.*' &&
    ctl 1 set_policy --apply-to queues mqtt-subscriptions '^mqtt-subscription-' \
      '{"ha-mode":"all","ha-sync-mode":"automatic"}'; } >"$dir/user.log" 2>&1; then
    echo "$prog: the MQTT user was not made (see $dir/user.log)" >&2
    stop_all
    exit 1
  fi
  trap - INT TERM
  cat "$env_file"
}

case "$cmd" in
  start) start ;;
  stop)
    load_env
    stop_all
    rm -rf "$dir"
    ;;
  kill)
    load_env
    [[ "$node_arg" =~ ^[0-9]+$ ]] && ((node_arg >= 1 && node_arg <= NODES)) ||
      die_usage "kill: a node of 1..$NODES, not '$node_arg'"
    vm=$(eval echo "\${NODE${node_arg}_VM:-}")
    alive "$vm" || { echo "$prog: node $node_arg is not running" >&2; exit 1; }
    kill -KILL "$vm"
    for ((t = 0; t < 50; t++)); do alive "$vm" || break; sleep 0.1; done
    end_pid "$(eval echo "\${NODE${node_arg}_PID:-}")" 20
    echo "killed node $node_arg (pid $vm)"
    ;;
  status)
    load_env
    for ((i = 1; i <= NODES; i++)); do
      vm=$(eval echo "\${NODE${i}_VM:-}")
      state=down
      alive "$vm" && state=up
      echo "node $i fleet$i@localhost mqtt 127.0.0.1:$(eval echo "\$NODE${i}_MQTT") pid $vm $state"
    done
    ;;
esac
