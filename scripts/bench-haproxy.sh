#!/usr/bin/env bash
# scripts/bench-haproxy.sh [BUILD]: RSA-2048 signatures per second with 1, 2
# and 3 daemons behind HAProxy (contrib/haproxy/trv-rpc.cfg), each daemon's
# processes pinned to CPUs of their own with taskset to stand for a host of
# its own, 24 application threads (24 applications of one, TRV_BENCH_APPS
# changes how many), each daemon on 4 CPUs and the applications and HAProxy
# on the 3 left (TRV_BENCH_DAEMON_CPUS: CPUs a daemon); and HAProxy's own
# added time per call (one thread, direct to a daemon and through HAProxy,
# three rounds).
# Prints one line per figure and the machine's load.  Uses the test
# helpers of tests/cluster.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
export OP_DAEMON=$PWD/$build/trv-rpc-daemon-standalone OP_CLIENT=$PWD/$build/libtrv-rpc-client.so
export OP_SOFTHSM=/usr/lib/softhsm/libsofthsm2.so OP_SOURCE=$PWD OP_BUILD=$PWD/$build
export CL_LOAD=$PWD/$build/tests/cluster/trv-sign-load
# shellcheck source=tests/cluster/cluster-lib.sh
source tests/cluster/cluster-lib.sh
seconds=${TRV_BENCH_SECONDS:-5}
# The 24 application threads as this many applications (a divisor of 24):
# HAProxy spreads applications, not threads, so a few applications spread
# unevenly (6 over 2 daemons went 6 to 0 in one run).
apps=${TRV_BENCH_APPS:-24}
cpus=$(nproc)
per=${TRV_BENCH_DAEMON_CPUS:-$(( (cpus - 3) / 3 ))}
[ "$per" -ge 1 ] || { echo "bench-haproxy: needs at least 6 CPUs" >&2; exit 1; }

cl_store "$OP_TMP/store" >/dev/null
addresses=()
for n in 1 2 3; do
    conf=$(cl_copy_store "$OP_TMP/store" "$OP_TMP/store$n")
    first=$(( (n - 1) * per ))
    op_start "d$n" "$conf" "PKCS11_DAEMON_SOCKET=tcp://127.0.0.1:0" "PKCS11_DAEMON_HEALTH=tcp://127.0.0.1:0" -- \
        taskset -c "$first-$((first + per - 1))" "$OP_DAEMON" --log=info "$OP_SOFTHSM"
    op_wait_for "Health on: " "$OP_TMP/d$n.out" || { echo "daemon $n: $(cat "$OP_TMP/d$n.err")" >&2; exit 1; }
    addresses+=("$(sed -n 's|^Listening on: ||p' "$OP_TMP/d$n.out" | head -1)")
    healths+=("$(sed -n 's|^Health on: tcp://||p' "$OP_TMP/d$n.out" | head -1)")
done
# Applications and HAProxy on the CPUs left (TRV_BENCH_CLIENT_CPUS=all: any).
rest=$((3 * per))-$((cpus - 1))
[ "${TRV_BENCH_CLIENT_CPUS:-}" = all ] && rest=0-$((cpus - 1))

# proxy N: HAProxy in front of the first N daemons, on port $port.
proxy() {
    port=$(op_free_port)
    awk -v bind="127.0.0.1:$port" -v n="$1" -v list="${addresses[*]}" -v hl="${healths[*]}" '
        BEGIN { split(list, a, " "); split(hl, h, " ") }
        $1 == "bind" { print "    bind " bind; next }
        $1 == "maxconn" { print "    maxconn 1000"; next }
        $1 == "default-server" { sub(/ port [0-9]+/, "") }
        $1 == "server" { k++; if (k <= n) { split(h[k], hp, ":"); print "    server " $2 " " a[k] " port " hp[2] }; next }
        { print }' contrib/haproxy/trv-rpc.cfg >"$OP_TMP/haproxy$1.cfg"
    op_start "haproxy$1" -- taskset -c "$rest" haproxy -db -f "$OP_TMP/haproxy$1.cfg"
    proxy_pid=$OP_PID
    sleep 1
}

# run APPS THREADS ADDRESS: signatures per second of all the applications.
run() {
    local pids=() a total=0
    for ((a = 0; a < $1; a++)); do
        PKCS11_DAEMON_SOCKET=$3 TRV_LOAD_LOCK=$OP_TMP/login.lock taskset -c "$rest" \
            "$CL_LOAD" "$OP_CLIENT" "$seconds" "$2" >"$OP_TMP/run$a.out" 2>&1 &
        pids+=($!)
    done
    for a in "${pids[@]}"; do wait "$a" || true; done
    for ((a = 0; a < $1; a++)); do
        total=$((total + $(sed -n 's/^signs //p' "$OP_TMP/run$a.out")))
    done
    echo $((total / seconds))
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $cpus CPUs; $per CPUs a daemon"
for n in 1 2 3; do
    proxy "$n"
    echo "daemons $n: $(run "$apps" $((24 / apps)) "tcp://127.0.0.1:$port") signatures/s (24 threads, $apps applications)"
    kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true
done
proxy 1
# One thread's rate moves with the host from one run to the next: three
# rounds, direct and through HAProxy in turn.
for round in 1 2 3; do
    direct=$(run 1 1 "tcp://${addresses[0]}")
    through=$(run 1 1 "tcp://127.0.0.1:$port")
    echo "one thread, round $round: $direct/s direct, $through/s through HAProxy: $(awk -v d="$direct" -v t="$through" 'BEGIN { printf "%.0f", 1e6 / t - 1e6 / d }') us added a signature (2 calls)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
