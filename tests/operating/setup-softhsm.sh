#!/usr/bin/env bash
# The set-up command run by root for another user (nobody, as for the
# service's user) in a store that user can change: a dangling link that
# user planted where the configuration file goes is not followed (and
# counts as a store that exists), a store directory or a directory above
# it that a third user can change is refused with its reason, a link on
# the way of that user's is not followed, and a store in a directory that
# user owns is made with every file that user's.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/operating/operating-lib.sh
source "$here/operating-lib.sh"
op_require pkcs11-tool setpriv stat
if [ "$(id -u)" -ne 0 ] || ! id -u nobody >/dev/null 2>&1; then
    echo "setup-softhsm: skipped: needs root and a user nobody" >&2
    exit 77
fi
setup=$OP_SOURCE/contrib/trv-rpc-setup-softhsm
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
chmod 711 "$OP_TMP"
# A directory only root may enter: nothing may appear in it.
mkdir -m 700 "$OP_TMP/root-only"

# setup NAME STORE: the set-up for nobody; its status, standard error in
# $OP_TMP/NAME.err.
setup() {
    printf '%s\n' 5678 1234 | "$setup" --store="$2" --user=nobody --module="$OP_SOFTHSM" "$1" \
        >/dev/null 2>"$OP_TMP/$1.err"
}

# refused NAME STORE MESSAGE: the set-up fails and says why.
refused() {
    if setup "$1" "$2"; then
        op_fail "$1: a store was made in $2"
    elif ! grep -qF -- "$3" "$OP_TMP/$1.err"; then
        op_fail "$1: $(cat "$OP_TMP/$1.err")"
    fi
}

# A store directory of nobody's, as /var/lib/trv-rpc is once the service
# has run, holding a dangling link nobody made.
mkdir -m 700 "$OP_TMP/nobodys"
chown nobody: "$OP_TMP/nobodys"
"${as_nobody[@]}" ln -s "$OP_TMP/root-only/planted" "$OP_TMP/nobodys/softhsm2.conf"
refused planted "$OP_TMP/nobodys" "already holds a token store"
[ ! -e "$OP_TMP/root-only/planted" ] ||
    op_fail "the set-up wrote through nobody's link: $(stat -c '%U %a %n' "$OP_TMP/root-only/planted")"
rm -f "$OP_TMP/root-only/planted"

# Directories another user (here: anyone) can change: the store itself,
# one above it, and a link on the way that nobody owns.
mkdir -m 777 "$OP_TMP/open"
refused open-store "$OP_TMP/open" "can be changed by users other than"
mkdir -m 777 "$OP_TMP/open-above"
refused open-above "$OP_TMP/open-above/store" "$OP_TMP/open-above (uid 0, mode 777) can be changed by users other than root and nobody"
[ ! -e "$OP_TMP/open-above/store" ] || op_fail "open-above: the store directory was made"
mkdir -m 770 "$OP_TMP/group-writable"
chgrp daemon "$OP_TMP/group-writable" 2>/dev/null || true
refused group-writable "$OP_TMP/group-writable" "(uid 0, mode 770) can be changed"
"${as_nobody[@]}" ln -s "$OP_TMP/root-only" "$OP_TMP/nobodys/link"
refused nobodys-link "$OP_TMP/nobodys/link/store" "is a symbolic link of uid $(id -u nobody)"
[ ! -e "$OP_TMP/root-only/store" ] || op_fail "nobodys-link: a store was made where nobody's link led"

# The sound cases: a store directory of nobody's (empty but for nothing
# planted), and one root's link leads to; every file in them is nobody's.
rm -f "$OP_TMP/nobodys/softhsm2.conf" "$OP_TMP/nobodys/link"
setup theirs "$OP_TMP/nobodys" || op_fail "a store in nobody's directory: $(cat "$OP_TMP/theirs.err")"
mkdir -m 711 "$OP_TMP/real"
ln -s "$OP_TMP/real" "$OP_TMP/roots-link"
setup through-link "$OP_TMP/roots-link/store" ||
    op_fail "a store through root's link: $(cat "$OP_TMP/through-link.err")"
for store in "$OP_TMP/nobodys" "$OP_TMP/real/store"; do
    owners=$(find "$store" -printf '%u\n' | sort -u | tr '\n' ' ')
    [ "$owners" = "nobody " ] || op_fail "$store: owned by $owners"
    SOFTHSM2_CONF=$store/softhsm2.conf "${as_nobody[@]}" pkcs11-tool --module "$OP_SOFTHSM" -L \
        >"$OP_TMP/list" 2>&1 || true
    grep -q 'token label *: ' "$OP_TMP/list" || op_fail "nobody does not see the token in $store: $(cat "$OP_TMP/list")"
done
op_done
