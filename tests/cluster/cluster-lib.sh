# shellcheck shell=bash disable=SC2034
# Sourced by the tests of several daemons, on top of the operating tests'
# helpers: a token store with the RSA key the applications sign with,
# daemons started with their health endpoint, HTTP and metric look-ups.
#
# Set by CTest (tests/cluster/CMakeLists.txt), besides the OP_ variables:
#   CL_LOAD   the sign-load application
: "${CL_LOAD:?}"
# shellcheck source=tests/operating/operating-lib.sh
source "$OP_SOURCE/tests/operating/operating-lib.sh"
op_require curl promtool
export TRV_LOAD_PIN=1234

# cl_store DIR: a SoftHSM2 store with one token and an RSA-2048 key pair
# labelled "load"; prints SOFTHSM2_CONF=...
cl_store() {
    local line
    line=$(op_token_store "$1" cluster)
    SOFTHSM2_CONF=${line#SOFTHSM2_CONF=} pkcs11-tool --module "$OP_SOFTHSM" --login --pin "$TRV_LOAD_PIN" \
        --keypairgen --key-type rsa:2048 --label load --id 01 >>"$OP_TMP/setup.log" 2>&1
    echo "$line"
}

# cl_copy_store FROM TO: a copy of the store FROM (same token, same keys)
# in TO; prints SOFTHSM2_CONF=...
cl_copy_store() {
    cp -a "$1" "$2"
    sed -i "s|$1|$2|" "$2/softhsm2.conf"
    echo "SOFTHSM2_CONF=$2/softhsm2.conf"
}

# cl_daemon NAME ENV...: a daemon on SoftHSM2 with a health
# endpoint on a port the system chooses; its pid in CL_PID, its address
# in CL_ADDRESS (tcp://a.b.c.d:port or a directory) and its health
# endpoint's host:port in CL_HEALTH.
#
# In a sanitizer build the daemons leave a segmentation fault to the
# kernel (handle_segv=0): SoftHSM2 itself crashes now and then in C_Sign
# (RSA_sign on a key it freed) when another process rewrites the store
# that its worker reads, as the applications that move at a failover do
# when they log in again; the test sees that worker end as the plain build
# does, and the crash is not one in this daemon's code for the sanitizer to
# report.  Every other test runs the daemon with the sanitizer's handler.
cl_daemon() {
    local name=$1
    shift
    local sanitizer=()
    [ -z "${ASAN_OPTIONS:-}" ] || sanitizer+=("ASAN_OPTIONS=$ASAN_OPTIONS:handle_segv=0")
    [ -z "${TSAN_OPTIONS:-}" ] || sanitizer+=("TSAN_OPTIONS=$TSAN_OPTIONS:handle_segv=0")
    op_start "$name" "PKCS11_DAEMON_HEALTH=tcp://127.0.0.1:0" "${sanitizer[@]}" "$@" -- "$OP_DAEMON" --log=info "$OP_SOFTHSM"
    CL_PID=$OP_PID
    op_wait_for "Health on: " "$OP_TMP/$name.out" ||
        { op_fail "$name: no health endpoint: $(cat "$OP_TMP/$name.err")"; return 1; }
    CL_HEALTH=$(sed -n 's|^Health on: tcp://||p' "$OP_TMP/$name.out" | head -1)
    CL_ADDRESS=$(sed -n 's|^Listening on: ||p' "$OP_TMP/$name.out" | head -1)
    case $CL_ADDRESS in
        tls://* | /*) ;;
        *) CL_ADDRESS=tcp://$CL_ADDRESS ;;
    esac
}

# cl_http HOST:PORT PATH: "STATUS BODY" of a GET, the body on one line.
cl_http() {
    local body status
    body=$(curl -s -m 5 -w '\n%{http_code}' "http://$1$2") || true
    status=${body##*$'\n'}
    body=${body%$'\n'*}
    body=${body%$'\n'}
    echo "$status ${body//$'\n'/ }"
}

# cl_metric HOST:PORT SERIES: the value of one series of /metrics (0 when
# it is absent), SERIES written as the text shows it.
cl_metric() {
    curl -s -m 5 "http://$1/metrics" | awk -v want="$2" '$1 == want { v = $2 } END { print v + 0 }'
}

# cl_wait_metric HOST:PORT SERIES VALUE [SECONDS]: true once the series
# has that value.
cl_wait_metric() {
    cl_until "${4:-10}" cl_metric_is "$1" "$2" "$3"
}
cl_metric_is() { [ "$(cl_metric "$1" "$2")" = "$3" ]; }

# cl_until SECONDS COMMAND...: true once COMMAND succeeds, tried every
# 50 ms for SECONDS.
cl_until() {
    local until=$((SECONDS + $1))
    shift
    while [ $SECONDS -le $until ]; do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# cl_waits PID...: where the threads of these processes and of their
# descendants wait, one line per process (its program's first options and
# how many threads wait where), and the record locks any of them holds or
# waits for: what a report of a hang needs to say which part held it.
cl_waits() {
    local pid task procs=() line
    for pid in "$@"; do
        # shellcheck disable=SC2207
        procs+=("$pid" $(cl_waits_tree "$pid"))
    done
    for pid in "${procs[@]}"; do
        [ -d "/proc/$pid" ] || continue
        line=$(for task in /proc/"$pid"/task/*; do
            echo "$(cat "$task/wchan" 2>/dev/null)/$(cut -d' ' -f1 "$task/syscall" 2>/dev/null)"
        done | sort | uniq -c | awk '{ printf "%s %s×%s", sep, $1, $2; sep = "," }')
        echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-90):$line"
    done
    local pattern
    pattern=$(printf '%s|' "${procs[@]}")
    awk -v p="^(${pattern%|})$" '$5 ~ p || $6 ~ p { print "  lock: " $0 }' /proc/locks
}
cl_waits_tree() {
    local child
    for child in $(pgrep -P "$1"); do
        echo "$child"
        cl_waits_tree "$child"
    done
}
