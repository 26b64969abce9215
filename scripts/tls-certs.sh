#!/usr/bin/env bash
# tls-certs.sh DIR [NAME...]
#
# Makes a small CA and two certificates signed by it in DIR, with the
# openssl command, for tls://: the steps of the two-host recipe in
# docs/tls.md, for the tests and the benchmark.
#   DIR/ca.pem                    the CA certificate (PKCS11_DAEMON_TLS_CA on both sides)
#   DIR/daemon.pem, daemon.key    the daemon's certificate and key, for the
#                                 host names and IP addresses NAME... (default:
#                                 localhost 127.0.0.1 ::1)
#   DIR/client.pem, client.key    a client's certificate and key
# Keys are ECDSA P-256, unencrypted and readable by their owner only; the
# CA's key (ca.key) stays in DIR too, for more certificates.  A step that
# fails shows openssl's own messages and ends the script with status 1,
# leaving no empty certificate behind.
set -euo pipefail

dir=${1:?usage: tls-certs.sh DIR [NAME...]}
shift
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(localhost 127.0.0.1 ::1)

mkdir -p -- "$dir"
umask 077
days=825

# subjectAltName entries: IP: for addresses, DNS: for names.
san=
for name in "${names[@]}"; do
    if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then
        san+=${san:+,}IP:$name
    else
        san+=${san:+,}DNS:$name
    fi
done

# step OUTPUT OPENSSL-ARGS...: runs openssl, which must write OUTPUT; its
# messages are shown only when it fails.
step() {
    local output=$1 messages
    shift
    if ! messages=$(openssl "$@" 2>&1) || [ ! -s "$output" ]; then
        rm -f -- "$output"
        printf '%s\n' "$messages" >&2
        case ${OPENSSL_CONF:-} in
        ?*) echo "tls-certs.sh: (OPENSSL_CONF=$OPENSSL_CONF is in the environment: unset it if it is not meant for this)" >&2 ;;
        esac
        echo "tls-certs.sh: openssl $1 could not make $output" >&2
        exit 1
    fi
}

step "$dir/ca.pem" req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3650 -subj "/CN=trv-rpc CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# issue NAME SUBJECT EXTENSIONS: a key and a certificate signed by the CA.
issue() {
    local name=$1 subject=$2 extensions=$3
    step "$dir/$name.csr" req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "$subject"
    printf '%s\n' "$extensions" >"$dir/$name.ext"
    local serial
    serial=$(openssl rand -hex 8) || { echo "tls-certs.sh: openssl rand failed" >&2; exit 1; }
    step "$dir/$name.pem" x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial "0x$serial" \
        -days "$days" -extfile "$dir/$name.ext" -out "$dir/$name.pem"
    rm -f -- "$dir/$name.csr" "$dir/$name.ext"
}

issue daemon "/CN=${names[0]}" "basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
subjectAltName=$san"
issue client "/CN=trv-rpc client" "basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth"

# Certificates are public: readable by all, the keys stay owner-only.
chmod 644 "$dir/ca.pem" "$dir/daemon.pem" "$dir/client.pem"
