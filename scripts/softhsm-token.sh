#!/usr/bin/env bash
# softhsm-token.sh DIR [label] [so-pin] [user-pin]
#
# Creates a fresh SoftHSM2 token store in DIR, owned by the caller: its own
# DIR/softhsm2.conf with the token directory DIR/tokens, holding one
# initialised token with a user PIN.  Prints the line
# SOFTHSM2_CONF=DIR/softhsm2.conf on standard output
# (`export "$(scripts/softhsm-token.sh DIR)"` puts it in the environment);
# everything else goes to standard error.
#
# The label defaults to TRV_DEMO_LABEL or "demo", the SO PIN to
# TRV_DEMO_SO_PIN or 5678, the user PIN to TRV_DEMO_USER_PIN or 1234.  The
# store is made by contrib/trv-rpc-setup-softhsm, the packaged set-up
# command, which takes the PINs on its standard input and hands them to
# pkcs11-tool through its environment, so they stay out of every command
# line.
#
# DIR must not hold a token store yet; nothing in it is overwritten.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/deps.sh
source "$here/deps.sh"

if [ $# -lt 1 ] || [ $# -gt 4 ] || [ -z "$1" ]; then
    echo "usage: softhsm-token.sh DIR [label] [so-pin] [user-pin]" >&2
    exit 2
fi

label=${2:-${TRV_DEMO_LABEL:-demo}}
so_pin=${3:-${TRV_DEMO_SO_PIN:-5678}}
user_pin=${4:-${TRV_DEMO_USER_PIN:-1234}}

# printf is a shell built-in: the PINs reach the pipe on no command line.
printf '%s\n' "$so_pin" "$user_pin" |
    "$here/../contrib/trv-rpc-setup-softhsm" --store="$1" --user="$(id -un)" \
        --module="$TRV_SOFTHSM_MODULE" "$label"
