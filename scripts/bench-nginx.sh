#!/usr/bin/env bash
# bench-nginx.sh [seconds]
#
# A real workload for the benchmark: nginx (nginx-light) terminating TLS 1.3
# with its ECDSA P-256 key on a SoftHSM2 token, through OpenSSL's pkcs11
# engine as docs/recipes.md's nginx recipe sets it up, 4 worker processes, and 8
# concurrent `openssl s_time -new` clients (a full handshake, and so one
# signature on the token, per connection).  Three configurations take
# turns, twice each: SoftHSM2 loaded straight into nginx (direct), the
# client module through the daemon on a Unix-domain socket with spinning
# (the default), and the same with PKCS11_DAEMON_SPIN=0.  Each run's
# handshakes per second, their ratios to direct and the load average go to
# build/bench-nginx/results.txt (TRV_BENCH_OUT changes the directory), with
# the CPUs busy on average, the CPU time per handshake and the daemon's
# calls per handshake (from its /metrics).
#
# Run as root (nginx's workers here run as root too, so that they reach
# the daemon's socket of mode 0600).  The token's user PIN comes from
# TRV_BENCH_USER_PIN (default 1234) and stays off every command line.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/deps.sh
source "$here/deps.sh"
trv_install_missing "${TRV_RUN_PACKAGES[@]}" nginx-light libengine-pkcs11-openssl opensc openssl curl

seconds=${1:-5}
# The spinning runs' cap: PKCS11_DAEMON_SPIN as the script found it, else
# the default (TRV_SPIN_DEFAULT_US, transport/spin.h).
spin_cap=${PKCS11_DAEMON_SPIN:-$(sed -n 's/.*TRV_SPIN_DEFAULT_US = \([0-9]*\).*/\1/p' "$root/transport/spin.h")}
build=$root/build/release
out=${TRV_BENCH_OUT:-$root/build/bench-nginx}
engine=$(find /usr/lib -path '*engines-3/pkcs11.so' -print -quit)
[ -n "$engine" ] || { echo "bench-nginx: no pkcs11 engine found" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRV_BUILD_TESTS=OFF -DTRV_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target trv-rpc-daemon-standalone trv-rpc-client >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/trv-bench-nginx.XXXXXX")
daemon_pid=
nginx_pid=
cleanup() {
    [ -z "$nginx_pid" ] || kill -QUIT "$nginx_pid" 2>/dev/null || true
    [ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

export TRV_BENCH_USER_PIN=${TRV_BENCH_USER_PIN:-1234}
conf_line=$(TRV_DEMO_USER_PIN=$TRV_BENCH_USER_PIN "$here/softhsm-token.sh" "$work/softhsm" nginx)
export "${conf_line?}"
pkcs11-tool --module "$TRV_SOFTHSM_MODULE" --token-label nginx --login --pin env:TRV_BENCH_USER_PIN \
    --keypairgen --key-type EC:prime256v1 --label nginx-key --id 4e01 >/dev/null
key='pkcs11:token=nginx;object=nginx-key;type=private'
(umask 077 && printf '%s' "$TRV_BENCH_USER_PIN" >"$work/pin.txt")

# One OpenSSL configuration per module the engine loads.
engine_conf() {
    cat <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $1
init = 1
EOF
}
engine_conf "$TRV_SOFTHSM_MODULE" >"$work/direct.cnf"
engine_conf "$build/libtrv-rpc-client.so" >"$work/client.cnf"

OPENSSL_CONF=$work/direct.cnf openssl req -new -x509 -days 2 -subj /CN=localhost -engine pkcs11 \
    -keyform engine -key "$key" -passin env:TRV_BENCH_USER_PIN -out "$work/cert.pem" 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx" "$work/daemon" "$out"
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
env PKCS11_DAEMON_SOCKET;
env PKCS11_DAEMON_SPIN;
events {}
http {
    access_log off;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_protocols TLSv1.3;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key "engine:pkcs11:$key?pin-source=file:$work/pin.txt";
        location / { return 200 "hello\n"; }
    }
}
EOF

# The daemon's health endpoint, for its call counts.
health=127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_daemon() { # spin
    PKCS11_DAEMON_SOCKET=$work/daemon PKCS11_DAEMON_LOG=warning PKCS11_DAEMON_SPIN=$1 \
        PKCS11_DAEMON_HEALTH=tcp://$health \
        "$build/trv-rpc-daemon-standalone" "$TRV_SOFTHSM_MODULE" >>"$work/daemon.log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 100); do
        [ -S "$work/daemon/socket.pkcs11" ] && return
        sleep 0.1
    done
    echo "bench-nginx: the daemon did not start:" >&2
    tail -5 "$work/daemon.log" >&2
    exit 1
}

stop_daemon() {
    kill "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=
    rm -f "$work/daemon/socket.pkcs11"
}

# The CPU time of the whole machine so far, busy and all, in ticks.
cpu_ticks() {
    awk '$1 == "cpu" { busy = $2 + $3 + $4 + $7 + $8; print busy, busy + $5 + $6 }' /proc/stat
}

# The daemon's calls so far, by function: "NAME COUNT" lines.
daemon_calls() {
    curl -s -m 5 "http://$health/metrics" |
        sed -n 's/^trv_rpc_calls_total{function="\([^"]*\)",class="[^"]*"} \([0-9]*\)$/\1 \2/p' |
        awk '{ n[$1] += $2 } END { for (f in n) print f, n[f] }' | sort
}

# "RATE HANDSHAKES BUSY": handshakes per second of 8 s_time clients
# together, against nginx with the OpenSSL configuration $1, how many they
# made, and how many of the machine's CPUs were busy on average.
measure() {
    OPENSSL_CONF=$1 nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 100); do
        if openssl s_client -connect "127.0.0.1:$port" -tls1_3 </dev/null >/dev/null 2>&1; then
            break
        fi
        sleep 0.1
    done
    local clients=() before after
    before=$(cpu_ticks)
    for i in $(seq 8); do
        OPENSSL_CONF=/dev/null openssl s_time -connect "127.0.0.1:$port" -new -time "$seconds" \
            >"$work/s_time.$i" 2>&1 &
        clients+=($!)
    done
    wait "${clients[@]}" || true
    after=$(cpu_ticks)
    kill -QUIT "$nginx_pid"
    wait "$nginx_pid" || true
    nginx_pid=
    # "N connections in T real seconds, ..."
    cat "$work"/s_time.* | awk -v before="$before" -v after="$after" -v cpus="$(nproc)" '
        /connections in [0-9.]+ real seconds/ { n += $1; t += $4; k++ }
        END {
            split(before, b, " "); split(after, a, " ")
            busy = a[2] > b[2] ? cpus * (a[1] - b[1]) / (a[2] - b[2]) : 0
            if (k && t) printf "%.0f %d %.1f\n", n / (t / k), n, busy; else print 0, 0, busy
        }'
}

# Through the daemon: the measure, and the daemon's calls per handshake.
measure_daemon() {
    local result calls
    result=$(measure "$work/client.cnf")
    calls=$(daemon_calls | awk -v n="$(cut -d' ' -f2 <<<"$result")" 'n > 0 && $2 >= n / 10 {
        printf "%s%s %.2f", sep, $1, $2 / n; sep = ", " }')
    echo "$result $calls"
}

{
    echo "nginx TLS 1.3 handshakes/s: 4 workers, 8 s_time -new clients, ${seconds} s per run, ECDSA P-256 key, spinning runs PKCS11_DAEMON_SPIN=$spin_cap"
    echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/results.txt"
for round in 1 2; do
    export -n PKCS11_DAEMON_SOCKET PKCS11_DAEMON_SPIN 2>/dev/null || true
    direct=$(measure "$work/direct.cnf")
    export PKCS11_DAEMON_SOCKET=$work/daemon
    start_daemon "$spin_cap"
    export PKCS11_DAEMON_SPIN=$spin_cap
    spin=$(measure_daemon)
    stop_daemon
    start_daemon 0
    export PKCS11_DAEMON_SPIN=0
    nospin=$(measure_daemon)
    stop_daemon
    unset PKCS11_DAEMON_SOCKET PKCS11_DAEMON_SPIN
    awk -v r="$round" -v d="$direct" -v s="$spin" -v n="$nospin" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
        split(d, D, " "); split(s, S, " "); split(n, N, " ")
        printf "round %d: direct %d/s, daemon spinning %d/s (%.3f x direct), daemon not spinning %d/s (%.3f x direct); load %s\n",
            r, D[1], S[1], D[1] ? S[1] / D[1] : 0, N[1], D[1] ? N[1] / D[1] : 0, l
        printf "  CPUs busy on average: direct %.1f, spinning %.1f, not spinning %.1f\n", D[3], S[3], N[3]
        printf "  CPU time per handshake (ms of all CPUs): direct %.3f, spinning %.3f, not spinning %.3f\n",
            D[1] ? D[3] * 1000 / D[1] : 0, S[1] ? S[3] * 1000 / S[1] : 0, N[1] ? N[3] * 1000 / N[1] : 0
        sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", s); sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", n)
        printf "  daemon calls per handshake: spinning %s; not spinning %s\n", s, n }' | tee -a "$out/results.txt"
done
if grep -q "engine\|failed" "$work/nginx/error.log" 2>/dev/null; then
    echo "nginx's error log:" >>"$out/results.txt"
    tail -5 "$work/nginx/error.log" >>"$out/results.txt"
fi
echo "bench-nginx: results in $out/results.txt" >&2
