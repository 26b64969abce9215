#!/usr/bin/env bash
# The Debian package: built by cpack from the build tree, its contents
# listed, unpacked with dpkg -x into a temporary root; the unpacked daemon
# and client module serve pkcs11-tool, both manual pages render and
# document every setting --help lists, and the unpacked units pass
# systemd-analyze verify.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/operating/operating-lib.sh
source "$here/operating-lib.sh"
op_require cpack dpkg-deb dpkg man openssl

if ! cpack -G DEB -B "$OP_TMP/pkg" --config "$OP_BUILD/CPackConfig.cmake" >"$OP_TMP/cpack.log" 2>&1; then
    cat "$OP_TMP/cpack.log" >&2
    op_fail "cpack -G DEB failed"
    op_done
fi
deb=$(ls "$OP_TMP"/pkg/trv-rpc_*_amd64.deb 2>/dev/null || ls "$OP_TMP"/pkg/*.deb)
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$OP_TMP/contents"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
for path in \
    /usr/bin/trv-rpc-daemon-standalone \
    "/usr/lib/$multiarch/pkcs11/libtrv-rpc-client.so" \
    /usr/share/p11-kit/modules/trv-rpc-client.module \
    /usr/lib/systemd/system/trv-rpc.service \
    /usr/lib/systemd/system/trv-rpc.socket \
    /usr/lib/sysusers.d/trv-rpc.conf \
    /usr/share/man/man8/trv-rpc-daemon-standalone.8 \
    /usr/share/man/man7/trv-rpc-client.7; do
    grep -qx -- "$path" "$OP_TMP/contents" || op_fail "the package lacks $path"
done
if grep -E 'test|bench|fuzz|\.a$|/include/' "$OP_TMP/contents"; then
    op_fail "the package holds files that are not for operators"
fi
dpkg-deb -f "$deb" Depends | grep -q libp11-kit0 || op_fail "Depends: $(dpkg-deb -f "$deb" Depends)"

root=$OP_TMP/root
dpkg -x "$deb" "$root"
daemon=$root/usr/bin/trv-rpc-daemon-standalone
client=$root/usr/lib/$multiarch/pkcs11/libtrv-rpc-client.so
"$daemon" --version | grep -qx "trv-rpc-daemon-standalone [0-9.]*" || op_fail "--version: $("$daemon" --version)"

# The unpacked programs serve a token.
store=$(op_token_store "$OP_TMP/store" packaged)
mkdir "$OP_TMP/run"
op_start daemon "$store" "PKCS11_DAEMON_SOCKET=$OP_TMP/run" -- "$daemon" --log=info "$OP_SOFTHSM"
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
for page in usr/share/man/man8/trv-rpc-daemon-standalone.8 usr/share/man/man7/trv-rpc-client.7; do
    warnings=$(MANWIDTH=80 man --warnings -l "$root/$page" 2>&1 >"$OP_TMP/page.txt")
    [ -z "$warnings" ] || op_fail "$page: $warnings"
    [ "$(wc -l <"$OP_TMP/page.txt")" -gt 40 ] || op_fail "$page renders almost nothing"
done
MANWIDTH=200 man -l "$root/usr/share/man/man8/trv-rpc-daemon-standalone.8" >"$OP_TMP/daemon.txt" 2>/dev/null
"$daemon" --help | sed -n 's/^  \(--[a-z-]*\)=[^,]*, \(PKCS11_[A-Z_]*\)$/\1 \2/p' >"$OP_TMP/settings"
[ "$(wc -l <"$OP_TMP/settings")" -ge 10 ] || op_fail "--help lists too few settings"
while read -r option variable; do
    grep -q -- "$option" "$OP_TMP/daemon.txt" || op_fail "the manual lacks $option"
    grep -q -- "$variable" "$OP_TMP/daemon.txt" || op_fail "the manual lacks $variable"
done <"$OP_TMP/settings"

if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir "$OP_TMP/units"
    for unit in trv-rpc.service trv-rpc.socket; do
        sed "s|/usr/bin/trv-rpc-daemon-standalone|$daemon|" "$root/usr/lib/systemd/system/$unit" >"$OP_TMP/units/$unit"
    done
    if ! (cd "$OP_TMP/units" && MANPATH=$root/usr/share/man systemd-analyze verify trv-rpc.service trv-rpc.socket) \
        >"$OP_TMP/verify.log" 2>&1; then
        op_fail "systemd-analyze verify: $(cat "$OP_TMP/verify.log")"
    fi
fi
op_done
