#!/usr/bin/env bash
# The health and metrics endpoint of one daemon on SoftHSM2: /healthz,
# /readyz and /drainz while it can serve and when it cannot take a new
# application (its applications at their limit), the drain of a stop
# (/readyz 503, /drainz 404, its application served to the end without a
# failed call, then the exit), /metrics in a form promtool
# accepts with the calls of an application that has ended counted
# exactly, refusals by reason, and a worker's crash.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/cluster/cluster-lib.sh
source "$here/cluster-lib.sh"

store=$(cl_store "$OP_TMP/store")
export "${store?}"

expect_http() { # HOST:PORT PATH WANTED
    local got
    got=$(cl_http "$1" "$2")
    [ "$got" = "$3" ] || op_fail "GET $2: '$got', not '$3'"
}

mkdir "$OP_TMP/run"
cl_daemon one "PKCS11_DAEMON_SOCKET=$OP_TMP/run" PKCS11_DAEMON_MAX_APPLICATIONS=1 PKCS11_DAEMON_DRAIN_TIMEOUT=30
one=$CL_PID
health=$CL_HEALTH
export PKCS11_DAEMON_SOCKET=$OP_TMP/run
expect_http "$health" /healthz "200 ok"
expect_http "$health" /readyz "200 ok"
expect_http "$health" /drainz "200 ok"
expect_http "$health" /other "404 not found: /healthz, /readyz, /drainz and /metrics are served"

# An application that has ended: its worker's counts stay, exactly.
"$CL_LOAD" "$OP_CLIENT" 1 2 >"$OP_TMP/first.out" 2>&1 || op_fail "first application: $(cat "$OP_TMP/first.out")"
signs=$(sed -n 's/^signs //p' "$OP_TMP/first.out")
[ "${signs:-0}" -gt 0 ] || op_fail "first application signed nothing"
cl_wait_metric "$health" trv_rpc_applications 0 || op_fail "the first application is still served"
curl -s "http://$health/metrics" >"$OP_TMP/metrics.txt"
promtool check metrics <"$OP_TMP/metrics.txt" >"$OP_TMP/promtool.out" 2>&1 ||
    op_fail "promtool: $(cat "$OP_TMP/promtool.out")"
metric() { awk -v want="$1" '$1 == want { v = $2 } END { print v + 0 }' "$OP_TMP/metrics.txt"; }
[ "$(metric 'trv_rpc_calls_total{function="C_Sign",class="ok"}')" = "$signs" ] ||
    op_fail "C_Sign counted $(metric 'trv_rpc_calls_total{function="C_Sign",class="ok"}') times, signed $signs"
[ "$(metric 'trv_rpc_call_duration_seconds_count{function="C_Sign"}')" = "$signs" ] ||
    op_fail "the C_Sign histogram counts $(metric 'trv_rpc_call_duration_seconds_count{function="C_Sign"}')"
[ "$(metric 'trv_rpc_call_duration_seconds_bucket{function="C_Sign",le="+Inf"}')" = "$signs" ] ||
    op_fail "the C_Sign histogram's last bucket"
[ "$(metric 'trv_rpc_calls_total{function="C_Login",class="ok"}')" -ge 1 ] || op_fail "no C_Login counted"
[ "$(metric trv_rpc_connections)" = 0 ] || op_fail "connections left open: $(metric trv_rpc_connections)"
[ "$(metric trv_rpc_connections_total)" -ge 1 ] || op_fail "no connection counted"

# At its limit of applications the daemon cannot take a new one, and a
# second application is refused.
"$CL_LOAD" "$OP_CLIENT" 4 2 >"$OP_TMP/held.out" 2>&1 &
held=$!
OP_PIDS+=("$held")
cl_wait_metric "$health" trv_rpc_applications 1 || op_fail "the second application is not served"
expect_http "$health" /healthz "503 1 applications are served already (PKCS11_DAEMON_MAX_APPLICATIONS)"
# It still serves the one it has: a proxy keeps sending that one's
# connections (drain), and none of another.
expect_http "$health" /drainz "404 1 applications are served already (PKCS11_DAEMON_MAX_APPLICATIONS)"
"$CL_LOAD" "$OP_CLIENT" 0.2 1 >"$OP_TMP/refused.out" 2>&1 && op_fail "an application beyond the limit was served"
[ "$(cl_metric "$health" 'trv_rpc_connections_refused_total{reason="limits"}')" -ge 1 ] ||
    op_fail "no refusal for the limits counted"

# A stop drains: /readyz says so at once, the application signs to its
# end, and then the daemon exits by itself.
kill -TERM "$one"
op_wait_for "Draining: " "$OP_TMP/one.out" || op_fail "no drain began"
expect_http "$health" /readyz "503 shutting down"
expect_http "$health" /drainz "404 shutting down"
wait "$held" || op_fail "the application failed during the drain: $(cat "$OP_TMP/held.out")"
op_stop "$one" 5
[ "$OP_RC" = 0 ] || op_fail "the drained daemon exited with $OP_RC"

# Refusals by the allow-list and worker crashes; shared mode's endpoint.
mkdir "$OP_TMP/run2"
cl_daemon two "PKCS11_DAEMON_SOCKET=$OP_TMP/run2" PKCS11_DAEMON_ALLOW=uid:65534
two=$CL_PID
health=$CL_HEALTH
# The load program, built as the client is (a sanitized client module loads
# only into a sanitized program), as an application the allow-list refuses.
PKCS11_DAEMON_SOCKET=$OP_TMP/run2 timeout 10 "$CL_LOAD" "$OP_CLIENT" 0.2 1 >/dev/null 2>&1 || true
[ "$(cl_metric "$health" 'trv_rpc_connections_refused_total{reason="allow-list"}')" = 1 ] ||
    op_fail "the allow-list's refusal is not counted"
spare=$(pgrep -P "$two" | head -1)
[ -n "$spare" ] && kill -KILL "$spare"
cl_wait_metric "$health" trv_rpc_worker_crashes_total 1 || op_fail "the worker's crash is not counted"
cl_wait_metric "$health" trv_rpc_workers 1 || op_fail "no new spare after the crash"
op_stop "$two" 5

mkdir "$OP_TMP/run3"
cl_daemon three "PKCS11_DAEMON_SOCKET=$OP_TMP/run3" PKCS11_DAEMON_ISOLATION=shared
health=$CL_HEALTH
PKCS11_DAEMON_SOCKET=$OP_TMP/run3 "$CL_LOAD" "$OP_CLIENT" 0.3 1 >"$OP_TMP/shared.out" 2>&1 ||
    op_fail "shared mode: $(cat "$OP_TMP/shared.out")"
expect_http "$health" /healthz "200 ok"
curl -s "http://$health/metrics" >"$OP_TMP/metrics.txt"
promtool check metrics <"$OP_TMP/metrics.txt" >"$OP_TMP/promtool.out" 2>&1 ||
    op_fail "promtool, shared mode: $(cat "$OP_TMP/promtool.out")"
[ "$(metric 'trv_rpc_calls_total{function="C_Sign",class="ok"}')" = "$(sed -n 's/^signs //p' "$OP_TMP/shared.out")" ] ||
    op_fail "shared mode's C_Sign count"
op_stop "$CL_PID" 5

op_done
