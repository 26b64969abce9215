#!/usr/bin/env bash
# ./run.sh: installs what is missing, builds, and serves a demo SoftHSM2
# token through the daemon in the foreground (Ctrl-C stops it).
#
# Settings (environment):
#   PKCS11_DAEMON_SOCKET  where the daemon listens (default tcp://127.0.0.1:2345)
#   TRV_DEMO_LABEL        the demo token's label (default demo)
#   TRV_DEMO_USER_PIN     its user PIN (default 1234)
#   TRV_DEMO_SO_PIN       its SO PIN (default 5678)
# The token is created in var/ on the first run and reused after that; the
# label and PINs apply only to that first run (remove var/ to start over).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"
root=$PWD
# shellcheck source=scripts/deps.sh
source scripts/deps.sh

trv_install_missing "${TRV_RUN_PACKAGES[@]}"

cmake -S . -B build
cmake --build build -j"$(nproc)"

state=$root/var/softhsm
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
        echo "as set in $setting when var/ was created"
    fi
}

if [ ! -f "$conf" ]; then
    label=${TRV_DEMO_LABEL:-demo}
    mkdir -p -- "$root/var"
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
else
    token="  label and PINs as set when var/ was created"
fi

cat <<EOF

Demo token (SoftHSM2, $TRV_SOFTHSM_MODULE):
$token

The daemon listens on $PKCS11_DAEMON_SOCKET.  From another terminal:
  PKCS11_DAEMON_SOCKET=$PKCS11_DAEMON_SOCKET pkcs11-tool --module $root/build/libtrv-rpc-client.so -L
Ctrl-C stops the daemon.

EOF

# exec, so that Ctrl-C and SIGTERM reach the daemon itself, which shuts down
# cleanly on them.
exec "$root/build/trv-rpc-daemon-standalone" "$TRV_SOFTHSM_MODULE"
