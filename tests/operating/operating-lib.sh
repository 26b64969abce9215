# shellcheck shell=bash
# Sourced by the operating tests: a throwaway directory, SoftHSM2 token
# stores, the daemon started in the background with its output in files,
# and bounded waits.
#
# Set by CTest (tests/operating/CMakeLists.txt):
#   OP_DAEMON   the daemon executable      OP_CLIENT   the client module
#   OP_SOFTHSM  SoftHSM2's module          OP_SOURCE   the source tree
#   OP_BUILD    the build tree
set -euo pipefail

: "${OP_DAEMON:?}" "${OP_CLIENT:?}" "${OP_SOFTHSM:?}" "${OP_SOURCE:?}" "${OP_BUILD:?}"
OP_NAME=$(basename "$0" .sh)
OP_FAILED=0
OP_PIDS=()
umask 077
OP_TMP=$(mktemp -d "${TMPDIR:-/tmp}/trv-op.XXXXXXXX")

# Each program op_start started leads a process group of its own, so that
# what it started in turn (a daemon's workers, which may be between their
# start and the moment they would notice their parent's end) goes with it.
op_cleanup() {
    local pid
    for pid in "${OP_PIDS[@]}"; do
        kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    # OP_KEEP=1 keeps the directory, logs included, for a look after a
    # failure.
    if [ -n "${OP_KEEP:-}" ]; then
        echo "$OP_NAME: kept $OP_TMP" >&2
    else
        rm -rf -- "$OP_TMP"
    fi
}
trap op_cleanup EXIT

op_fail() {
    echo "FAIL: $OP_NAME: $*" >&2
    OP_FAILED=1
}

op_done() {
    if [ "$OP_FAILED" -ne 0 ]; then
        exit 1
    fi
    echo "$OP_NAME: all checks passed"
}

op_require() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "$OP_NAME: $tool is not installed" >&2; exit 1; }
    done
}

# op_token_store DIR LABEL...: a SoftHSM2 store in DIR with one initialised
# token per label (user PIN 1234, SO PIN 5678); prints SOFTHSM2_CONF=...
op_token_store() {
    local dir=$1 first=$2 label
    shift 2
    local line
    line=$("$OP_SOURCE/scripts/softhsm-token.sh" "$dir" "$first" 5678 1234 2>>"$OP_TMP/setup.log")
    local conf=${line#SOFTHSM2_CONF=} slots
    for label in "$@"; do
        # The free slot is the last one.
        slots=$(SOFTHSM2_CONF=$conf pkcs11-tool --module "$OP_SOFTHSM" -L 2>/dev/null | grep -c '^Slot')
        SOFTHSM2_CONF=$conf TRV_SO_PIN=5678 pkcs11-tool --module "$OP_SOFTHSM" --slot-index $((slots - 1)) \
            --init-token --label "$label" --so-pin env:TRV_SO_PIN >>"$OP_TMP/setup.log" 2>&1
    done
    echo "$line"
}

# op_wait_for TEXT FILE [SECONDS]: true once FILE holds TEXT.
op_wait_for() {
    local text=$1 file=$2 limit=$((${3:-10} * 20)) i
    for ((i = 0; i < limit; i++)); do
        if [ -f "$file" ] && grep -qF -- "$text" "$file"; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# op_start NAME ENV... -- ARGS...: starts a program in the background with
# the environment additions before "--"; its output goes to
# $OP_TMP/NAME.out and NAME.err, its pid to OP_PID.
op_start() {
    local name=$1 envs=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        envs+=("$1")
        shift
    done
    shift
    env "${envs[@]}" setsid "$@" >"$OP_TMP/$name.out" 2>"$OP_TMP/$name.err" &
    OP_PID=$!
    OP_PIDS+=("$OP_PID")
}

# op_stop PID [SECONDS]: SIGTERM, then the exit status in OP_RC (124 if
# the process stays).  Not to be run in a subshell, which cannot wait.
op_stop() {
    local pid=$1 limit=$((${2:-5} * 20)) i
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < limit; i++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            OP_RC=0
            wait "$pid" || OP_RC=$?
            return 0
        fi
        sleep 0.05
    done
    OP_RC=124
}

# op_free_port: a TCP port on 127.0.0.1 that was free a moment ago.
op_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

op_require pkcs11-tool timeout python3
