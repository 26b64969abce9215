#!/usr/bin/env bash
# ./run.sh: installs what is missing, builds, and serves a demo SoftHSM2
# token through the daemon in the foreground (Ctrl-C stops it).
#
# Settings (environment):
#   PKCS11_DAEMON_SOCKET  where the daemon listens (default tcp://127.0.0.1:2345)
#   TRV_DEMO_LABEL        the demo token's label (default demo)
#   TRV_DEMO_USER_PIN     its user PIN (default 1234)
#   TRV_DEMO_SO_PIN       its SO PIN (default 5678)
#   TRV_BUILD_DIR         the build directory (default build)
#   TRV_STATE_DIR         where the token lives (default var)
# The token is created in var/ on the first run and reused after that; the
# label and PINs apply only to that first run (remove var/ to start over).
# The daemon serves the demo token alone (--token), and the banner, printed
# once the daemon listens, names the address as a client writes it.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"
root=$PWD
build=$(realpath -m -- "${TRV_BUILD_DIR:-build}")
var=$(realpath -m -- "${TRV_STATE_DIR:-var}")
# shellcheck source=scripts/deps.sh
source scripts/deps.sh

trv_install_missing "${TRV_RUN_PACKAGES[@]}"

cmake -S . -B "$build"
cmake --build "$build" -j"$(nproc)"

state=$var/softhsm
conf=$state/softhsm2.conf
about=$state/demo-token.txt

# What the demo token was made with, shown on every run.  A PIN chosen in the
# environment is not written down: only the defaults, which the README
# states anyway, appear in the clear.
describe_pin() {
    local setting=$1 default=$2
    if [ -z "${!setting:-}" ] || [ "${!setting}" = "$default" ]; then
        echo "$default (the default)"
    else
        echo "as set in $setting when $var was created"
    fi
}

if [ ! -f "$conf" ]; then
    label=${TRV_DEMO_LABEL:-demo}
    mkdir -p -- "$var"
    scripts/softhsm-token.sh "$state" "$label" >/dev/null
    {
        echo "label:    $label"
        echo "user PIN: $(describe_pin TRV_DEMO_USER_PIN 1234)"
        echo "SO PIN:   $(describe_pin TRV_DEMO_SO_PIN 5678)"
    } >"$about"
    echo "Created the demo token in $state"
else
    echo "Reusing the demo token in $state"
fi

export SOFTHSM2_CONF=$conf
export PKCS11_DAEMON_SOCKET=${PKCS11_DAEMON_SOCKET:-tcp://127.0.0.1:2345}

if [ -f "$about" ]; then
    token=$(sed 's/^/  /' "$about")
    label=$(sed -n 's/^label: *//p' "$about")
else
    token="  label and PINs as set when $var was created"
    label=
fi
# A label as a PKCS #11 URI writes it: bytes other than letters, digits
# and -._~ as %XX.
uri_quote() {
    local LC_ALL=C text=$1 quoted= c i
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        case $c in
        [A-Za-z0-9._~-]) quoted+=$c ;;
        *) printf -v c '%%%02X' "'$c"; quoted+=$c ;;
        esac
    done
    echo "$quoted"
}

# Only the demo token: SoftHSM2's free slot (and any other token of the
# store) stays out of the clients' view.
serve=()
if [ -n "$label" ]; then
    serve=(--token="pkcs11:token=$(uri_quote "$label")")
fi

# What the daemon prints once it listens, as a client writes it: the
# daemon shows TCP as HOST:PORT (the port the system chose, for port 0),
# the client wants tcp:// in front; tls:// and a socket file's path are
# written the same on both sides.
client_address() {
    case $1 in
    tls://* | /*) echo "$1" ;;
    *) echo "tcp://$1" ;;
    esac
}

banner() {
    local address
    address=$(client_address "$1")
    cat <<EOF

Demo token (SoftHSM2, $TRV_SOFTHSM_MODULE):
$token

The daemon listens on $address.  From another terminal:
  PKCS11_DAEMON_SOCKET=$address pkcs11-tool --module $build/libtrv-rpc-client.so -L
Ctrl-C stops the daemon.

EOF
}

# The daemon runs in the background, its log passing through here: the
# banner follows its "Listening on:" line, so it names an address that is
# bound.  Ctrl-C reaches the daemon with the whole foreground group, and
# SIGTERM to this script is handed on; either way the daemon shuts down
# cleanly and its exit status is this script's.
fifo_dir=$(mktemp -d "${TMPDIR:-/tmp}/trv-run.XXXXXXXX")
mkfifo -m 600 -- "$fifo_dir/log"
"$build/trv-rpc-daemon-standalone" "${serve[@]}" "$TRV_SOFTHSM_MODULE" >"$fifo_dir/log" &
daemon=$!
exec 3<"$fifo_dir/log"
rm -rf -- "$fifo_dir"
trap 'kill -TERM "$daemon" 2>/dev/null || true' TERM HUP
trap 'kill -INT "$daemon" 2>/dev/null || true' INT
shown=0
while IFS= read -r line <&3; do
    printf '%s\n' "$line"
    if [ "$shown" -eq 0 ] && [ "${line#Listening on: }" != "$line" ]; then
        banner "${line#Listening on: }"
        shown=1
    fi
done
status=0
while true; do
    wait "$daemon" && status=0 || status=$?
    # A trapped signal interrupts wait with a status above 128 while the
    # daemon still runs; wait again for its own end.
    kill -0 "$daemon" 2>/dev/null || break
done
exit "$status"
