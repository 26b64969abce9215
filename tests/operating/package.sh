#!/usr/bin/env bash
# The two Debian packages: built by cpack from the build tree, each one's
# contents checked against what it must and must not hold, lintian clean at
# errors and warnings, unpacked with dpkg -x into one temporary root.  The
# unpacked set-up command makes a token store with the PINs from standard
# input (as root, also one owned by another user, as the service's is),
# the unpacked daemon (with the module /etc/default/trv-rpc names)
# and client module serve pkcs11-tool, the manual pages render and the
# daemon's documents every setting --help lists, the maintainer scripts
# disable the units on removal, and the unpacked units pass systemd-analyze
# verify.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/operating/operating-lib.sh
source "$here/operating-lib.sh"
op_require cpack dpkg-deb dpkg man openssl lintian

if ! cpack -G DEB -B "$OP_TMP/pkg" --config "$OP_BUILD/CPackConfig.cmake" >"$OP_TMP/cpack.log" 2>&1; then
    cat "$OP_TMP/cpack.log" >&2
    op_fail "cpack -G DEB failed"
    op_done
fi
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
# package: the paths it must hold ("-" before a path: must not hold).
declare -A expect=(
    [trv-rpc-daemon]="/usr/sbin/trv-rpc-daemon-standalone /usr/sbin/trv-rpc-setup-softhsm
        /usr/lib/systemd/system/trv-rpc.service /usr/lib/systemd/system/trv-rpc.socket
        /usr/lib/sysusers.d/trv-rpc.conf /etc/default/trv-rpc
        /usr/share/man/man8/trv-rpc-daemon-standalone.8.gz /usr/share/man/man8/trv-rpc-setup-softhsm.8.gz
        /usr/share/doc/trv-rpc-daemon/copyright /usr/share/doc/trv-rpc-daemon/changelog.gz
        -/usr/lib/$multiarch/pkcs11/libtrv-rpc-client.so -/usr/share/p11-kit/modules/trv-rpc-client.module"
    [trv-rpc-client]="/usr/lib/$multiarch/pkcs11/libtrv-rpc-client.so
        /usr/share/p11-kit/modules/trv-rpc-client.module
        /usr/share/man/man7/trv-rpc-client.7.gz /usr/share/man/man7/libtrv-rpc-client.so.7.gz
        /usr/share/doc/trv-rpc-client/copyright /usr/share/doc/trv-rpc-client/changelog.gz
        -/usr/sbin/trv-rpc-daemon-standalone -/usr/lib/systemd/system/trv-rpc.service"
)
root=$OP_TMP/root
debs=()
for package in "${!expect[@]}"; do
    deb=$(ls "$OP_TMP/pkg/${package}"_*.deb 2>/dev/null) || { op_fail "no package $package: $(ls "$OP_TMP/pkg")"; continue; }
    debs+=("$deb")
    dpkg-deb -c "$deb" | awk '{print $(NF - ($1 ~ /^l/ ? 2 : 0))}' | sed 's|^\./|/|' >"$OP_TMP/$package.contents"
    for path in ${expect[$package]}; do
        if [ "${path#-}" != "$path" ]; then
            grep -qx -- "${path#-}" "$OP_TMP/$package.contents" && op_fail "$package holds ${path#-}"
        else
            grep -qx -- "$path" "$OP_TMP/$package.contents" || op_fail "$package lacks $path"
        fi
    done
    if grep -E 'test|bench|fuzz|\.a$|/include/|/usr/share/man/.*[^z/]$' "$OP_TMP/$package.contents"; then
        op_fail "$package holds files that are not for operators, or a manual page uncompressed"
    fi
    dpkg-deb -f "$deb" Depends | grep -q libc6 || op_fail "$package: Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg -x "$deb" "$root"
done
dpkg-deb -f "$OP_TMP"/pkg/trv-rpc-client_*.deb Depends | grep -q libp11-kit0 && op_fail "the client needs no libp11-kit"
dpkg-deb -f "$OP_TMP"/pkg/trv-rpc-daemon_*.deb Depends | grep -q libp11-kit0 || op_fail "the daemon's Depends lack libp11-kit0"
[ "$(dpkg-deb -I "$OP_TMP"/pkg/trv-rpc-daemon_*.deb conffiles)" = /etc/default/trv-rpc ] ||
    op_fail "conffiles: $(dpkg-deb -I "$OP_TMP"/pkg/trv-rpc-daemon_*.deb conffiles 2>&1)"

# lintian: informational tags are allowed, errors and warnings are not.
# It runs beside the checks below; its verdict is read at the end.
lintian --tag-display-limit 0 "${debs[@]}" >"$OP_TMP/lintian.log" 2>&1 &
lintian_pid=$!
OP_PIDS+=("$lintian_pid")

daemon=$root/usr/sbin/trv-rpc-daemon-standalone
client=$root/usr/lib/$multiarch/pkcs11/libtrv-rpc-client.so
"$daemon" --version | grep -qx "trv-rpc-daemon-standalone [0-9.]*" || op_fail "--version: $("$daemon" --version)"

# The unpacked set-up command makes a store, the PINs on its standard
# input; the unpacked programs serve its token, with the module of the
# packaged /etc/default/trv-rpc.
if ! store=$(printf '%s\n' 5678 1234 | "$root/usr/sbin/trv-rpc-setup-softhsm" --store="$OP_TMP/store" \
    --user="$(id -un)" --module="$OP_SOFTHSM" packaged 2>"$OP_TMP/setup.err"); then
    op_fail "trv-rpc-setup-softhsm: $(cat "$OP_TMP/setup.err")"
fi
grep -q 1234 "$OP_TMP/setup.err" && op_fail "trv-rpc-setup-softhsm shows a PIN"
printf '%s\n' 5678 1234 | "$root/usr/sbin/trv-rpc-setup-softhsm" --store="$OP_TMP/store" --user="$(id -un)" \
    --module="$OP_SOFTHSM" again >/dev/null 2>"$OP_TMP/again.err" && op_fail "a second set-up overwrote the store"
grep -q "already holds a token store" "$OP_TMP/again.err" || op_fail "a second set-up: $(cat "$OP_TMP/again.err")"
module=$(sed -n 's/^TRV_RPC_MODULE=//p' "$root/etc/default/trv-rpc")
[ "$module" = "$OP_SOFTHSM" ] || op_fail "/etc/default/trv-rpc serves $module"

# Root makes the store of another user, as of the service's: everything in
# it is that user's alone, and that user's pkcs11-tool sees the token.
if [ "$(id -u)" -eq 0 ] && id -u nobody >/dev/null 2>&1; then
    chmod 711 "$OP_TMP"
    mkdir -m 711 "$OP_TMP/other"
    if ! printf '%s\n' 5678 1234 | "$root/usr/sbin/trv-rpc-setup-softhsm" --store="$OP_TMP/other/store" \
        --user=nobody --module="$OP_SOFTHSM" theirs >/dev/null 2>"$OP_TMP/other.err"; then
        op_fail "a store for nobody: $(cat "$OP_TMP/other.err")"
    fi
    owners=$(find "$OP_TMP/other/store" -printf '%u %m\n' | sort -u | tr '\n' ' ')
    [ "$owners" = "nobody 600 nobody 700 " ] || op_fail "the store for nobody: owners and modes $owners"
    SOFTHSM2_CONF=$OP_TMP/other/store/softhsm2.conf setpriv --reuid=nobody --regid=nogroup --clear-groups \
        pkcs11-tool --module "$OP_SOFTHSM" -L >"$OP_TMP/other.list" 2>&1 || true
    grep -q 'token label *: theirs' "$OP_TMP/other.list" || op_fail "nobody does not see its token: $(cat "$OP_TMP/other.list")"
    # The unpacked daemon, socket-activated as that user as the service
    # is, serves the store; the settings are those of /etc/default/trv-rpc
    # but for the store's place.
    mkdir -m 755 "$OP_TMP/other/run"
    chown nobody "$OP_TMP/other/run"
    op_start service "SOFTHSM2_CONF=$OP_TMP/other/store/softhsm2.conf" -- \
        setpriv --reuid=nobody --regid=nogroup --clear-groups \
        systemd-socket-activate -l "$OP_TMP/other/run/socket.pkcs11" -E SOFTHSM2_CONF \
        "$daemon" --log=info "$module"
    service=$OP_PID
    op_wait_for "Listening on $OP_TMP/other/run/socket.pkcs11" "$OP_TMP/service.err" ||
        op_fail "systemd-socket-activate does not listen: $(cat "$OP_TMP/service.err")"
    PKCS11_DAEMON_SOCKET=$OP_TMP/other/run/socket.pkcs11 timeout 30 pkcs11-tool --module "$client" -L \
        >"$OP_TMP/service.list" 2>&1 || true
    grep -q 'token label *: theirs' "$OP_TMP/service.list" ||
        op_fail "the daemon as nobody: $(cat "$OP_TMP/service.list" "$OP_TMP/service.err")"
    op_stop "$service"
    [ "$OP_RC" = 0 ] || op_fail "the daemon as nobody ended with status $OP_RC: $(cat "$OP_TMP/service.err")"
fi

mkdir "$OP_TMP/run"
op_start daemon "$store" "PKCS11_DAEMON_SOCKET=$OP_TMP/run" -- "$daemon" --log=info "$module"
pid=$OP_PID
op_wait_for "Listening on: " "$OP_TMP/daemon.out" || op_fail "the daemon does not listen: $(cat "$OP_TMP/daemon.err")"
export PKCS11_DAEMON_SOCKET=$OP_TMP/run PIN=1234
timeout 30 pkcs11-tool --module "$client" -L >"$OP_TMP/list" 2>&1 || op_fail "pkcs11-tool -L: $(cat "$OP_TMP/list")"
grep -q 'token label *: packaged' "$OP_TMP/list" || op_fail "the token is not listed: $(cat "$OP_TMP/list")"
echo hello | openssl dgst -sha256 -binary >"$OP_TMP/data"
if ! timeout 30 pkcs11-tool --module "$client" --login --pin env:PIN --keypairgen --key-type EC:prime256v1 \
    --id 01 --label key >"$OP_TMP/keygen" 2>&1 ||
    ! timeout 30 pkcs11-tool --module "$client" --login --pin env:PIN --sign -m ECDSA --id 01 \
        -i "$OP_TMP/data" -o "$OP_TMP/sig" >"$OP_TMP/sign" 2>&1 ||
    ! timeout 30 pkcs11-tool --module "$client" --verify -m ECDSA --id 01 -i "$OP_TMP/data" \
        --signature-file "$OP_TMP/sig" >"$OP_TMP/verify" 2>&1; then
    op_fail "a signature through the unpacked programs: $(cat "$OP_TMP/keygen" "$OP_TMP/sign" "$OP_TMP/verify" 2>/dev/null)"
fi
grep -q 'Signature is valid' "$OP_TMP/verify" || op_fail "verify: $(cat "$OP_TMP/verify")"
op_stop "$pid"
[ "$OP_RC" = 0 ] || op_fail "the daemon's exit status: $OP_RC"
grep -q DEBUG "$OP_TMP/daemon.out" && op_fail "--log=info wrote trace lines"

# Both pages render without a warning; the daemon's documents every
# setting of --help.
for page in usr/share/man/man8/trv-rpc-daemon-standalone.8.gz usr/share/man/man8/trv-rpc-setup-softhsm.8.gz \
    usr/share/man/man7/trv-rpc-client.7.gz usr/share/man/man7/libtrv-rpc-client.so.7.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$root/$page" 2>&1 >"$OP_TMP/page.txt")
    [ -z "$warnings" ] || op_fail "$page: $warnings"
    [ "$(wc -l <"$OP_TMP/page.txt")" -gt 40 ] || op_fail "$page renders almost nothing"
done
MANWIDTH=200 man -l "$root/usr/share/man/man8/trv-rpc-daemon-standalone.8.gz" >"$OP_TMP/daemon.txt" 2>/dev/null
"$daemon" --help | sed -n 's/^  \(--[a-z-]*\)=[^,]*, \(PKCS11_[A-Z_]*\)$/\1 \2/p' >"$OP_TMP/settings"
[ "$(wc -l <"$OP_TMP/settings")" -ge 10 ] || op_fail "--help lists too few settings"
while read -r option variable; do
    grep -q -- "$option" "$OP_TMP/daemon.txt" || op_fail "the manual lacks $option"
    grep -q -- "$variable" "$OP_TMP/daemon.txt" || op_fail "the manual lacks $variable"
done <"$OP_TMP/settings"

# The maintainer scripts, with systemd's helpers replaced by a recorder:
# removal disables both units, a purge forgets them, and neither fails.
mkdir "$OP_TMP/fakebin"
for helper in deb-systemd-helper deb-systemd-invoke systemctl systemd-sysusers; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$helper" "$OP_TMP/helpers.log" >"$OP_TMP/fakebin/$helper"
    chmod 755 "$OP_TMP/fakebin/$helper"
done
dpkg-deb -e "$OP_TMP"/pkg/trv-rpc-daemon_*.deb "$OP_TMP/control"
while read -r script argument expected; do
    : >"$OP_TMP/helpers.log"
    PATH=$OP_TMP/fakebin:$PATH sh -e "$OP_TMP/control/$script" "$argument" >"$OP_TMP/script.out" 2>&1 ||
        op_fail "$script $argument failed: $(cat "$OP_TMP/script.out")"
    grep -qx "${expected//+/ }" "$OP_TMP/helpers.log" ||
        op_fail "$script $argument: called $(cat "$OP_TMP/helpers.log")"
done <<'TABLE'
postinst configure systemd-sysusers+trv-rpc.conf
postrm remove deb-systemd-helper+disable+trv-rpc.socket+trv-rpc.service
postrm purge deb-systemd-helper+purge+trv-rpc.socket+trv-rpc.service
TABLE

if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir "$OP_TMP/units"
    for unit in trv-rpc.service trv-rpc.socket; do
        sed "s|/usr/sbin/trv-rpc-daemon-standalone|$daemon|" "$root/usr/lib/systemd/system/$unit" >"$OP_TMP/units/$unit"
    done
    if ! (cd "$OP_TMP/units" && MANPATH=$root/usr/share/man systemd-analyze verify trv-rpc.service trv-rpc.socket) \
        >"$OP_TMP/verify.log" 2>&1; then
        op_fail "systemd-analyze verify: $(cat "$OP_TMP/verify.log")"
    fi
fi
lintian_rc=0
wait "$lintian_pid" || lintian_rc=$?
if [ "$lintian_rc" -ne 0 ] || grep -E '^[EW]: ' "$OP_TMP/lintian.log"; then
    op_fail "lintian (status $lintian_rc): $(cat "$OP_TMP/lintian.log")"
fi
op_done
