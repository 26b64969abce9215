#!/usr/bin/env bash
# Three daemons, each on a copy of one SoftHSM2 store (the same key), behind
# HAProxy with the configuration of contrib/haproxy/trv-rpc.cfg (its bind
# and server addresses replaced by this test's), or (CL_PROXY=none) named
# all three in the client's PKCS11_DAEMON_SOCKET, over tcp:// or tls://
# (CL_SCHEME).  20 applications of 8 threads sign, and once every thread
# of every one has signed:
#   every application's connections reach one daemon (the daemons' logs
#   name each application once, and never two daemons the same one);
#   CL_CASE=steady: nothing else happens for 2 s, and no call fails;
#   CL_CASE=kill: the daemon with the most applications is killed: exactly
#     its applications see failures, CKR_DEVICE_ERROR or
#     CKR_SESSION_HANDLE_INVALID, at most two per thread, and then every
#     thread of theirs signs again, each application through one other
#     daemon; nothing hangs;
#   CL_CASE=drain: the daemon with the most applications is stopped with a
#     drain: /readyz answers 503 and /drainz 404; once HAProxy has seen
#     that, every application adds
#     two threads (new connections, which must reach the daemon its
#     sessions are on) and a new application starts, which the draining
#     daemon does not get; no call fails anywhere, and the daemon exits by
#     itself once its applications have ended.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/cluster/cluster-lib.sh
source "$here/cluster-lib.sh"
op_require haproxy
scheme=${CL_SCHEME:?}
case_name=${CL_CASE:?}
# CL_APPS and CL_THREADS lighten the load where every process runs under a
# sanitizer (several times slower): 20 applications of 8 threads there
# leave connections waiting for their TLS handshake longer than a thread
# may go without a call.
apps=${CL_APPS:-20}
threads=${CL_THREADS:-8}
# How long a thread may sign at most: the test stops the applications
# sooner (TRV_LOAD_STOP), once what it watches has happened.
seconds=140

cl_store "$OP_TMP/store" >/dev/null
env=()
if [ "$scheme" = tls ]; then
    "$OP_SOURCE/scripts/tls-certs.sh" "$OP_TMP/pki" >>"$OP_TMP/setup.log" 2>&1
    export PKCS11_DAEMON_TLS_CERT=$OP_TMP/pki/client.pem PKCS11_DAEMON_TLS_KEY=$OP_TMP/pki/client.key
    export PKCS11_DAEMON_TLS_CA=$OP_TMP/pki/ca.pem
    env=("PKCS11_DAEMON_TLS_CERT=$OP_TMP/pki/daemon.pem" "PKCS11_DAEMON_TLS_KEY=$OP_TMP/pki/daemon.key")
fi

pids=() addresses=() healths=()
for n in 1 2 3; do
    conf=$(cl_copy_store "$OP_TMP/store" "$OP_TMP/store$n")
    cl_daemon "d$n" "$conf" "PKCS11_DAEMON_SOCKET=$scheme://127.0.0.1:0" "PKCS11_DAEMON_DRAIN_TIMEOUT=30" "${env[@]}"
    pids+=("$CL_PID")
    addresses+=("${CL_ADDRESS#*://}")
    healths+=("$CL_HEALTH")
done

if [ "${CL_PROXY:-haproxy}" = none ]; then
    list=
    for a in "${addresses[@]}"; do list+="$scheme://$a "; done
    export PKCS11_DAEMON_SOCKET=$list
else
# The supported configuration, on this test's addresses.
port=$(op_free_port)
awk -v bind="127.0.0.1:$port" -v a1="${addresses[0]}" -v a2="${addresses[1]}" -v a3="${addresses[2]}" \
    -v h1="${healths[0]##*:}" -v h2="${healths[1]##*:}" -v h3="${healths[2]##*:}" '
    $1 == "bind" { print "    bind " bind; next }
    $1 == "maxconn" { print "    maxconn 1000"; next }
    $1 == "default-server" { sub(/ port [0-9]+/, ""); sub(/inter 1s/, "inter 200ms") }
    $1 == "server" { n++; a = n == 1 ? a1 : n == 2 ? a2 : a3; h = n == 1 ? h1 : n == 2 ? h2 : h3
                     print "    server " $2 " " a " port " h; next }
    { print }' "$OP_SOURCE/contrib/haproxy/trv-rpc.cfg" >"$OP_TMP/haproxy.cfg"
haproxy -c -q -f "$OP_TMP/haproxy.cfg" || op_fail "the configuration: $(haproxy -c -f "$OP_TMP/haproxy.cfg" 2>&1)"
op_start haproxy -- haproxy -db -f "$OP_TMP/haproxy.cfg"
haproxy_pid=$OP_PID
for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done
kill -0 "$haproxy_pid" 2>/dev/null || { op_fail "haproxy: $(cat "$OP_TMP/haproxy.err")"; op_done; }
export PKCS11_DAEMON_SOCKET=$scheme://127.0.0.1:$port
[ "$scheme" = tls ] && export PKCS11_DAEMON_SOCKET=tls://localhost:$port
fi

stop=$OP_TMP/stop more=$OP_TMP/more
# app NAME: an application signing until $stop exists, its output in
# $OP_TMP/NAME.out, its pid in APP_PID.
app() {
    TRV_LOAD_LOCK=$OP_TMP/login.lock TRV_LOAD_STOP=$stop TRV_LOAD_MORE=$more \
        "$CL_LOAD" "$OP_CLIENT" "$seconds" "$threads" >"$OP_TMP/$1.out" 2>&1 &
    APP_PID=$!
    OP_PIDS+=("$APP_PID")
}
# with LINE COUNT: how many of the applications' outputs have LINE at
# least COUNT times.
with() {
    local a outputs=()
    for ((a = 0; a < apps; a++)); do outputs+=("$OP_TMP/app$a.out"); done
    grep -cx "$1" "${outputs[@]}" 2>/dev/null | awk -F: -v count="$2" '$NF >= count { n++ } END { print n + 0 }'
}
# wait_with LINE COUNT APPS SECONDS: true once APPS applications' outputs
# have LINE COUNT times.
wait_with() { cl_until "$4" with_at_least "$1" "$2" "$3"; }
with_at_least() { [ "$(with "$1" "$2")" -ge "$3" ]; }
# Applications the daemon's log names.
named() { sed -n 's/^Application \(.*\): worker [0-9]*$/\1/p' "$OP_TMP/d$1.out" | sort -u; }
# wait_named COUNT DAEMON...: true once the logs of those daemons name
# COUNT applications between them (an application named by two counts
# twice).  A daemon writes its log in blocks, a partial one every 200 ms or
# later on a loaded machine, so the line of an application that has just
# begun may reach the file after that application's first signatures.
wait_named() { cl_until 10 named_at_least "$@"; }
named_at_least() {
    local count=$1 n
    shift
    [ "$(for n in "$@"; do named "$n"; done | wc -l)" -ge "$count" ]
}

# What the daemons warned of, for a failure's report.
warnings() {
    echo "the daemons' warnings:" >&2
    { grep -h WARNING "$OP_TMP"/d?.out || true; } | sed 's/[0-9a-f]\{8\}/X/g' | sort | uniq -c | head -20 >&2
}

loads=()
for ((a = 0; a < apps; a++)); do
    app "app$a"
    loads+=("$APP_PID")
done
started_at=$SECONDS
# The set-ups take turns (see sign-load), 160 of them in a row over
# tls:// with a handshake for each new connection: seconds on a loaded
# machine, tens of them on a slow one.
if ! wait_with ready 1 "$apps" 60; then
    # Nothing after this would tell more, and the waits that follow would
    # outlast the test's time.
    op_fail "$(with ready 1) of $apps applications signed on every thread"
    echo "where the daemons wait:" >&2
    cl_waits "${pids[@]}" >&2
    touch "$stop"
    wait "${loads[@]}" 2>/dev/null || true
    for ((a = 0; a < apps; a++)); do
        grep -qx ready "$OP_TMP/app$a.out" || echo "application $a: never ready, $(grep '^slowest' "$OP_TMP/app$a.out")" >&2
        sed -n "s/^stuck /application $a: stuck /p" "$OP_TMP/app$a.out" >&2
    done
    for n in 1 2 3; do echo "daemon $n serves $(named $n | wc -l) applications" >&2; done
    warnings
    op_done
fi
echo "every application signed on every thread within $((SECONDS - started_at)) s"
wait_named "$apps" 1 2 3 || true
# Who served whom when the daemon stops.
for n in 1 2 3; do named $n >"$OP_TMP/before$n"; done
# The daemon to stop: the one that serves the most applications (with few
# applications one may serve none, and its stop would show nothing).
victims=0 v=1
for n in 1 2 3; do
    count=$(grep -c . "$OP_TMP/before$n" || true)
    [ "$count" -gt "$victims" ] && victims=$count v=$n
done
rest=()
for n in 1 2 3; do [ $n = $v ] || rest+=("$n"); done
victim_pid=${pids[$((v - 1))]} victim_health=${healths[$((v - 1))]}
case $case_name in
    steady) sleep 2 ;;
    kill)
        kill -KILL "$victim_pid"
        killed_at=$SECONDS
        wait "$victim_pid" 2>/dev/null || true
        # The moved threads set up again one at a time (the shared lock
        # of their logins), up to 80 of them over tls:// with a handshake
        # each: seconds on a loaded machine.
        wait_with recovered 1 "$victims" 60 ||
            op_fail "$(with recovered 1) of the killed daemon's $victims applications signed again on every thread"
        echo "every thread of theirs signed again within $((SECONDS - killed_at)) s of the kill"
        ;;
    drain)
        kill -TERM "$victim_pid"
        op_wait_for "Draining: " "$OP_TMP/d$v.out" || op_fail "no drain began"
        [ "$(cl_http "$victim_health" /readyz)" = "503 shutting down" ] || op_fail "/readyz during the drain"
        [ "$(cl_http "$victim_health" /drainz)" = "404 shutting down" ] || op_fail "/drainz during the drain"
        if [ "${CL_PROXY:-haproxy}" != none ]; then
            op_wait_for "Server daemons/daemon$v is stopping" "$OP_TMP/haproxy.err" || op_fail "HAProxy saw no drain: $(cat "$OP_TMP/haproxy.err")"
        fi
        touch "$more"
        app new
        newcomer=$APP_PID
        wait_with ready 2 $apps 30 || op_fail "$(with ready 2) of $apps applications signed on their added threads"
        op_wait_for ready "$OP_TMP/new.out" 30 || op_fail "the new application signed on no thread: $(cat "$OP_TMP/new.out")"
        ;;
esac
touch "$stop"
for ((a = 0; a < apps; a++)); do
    wait "${loads[$a]}" || true
done

# Every application on one daemon before the stop.
all=$(sort "$OP_TMP/before1" "$OP_TMP/before2" "$OP_TMP/before3")
[ "$(wc -l <<<"$all")" = $apps ] || op_fail "$(wc -l <<<"$all") applications named, not $apps (one served by two daemons?)"
[ -z "$(uniq -d <<<"$all")" ] || op_fail "applications on two daemons: $(uniq -d <<<"$all")"

failing=0
for ((a = 0; a < apps; a++)); do
    out=$OP_TMP/app$a.out
    grep -q '^stuck' "$out" && op_fail "application $a hung: $(grep '^stuck' "$out" | head -3)"
    signs=$(sed -n 's/^signs //p' "$out")
    [ "${signs:-0}" -gt 0 ] || op_fail "application $a signed nothing: $(cat "$out")"
    if grep -q '^failed' "$out"; then
        failing=$((failing + 1))
        [ "$case_name" = kill ] || op_fail "application $a failed: $(cat "$out")"
        grep -qx recovered "$out" || op_fail "application $a did not sign again on every thread: $(cat "$out")"
        # A call under way when the daemon went gets CKR_DEVICE_ERROR, and
        # so may a thread's next call on a connection to it that another
        # thread had just given back; a thread between calls finds its
        # session gone on the daemon that now serves the application.  At
        # most twice a thread, then it signs again.
        others=$(grep '^failed' "$out" | grep -Ev '^failed 0x(30|b3) ' || true)
        [ -z "$others" ] || op_fail "application $a saw other failures: $others"
        count=$(awk '$1 == "failed" { n += $3 } END { print n + 0 }' "$out")
        [ "$count" -le $((2 * threads)) ] || op_fail "application $a failed $count times on $threads threads"
    fi
done
case $case_name in
    kill)
        [ "$failing" = "$victims" ] || op_fail "$failing applications failed, the killed daemon served $victims"
        # Its applications went on elsewhere, each on one daemon.
        wait_named "$apps" "${rest[@]}" || true
        moved=$( (named "${rest[0]}"; named "${rest[1]}") | sort | uniq -d)
        [ "$( (named "${rest[0]}"; named "${rest[1]}") | wc -l)" = $apps ] ||
            op_fail "not every application reached a daemon again"
        [ -z "$moved" ] || op_fail "an application reached two daemons after the failure: $moved"
        ;;
    drain)
        # The draining daemon got no new application, and its own kept to it.
        wait "$newcomer" || op_fail "the new application failed: $(cat "$OP_TMP/new.out")"
        named $v | cmp -s - "$OP_TMP/before$v" ||
            op_fail "the draining daemon served $(named $v | comm -13 "$OP_TMP/before$v" -)"
        wait_named $((apps + 1)) 1 2 3 || true
        after=$( (named 1; named 2; named 3) | sort)
        [ "$(wc -l <<<"$after")" = $((apps + 1)) ] || op_fail "$(wc -l <<<"$after") applications named, not $((apps + 1))"
        [ -z "$(uniq -d <<<"$after")" ] || op_fail "applications on two daemons: $(uniq -d <<<"$after")"
        # It stops by itself once they have ended.
        for ((i = 0; i < 100; i++)); do
            kill -0 "$victim_pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$victim_pid" 2>/dev/null && op_fail "the drained daemon still runs after its applications ended"
        rc=0
        wait "$victim_pid" || rc=$?
        [ "$rc" = 0 ] || op_fail "the drained daemon exited with $rc"
        ;;
esac
[ "$OP_FAILED" -eq 0 ] || warnings
# The longest any thread waited for a call, with the call's name: a
# stall shorter than a hang shows here.
slowest=$(sed -n 's/^slowest //p' "$OP_TMP"/app*.out "$OP_TMP"/new.out 2>/dev/null | sort -k2 -n | tail -1 || true)
echo "$scheme $case_name: $victims applications on the stopped daemon, $failing saw a failure; the slowest call: ${slowest:-none}"
op_done
