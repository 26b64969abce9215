# shellcheck shell=bash
# Sourced by every end-to-end driver: a throwaway SoftHSM2 token, its twin,
# the daemon serving the token, and steps that run one tool through the
# client module and directly on the twin and compare what both print.
#
# The twin is a byte-for-byte copy of the served token taken before the
# daemon starts, so both sides start from the same keys, labels, serial
# number and slot id, and a step's output may differ only where the tool
# prints something freshly made (generated keys, their order on the token).
#
# Set by CTest (tests/e2e/CMakeLists.txt):
#   E2E_DAEMON     the daemon executable
#   E2E_CLIENT     the client module
# Optional:
#   E2E_SOFTHSM    SoftHSM2's module
#   E2E_PYTHON     a Python 3 with PyKCS11
#   E2E_TRANSPORT  "unix" (a socket directory, the default), "tcp" or "tls"
#                  (certificates made by scripts/tls-certs.sh; the client
#                  dials the daemon by the name localhost)
#   E2E_PIN, E2E_SO_PIN  the throwaway token's PINs
#   E2E_KEEP=1     keep the working directory for a look afterwards
set -euo pipefail

: "${E2E_DAEMON:?the daemon executable}"
: "${E2E_CLIENT:?the client module}"
export E2E_SOFTHSM=${E2E_SOFTHSM:-/usr/lib/softhsm/libsofthsm2.so}
E2E_PYTHON=${E2E_PYTHON:-/usr/bin/python3}
E2E_TRANSPORT=${E2E_TRANSPORT:-unix}
E2E_STEP_TIMEOUT=${E2E_STEP_TIMEOUT:-60}
export E2E_PIN=${E2E_PIN:-4711}
export E2E_SO_PIN=${E2E_SO_PIN:-47114711}
E2E_TOKEN_LABEL=trv-e2e
E2E_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_SCRIPTS=$(cd "$E2E_HERE/../../scripts" && pwd)
E2E_NAME=$(basename "$0" .sh)

E2E_FAILED=0
E2E_DAEMON_PID=
# The token files hold keys: readable by their owner alone.
umask 077
E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/trv-e2e.XXXXXXXX")
mkdir "$E2E_TMP/client" "$E2E_TMP/direct" "$E2E_TMP/socket"

e2e_cleanup() {
    if [ -n "$E2E_DAEMON_PID" ]; then
        kill -KILL "$E2E_DAEMON_PID" 2>/dev/null || true
        wait "$E2E_DAEMON_PID" 2>/dev/null || true
    fi
    if [ "${E2E_KEEP:-0}" = 1 ]; then
        echo "$E2E_NAME: working directory kept: $E2E_TMP" >&2
    else
        rm -rf -- "$E2E_TMP"
    fi
}
trap e2e_cleanup EXIT

e2e_fail() {
    echo "FAIL: $E2E_NAME: $*" >&2
    E2E_FAILED=1
}

# A driver names the programs it drives; a missing one fails the test with
# its name rather than a step with "command not found".
e2e_require() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "$E2E_NAME: $tool is not installed" >&2; exit 1; }
    done
}
e2e_require openssl pkcs11-tool "$E2E_PYTHON" timeout
[ -r "$E2E_SOFTHSM" ] || { echo "$E2E_NAME: SoftHSM2 ($E2E_SOFTHSM) is not installed" >&2; exit 1; }
[ -r "$E2E_CLIENT" ] || { echo "$E2E_NAME: no client module at $E2E_CLIENT (not built?)" >&2; exit 1; }
[ -x "$E2E_DAEMON" ] || { echo "$E2E_NAME: no daemon at $E2E_DAEMON (not built?)" >&2; exit 1; }

# Runs a tool with the per-step time limit.
e2e_bounded() {
    timeout -k 5 "$E2E_STEP_TIMEOUT" "$@"
}

# Runs a set-up command with its output in the set-up log, which is shown
# if the command fails.
e2e_setup() {
    if ! "$@" >>"$E2E_TMP/setup.log" 2>&1; then
        echo "$E2E_NAME: set-up failed: $*" >&2
        cat "$E2E_TMP/setup.log" >&2
        exit 1
    fi
}

# The served token and its objects: the fixed RSA key with its certificate
# (sign only: OpenSC's self test decrypts with every RSA key that may
# decrypt, using an OAEP label that SoftHSM2 refuses) and a fixed AES key.
# All material is made here, so no key is ever shipped with the tests.
e2e_make_token() {
    local served=$E2E_TMP/served
    # The PINs go to the script in its environment, not on a command line.
    TRV_DEMO_LABEL=$E2E_TOKEN_LABEL TRV_DEMO_SO_PIN=$E2E_SO_PIN TRV_DEMO_USER_PIN=$E2E_PIN \
        TRV_SOFTHSM_MODULE=$E2E_SOFTHSM e2e_setup "$E2E_SCRIPTS/softhsm-token.sh" "$served"
    E2E_SERVED_CONF=$(sed -n 's/^SOFTHSM2_CONF=//p' "$E2E_TMP/setup.log")
    [ -f "$E2E_SERVED_CONF" ] || { echo "$E2E_NAME: softhsm-token.sh named no configuration" >&2; exit 1; }
    export SOFTHSM2_CONF=$E2E_SERVED_CONF

    local keys=$E2E_TMP/keys
    mkdir "$keys"
    e2e_setup openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/rsa.pem"
    e2e_setup openssl pkey -in "$keys/rsa.pem" -outform DER -out "$keys/rsa.der"
    e2e_setup openssl pkey -in "$keys/rsa.pem" -pubout -outform DER -out "$keys/rsa-pub.der"
    e2e_setup openssl req -new -x509 -key "$keys/rsa.pem" -subj "/CN=$E2E_TOKEN_LABEL" -days 2 \
        -outform DER -out "$keys/rsa-cert.der"
    e2e_setup openssl rand -out "$keys/aes.bin" 32

    local type file
    for type in privkey:rsa.der pubkey:rsa-pub.der cert:rsa-cert.der; do
        file=${type#*:}
        e2e_setup pkcs11-tool --module "$E2E_SOFTHSM" --login --pin env:E2E_PIN \
            --write-object "$keys/$file" --type "${type%%:*}" --id 10 --label fixed-rsa
    done
    e2e_setup pkcs11-tool --module "$E2E_SOFTHSM" --login --pin env:E2E_PIN \
        --write-object "$keys/aes.bin" --type secrkey --key-type AES:32 --usage-decrypt \
        --id 11 --label fixed-aes
    e2e_setup "$E2E_PYTHON" "$E2E_HERE/e2e-sign-only.py" "$E2E_SOFTHSM" fixed-rsa

    mkdir "$E2E_TMP/twin"
    cp -a "$served/tokens" "$E2E_TMP/twin/tokens"
    E2E_TWIN_CONF=$E2E_TMP/twin/softhsm2.conf
    sed "s|^directories.tokendir = .*|directories.tokendir = $E2E_TMP/twin/tokens|" \
        "$E2E_SERVED_CONF" >"$E2E_TWIN_CONF"
}

# Starts the daemon on the served token and waits for its listening line;
# sets PKCS11_DAEMON_SOCKET for the client side.
e2e_start_daemon() {
    local listen
    case $E2E_TRANSPORT in
    unix) listen=$E2E_TMP/socket ;;
    # Port 0: the system picks a free one and the daemon prints it.
    tcp) listen=tcp://127.0.0.1:0 ;;
    tls)
        listen=tls://127.0.0.1:0
        e2e_setup "$E2E_SCRIPTS/tls-certs.sh" "$E2E_TMP/pki"
        export PKCS11_DAEMON_TLS_CA=$E2E_TMP/pki/ca.pem
        ;;
    *) echo "$E2E_NAME: unknown transport $E2E_TRANSPORT" >&2; exit 2 ;;
    esac
    SOFTHSM2_CONF=$E2E_SERVED_CONF PKCS11_DAEMON_SOCKET=$listen \
        PKCS11_DAEMON_TLS_CERT=$E2E_TMP/pki/daemon.pem PKCS11_DAEMON_TLS_KEY=$E2E_TMP/pki/daemon.key \
        "$E2E_DAEMON" "$E2E_SOFTHSM" >"$E2E_TMP/daemon.out" 2>"$E2E_TMP/daemon.err" &
    E2E_DAEMON_PID=$!

    local waited=0 line
    while ! line=$(grep -m1 '^Listening on: ' "$E2E_TMP/daemon.out"); do
        if ! kill -0 "$E2E_DAEMON_PID" 2>/dev/null || [ "$waited" -ge 100 ]; then
            echo "$E2E_NAME: the daemon did not start listening" >&2
            e2e_show_daemon_log
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    case $E2E_TRANSPORT in
    unix) E2E_ADDRESS=$E2E_TMP/socket ;;
    tcp) E2E_ADDRESS=tcp://${line#Listening on: } ;;
    tls)
        E2E_ADDRESS=tls://localhost:${line##*:}
        export PKCS11_DAEMON_TLS_CERT=$E2E_TMP/pki/client.pem PKCS11_DAEMON_TLS_KEY=$E2E_TMP/pki/client.key
        ;;
    esac
}

e2e_show_daemon_log() {
    echo "--- daemon standard error" >&2
    cat "$E2E_TMP/daemon.err" >&2 || true
    echo "--- daemon standard output (last 60 lines)" >&2
    tail -n 60 "$E2E_TMP/daemon.out" >&2 || true
}

# SIGTERM must end the daemon through its shutdown sequence, status 0.
e2e_stop_daemon() {
    local pid=$E2E_DAEMON_PID waited=0 rc=0
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        e2e_fail "the daemon did not end within 10 s of SIGTERM"
        kill -KILL "$pid"
    fi
    wait "$pid" || rc=$?
    E2E_DAEMON_PID=
    [ "$rc" -eq 0 ] || e2e_fail "the daemon ended with status $rc after SIGTERM"
    # Applications that end cleanly end their TLS connections cleanly,
    # whatever errors the module's own use of OpenSSL left behind.
    if [ "$E2E_TRANSPORT" = tls ] && grep -E "WARNING: (couldn't|TLS)" "$E2E_TMP/daemon.out" >&2; then
        e2e_fail "the daemon warned about TLS connections of a clean application"
    fi
}

# Runs a command on one side ("client" or "direct") in that side's working
# directory, with E2E_MODULE naming the module to load.  The client side
# reaches the daemon; the direct side loads SoftHSM2 on the twin.  Steps get
# no standard input: none may wait for a keyboard.
e2e_on() {
    local side=$1
    shift
    (
        set -e
        cd "$E2E_TMP/$side"
        if [ "$side" = client ]; then
            export E2E_MODULE=$E2E_CLIENT PKCS11_DAEMON_SOCKET=$E2E_ADDRESS
            export SOFTHSM2_CONF=$E2E_SERVED_CONF
        else
            export E2E_MODULE=$E2E_SOFTHSM SOFTHSM2_CONF=$E2E_TWIN_CONF
            unset PKCS11_DAEMON_SOCKET
        fi
        "$@"
    )
}

# What every comparison ignores: the working directory and module paths.
# A driver that needs more defines e2e_normalise_more (a filter).
e2e_normalise() {
    sed -e "s|$E2E_TMP/client|WORK|g; s|$E2E_TMP/direct|WORK|g" \
        -e "s|$E2E_CLIENT|MODULE|g; s|$E2E_SOFTHSM|MODULE|g" |
        if declare -F e2e_normalise_more >/dev/null; then e2e_normalise_more; else cat; fi
}

# e2e_step NAME CMD...: runs CMD on both sides; both must end with status 0
# and print the same, once normalised.
e2e_step() {
    local name=$1 side rc out bad=0
    shift
    for side in direct client; do
        out=$E2E_TMP/$side/$name
        rc=0
        set +e
        e2e_on "$side" "$@" </dev/null >"$out.stdout" 2>"$out.stderr"
        rc=$?
        set -e
        if [ "$rc" -ne 0 ]; then
            e2e_fail "$name: status $rc on the $side side"
            bad=1
            sed "s/^/  $side: /" "$out.stdout" "$out.stderr" >&2
        fi
        { e2e_normalise <"$out.stdout"; echo "--- standard error"; e2e_normalise <"$out.stderr"; } >"$out.seen"
    done
    if ! diff -u --label "direct/$name" --label "client/$name" \
        "$E2E_TMP/direct/$name.seen" "$E2E_TMP/client/$name.seen" >"$E2E_TMP/$name.diff"; then
        e2e_fail "$name: the client's output differs from SoftHSM2's"
        cat "$E2E_TMP/$name.diff" >&2
        bad=1
    fi
    [ "$bad" -ne 0 ] || echo "ok: $name"
}

# e2e_run NAME CMD...: runs CMD on the client side alone (for a driver that
# makes its own comparison); it must end with status 0.
e2e_run() {
    local name=$1 rc=0
    shift
    set +e
    e2e_on client "$@" </dev/null
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then
        e2e_fail "$name: status $rc"
    else
        echo "ok: $name"
    fi
}

# Both sides wrote FILE in their working directories; it must be the same.
e2e_same_file() {
    if ! cmp -s "$E2E_TMP/direct/$1" "$E2E_TMP/client/$1"; then
        e2e_fail "$1 differs between the client and SoftHSM2"
    fi
}

# e2e_engine_config INIT: openssl.cnf in the current directory, OpenSSL's
# configuration that loads the pkcs11 engine (libp11) on the side's module
# (E2E_MODULE), initialised at load with INIT=1 (as nginx needs) or when
# first used with INIT=0.  The module's path goes into a file line.
e2e_engine_config() {
    local engine=${E2E_ENGINE:-$(find /usr/lib -path '*/engines-3/pkcs11.so' -print -quit)}
    [ -n "$engine" ] || { echo "$E2E_NAME: the pkcs11 engine (libengine-pkcs11-openssl) is missing" >&2; return 1; }
    cat >openssl.cnf <<EOF
openssl_conf = openssl_init

[openssl_init]
engines = engine_section

[engine_section]
pkcs11 = pkcs11_section

[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $E2E_MODULE
init = $1
EOF
}

# Sets everything up: token, twin, daemon.
e2e_begin() {
    e2e_make_token
    e2e_start_daemon
    echo "$E2E_NAME: daemon on $E2E_ADDRESS ($E2E_TRANSPORT), working directory $E2E_TMP"
}

# Stops the daemon and ends the driver with the verdict.
e2e_end() {
    e2e_stop_daemon
    if [ "$E2E_FAILED" -ne 0 ]; then
        e2e_show_daemon_log
        echo "$E2E_NAME: FAILED" >&2
        exit 1
    fi
    echo "$E2E_NAME: passed"
}
