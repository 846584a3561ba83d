# The whole stack on 127.0.0.1 for load and fault runs (scripts/chaos, scripts/soak,
# scripts/two-instances): MariaDB, Redis, kafka-dev, nacos-lite, apollo-lite, mchsrv, pallax,
# relation, propsrv (when built) and one or more share-servers, each piece startable on its own
# so that a fault run can kill one and bring it back. Source after common.sh; call stack_init.
# Every pid is kept in $STACK/pids/<name>; stack_down stops what stack_* started, by pid.
# STACK_RUNMODE (default test) is the share-servers' runmode; debug opens the profiling routes.

stack_bin() { find "$BUILD_DIR" -name "$1" -type f -perm -u+x | head -n 1; }

stack_init() { # DIR: fresh state and free ports
  STACK=$1
  mkdir -p "$STACK/logs" "$STACK/pids"
  MYSQL_PORT=$(free_port) REDIS_PORT=$(free_port) NACOS_PORT=$(free_port) MCH_PORT=$(free_port)
  PALLAX_PORT=$(free_port) RELATION_PORT=$(free_port) PROP_PORT=$(free_port)
  export MYSQL_PORT REDIS_PORT NACOS_PORT MCH_PORT PALLAX_PORT RELATION_PORT PROP_PORT
  cat "$ROOT/dev/merchants.yaml" "$ROOT/dev/load-merchants.yaml" >"$STACK/merchants.yaml"
}

stack_pid() { cat "$STACK/pids/$1" 2>/dev/null; }

_stack_spawn() { # NAME CMD...: background, logs to $STACK/logs/NAME.log (appended across restarts)
  local name=$1
  shift
  "$@" >>"$STACK/logs/$name.log" 2>&1 &
  echo $! >"$STACK/pids/$name"
  disown $! 2>/dev/null || true
}

stack_start() { # NAME: one piece (again, after a kill)
  case $1 in
    mysql)
      start_mariadb "$STACK/mysql" "$MYSQL_PORT" >/dev/null
      cp "$STACK/mysql/server.pid" "$STACK/pids/mysql"
      if [[ ! -f $STACK/mysql/.loaded ]]; then
        mariadb --no-defaults -ushare -pshare -h127.0.0.1 -P"$MYSQL_PORT" share <"$ROOT/dev/demo.sql"
        mariadb --no-defaults -ushare -pshare -h127.0.0.1 -P"$MYSQL_PORT" share <"$ROOT/dev/load.sql"
        touch "$STACK/mysql/.loaded"
      fi ;;
    redis)
      start_redis "$STACK/redis" "$REDIS_PORT" >/dev/null
      cp "$STACK/redis/server.pid" "$STACK/pids/redis" ;;
    kafka)
      rm -f "$STACK/kafka.bootstrap"
      _stack_spawn kafka "$(stack_bin kafka-dev)" --bootstrap-file "$STACK/kafka.bootstrap" --topic share_statistics
      for _ in $(seq 100); do [[ -s $STACK/kafka.bootstrap ]] && return 0; sleep 0.1; done
      echo "kafka-dev did not start" >&2; return 1 ;;
    nacos)
      _stack_spawn nacos "$(stack_bin nacos-lite)" --listen "127.0.0.1:$NACOS_PORT"
      wait_port 127.0.0.1 "$NACOS_PORT" 10 ;;
    apollo*) # apollo, apollo2, ...: one per instance, each serving that instance's document
      local n=${1#apollo}; n=${n:-1}
      _stack_spawn "$1" "$(stack_bin apollo-lite)" --listen "127.0.0.1:$(cat "$STACK/apollo$n.port")" \
        --dir "$STACK/apollo$n"
      wait_port 127.0.0.1 "$(cat "$STACK/apollo$n.port")" 10 ;;
    mchsrv)
      _stack_spawn mchsrv "$(stack_bin mchsrv)" --data "$STACK/merchants.yaml" --listen "127.0.0.1:$MCH_PORT" \
        --nacos "127.0.0.1:$NACOS_PORT"
      wait_port 127.0.0.1 "$MCH_PORT" 10 ;;
    pallax)
      _stack_spawn pallax "$(stack_bin pallax)" --data "$STACK/pallax.jsonl" --listen "127.0.0.1:$PALLAX_PORT" \
        --nacos "127.0.0.1:$NACOS_PORT"
      wait_port 127.0.0.1 "$PALLAX_PORT" 10 ;;
    relation)
      _stack_spawn relation "$(stack_bin relation)" --data "$STACK/relation.jsonl" \
        --listen "127.0.0.1:$RELATION_PORT" --nacos "127.0.0.1:$NACOS_PORT"
      wait_port 127.0.0.1 "$RELATION_PORT" 10 ;;
    propsrv)
      [[ -n $(stack_bin propsrv) ]] || return 0
      _stack_spawn propsrv "$(stack_bin propsrv)" --listen "127.0.0.1:$PROP_PORT"
      wait_port 127.0.0.1 "$PROP_PORT" 10 ;;
    server*) # server, server2, ...
      local n=${1#server}; n=${n:-1}
      (
        cd "$STACK/run$n"
        export orvetta_appid=share-service orvetta_cluster=default orvetta_namespaces=server.yaml
        export orvetta_ip="127.0.0.1:$(cat "$STACK/apollo$n.port")" orvetta_tagname=yaml
        export SHARE_RPC_HOST=127.0.0.1
        exec "$(stack_bin share-server)"
      ) >>"$STACK/logs/$1.log" 2>&1 &
      echo $! >"$STACK/pids/$1"
      disown $! 2>/dev/null || true
      wait_port 127.0.0.1 "$(cat "$STACK/server$n.rpc")" 30 ;;
    *) echo "stack_start: unknown piece $1" >&2; return 1 ;;
  esac
}

# stack_config N: the served document of instance N on ports of its own.
stack_config() {
  local n=$1 dir="$STACK/apollo$1"
  mkdir -p "$dir" "$STACK/run$n"
  free_port >"$STACK/apollo$n.port"
  free_port >"$STACK/server$n.rpc"
  free_port >"$STACK/server$n.http"
  sed -e "s/^rpc_port:.*/rpc_port: $(cat "$STACK/server$n.rpc")/" \
    -e "s/^http_port:.*/http_port: $(cat "$STACK/server$n.http")/" \
    -e "s/^runmode:.*/runmode: ${STACK_RUNMODE:-test}/" \
    -e "s/127.0.0.1:13306/127.0.0.1:$MYSQL_PORT/; s/127.0.0.1:16379/127.0.0.1:$REDIS_PORT/g" \
    -e "s/^  port: 18848/  port: $NACOS_PORT/; s/^  level: info/  level: warn/" \
    -e "s/^  port: 19400/  port: $PROP_PORT/" \
    "$ROOT/dev/apollo/server.yaml" >"$dir/server.yaml"
  # pools sized for a few hundred requests in flight
  sed -i -e 's/^  max_open: .*/  max_open: 64/; s/^  max_idle: .*/  max_idle: 32/; s/^  pool_size: 20/  pool_size: 64/' \
    "$dir/server.yaml"
  if [[ -s $STACK/kafka.bootstrap ]]; then
    printf '\nkafka:\n  brokers: [%s]\n  topic_statistics: share_statistics\n' "$(cat "$STACK/kafka.bootstrap")" \
      >>"$dir/server.yaml"
  fi
}

stack_up() { # INSTANCES: every piece, then the share-servers, all registered and answering
  local n
  for p in mysql redis kafka nacos mchsrv pallax relation propsrv; do stack_start "$p"; done
  for ((n = 1; n <= ${1:-1}; n++)); do
    stack_config "$n"
    stack_start "apollo$n"
    stack_start "server$n"
  done
}

stack_down() {
  local f pid
  for f in "$STACK"/pids/*; do
    [[ -e $f ]] || continue
    case $(basename "$f") in mysql | redis) continue ;; esac
    pid=$(cat "$f")
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  for f in "$STACK"/pids/*; do
    pid=$(cat "$f")
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  kill -CONT "$(stack_pid mysql)" "$(stack_pid redis)" 2>/dev/null || true
  stop_redis "$STACK/redis"
  stop_mariadb "$STACK/mysql"
}

# stack_check_writes COUNTS_FILE: every Report (an advert watched) answered as a success is in
# the player's stored advert total in MySQL, and nothing beyond those left without an answer.
# Prints "lost=<n> extra=<n> players=<n>"; status 1 when a write was lost.
stack_check_writes() {
  local counts=$1
  mariadb --no-defaults -ushare -pshare -h127.0.0.1 -P"$MYSQL_PORT" share -N -B -e \
    "SELECT mch_id, openid, JSON_VALUE(data, '\$.ad') FROM players WHERE mch_id LIKE 'load%'" >"$counts.db"
  awk -F'\t' '
    NR == FNR { stored[$1 "\t" $2] = $3 + 0; next }
    FNR == 1 { next }
    { k = $1 "\t" $2; s = (k in stored) ? stored[k] : 0; n++
      if (s < $3) lost += $3 - s
      if (s > $3 + $4) extra += s - $3 - $4 }
    END { printf "lost=%d extra=%d players=%d\n", lost, extra, n; exit (lost > 0) }
  ' "$counts.db" "$counts"
}
