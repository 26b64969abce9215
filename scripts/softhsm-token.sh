#!/usr/bin/env bash
# softhsm-token.sh DIR [label] [so-pin] [user-pin]
#
# Creates a fresh SoftHSM2 token store in DIR: its own DIR/softhsm2.conf with
# the token directory DIR/tokens, holding one initialised token with a user
# PIN.  Prints the line SOFTHSM2_CONF=DIR/softhsm2.conf on standard output
# (`export "$(scripts/softhsm-token.sh DIR)"` puts it in the environment);
# everything else goes to standard error.
#
# The label defaults to TRV_DEMO_LABEL or "demo", the SO PIN to
# TRV_DEMO_SO_PIN or 5678, the user PIN to TRV_DEMO_USER_PIN or 1234.  PINs
# given in the environment stay out of every command line: pkcs11-tool reads
# them from its environment ("env:NAME"), which other users cannot see.
#
# DIR must not hold a token store yet; nothing in it is overwritten.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/deps.sh
source "$here/deps.sh"

usage() {
    echo "usage: softhsm-token.sh DIR [label] [so-pin] [user-pin]" >&2
    exit 2
}

if [ $# -lt 1 ] || [ $# -gt 4 ] || [ -z "$1" ]; then
    usage
fi

label=${2:-${TRV_DEMO_LABEL:-demo}}
export TRV_SOFTHSM_SO_PIN=${3:-${TRV_DEMO_SO_PIN:-5678}}
export TRV_SOFTHSM_USER_PIN=${4:-${TRV_DEMO_USER_PIN:-1234}}

# Token files are the keys' only home: readable by their owner alone.
umask 077
mkdir -p -- "$1"
dir=$(cd -- "$1" && pwd -P)
case $dir in
*$'\n'* | *$'\r'*)
    # The path goes into a configuration file line by line.
    echo "softhsm-token.sh: the directory's path must not contain line breaks" >&2
    exit 1
    ;;
esac
conf=$dir/softhsm2.conf
tokens=$dir/tokens
if [ -e "$conf" ] || [ -e "$tokens" ]; then
    echo "softhsm-token.sh: $dir already holds a token store" >&2
    exit 1
fi

# A failed set-up leaves nothing behind, so the next attempt starts afresh;
# only what this run created is removed.
created=0
remove_partial_store() {
    if [ "$created" -eq 0 ]; then
        rm -rf -- "$tokens" "$conf"
    fi
}
trap remove_partial_store EXIT

mkdir -- "$tokens"
cat >"$conf" <<EOF
directories.tokendir = $tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
export SOFTHSM2_CONF=$conf

# A fresh store has one slot, the free one: slot index 0.
pkcs11-tool --module "$TRV_SOFTHSM_MODULE" --slot-index 0 --init-token \
    --label "$label" --so-pin env:TRV_SOFTHSM_SO_PIN >&2
pkcs11-tool --module "$TRV_SOFTHSM_MODULE" --token-label "$label" \
    --login --login-type so --so-pin env:TRV_SOFTHSM_SO_PIN \
    --init-pin --pin env:TRV_SOFTHSM_USER_PIN >&2

created=1
echo "SOFTHSM2_CONF=$conf"
