# Shared by scripts/test, scripts/run and scripts/bench. Source it; do not run it.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

wait_port() { # host port seconds
  local host=$1 port=$2 secs=${3:-30} i
  for ((i = 0; i < secs * 10; i++)); do
    (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for $host:$port" >&2
  return 1
}

build() { # targets...
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Configured every time (a second or two): units are folders picked up by a glob, and a build
  # directory made before a new folder arrived would not know its targets.
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja "${launcher[@]}" ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-2}" ${1:+--target "$@"}
}

# start_mariadb DIR PORT: a private server with throw-away data, user share/share, database share.
start_mariadb() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  if [[ ! -d "$dir/data/mysql" ]]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
  fi
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --port="$port" \
    --bind-address=127.0.0.1 --socket="$dir/mysql.sock" --pid-file="$dir/mysql.pid" \
    --log-error="$dir/error.log" --skip-log-bin --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=${MARIADB_FLUSH:-0} --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_unicode_ci --max-connections=500 2>>"$dir/stderr.log" &
  echo $! >"$dir/server.pid"
  disown $! 2>/dev/null || true  # tests may kill and restart it; no job-control noise
  local i
  for ((i = 0; i < 300; i++)); do
    [[ -S "$dir/mysql.sock" ]] && mariadb --no-defaults -uroot -S "$dir/mysql.sock" -e 'select 1' >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --no-defaults -uroot -S "$dir/mysql.sock" <<'SQL'
CREATE DATABASE IF NOT EXISTS share CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS 'share'@'%' IDENTIFIED BY 'share';
CREATE USER IF NOT EXISTS 'share'@'localhost' IDENTIFIED BY 'share';
GRANT ALL ON *.* TO 'share'@'%';
GRANT ALL ON *.* TO 'share'@'localhost';
FLUSH PRIVILEGES;
SQL
  mariadb --no-defaults -uroot -S "$dir/mysql.sock" share <"$ROOT/dev/schema.sql"
}

stop_mariadb() { # DIR
  local pid
  pid=$(cat "$1/server.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

start_redis() { # DIR PORT
  local dir=$1 port=$2
  mkdir -p "$dir"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --save '' --appendonly no \
    --daemonize no --logfile "$dir/redis.log" &
  echo $! >"$dir/server.pid"
  disown $! 2>/dev/null || true  # tests may kill and restart it; no job-control noise
  wait_port 127.0.0.1 "$port" 30
}

stop_redis() { # DIR
  local pid
  pid=$(cat "$1/server.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
