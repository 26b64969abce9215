#!/usr/bin/env bash
# nginx serving HTTPS with its key on the token, as docs/recipes.md's recipe has
# it: the pkcs11 engine with init = 1 loads the client module, the key's
# PKCS #11 URI names its PIN file, `env PKCS11_DAEMON_SOCKET;` hands the
# address to the workers, which run as www-data and reach the daemon
# themselves.  Over TCP (every local user may connect), and over a
# Unix-domain socket that the daemon gives the group www-data with mode
# 0660 (E2E_TRANSPORT=unix).  The certificate is made by the engine with
# the token's key; every request gets nginx's answer with it, and a worker
# is an application of the daemon's.  Needs root (nginx's `user www-data`).
source "$(dirname "$0")/e2e-fixture.sh"
e2e_require nginx curl
if [ "$(id -u)" -ne 0 ]; then
    echo "$E2E_NAME: nginx's workers run as www-data: the test needs root" >&2
    exit 77
fi
id -u www-data >/dev/null 2>&1 || { echo "$E2E_NAME: there is no user www-data" >&2; exit 1; }

NGINX_PID_FILE=$E2E_TMP/client/nginx/nginx.pid
stop_nginx() {
    local pid i
    pid=$(cat "$NGINX_PID_FILE" 2>/dev/null) || return 0
    kill -QUIT "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    return 1
}
trap 'stop_nginx || true; e2e_cleanup' EXIT

if [ "$E2E_TRANSPORT" = unix ]; then
    # The socket's group is www-data's, and the way to it open to www-data.
    export PKCS11_DAEMON_SOCKET_GROUP=www-data PKCS11_DAEMON_SOCKET_MODE=0660
    chmod 711 "$E2E_TMP"
    chmod 755 "$E2E_TMP/socket"
fi
e2e_begin
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
KEY="pkcs11:token=$E2E_TOKEN_LABEL;object=fixed-rsa;type=private"

serve() {
    e2e_engine_config 1
    OPENSSL_CONF=$PWD/openssl.cnf e2e_bounded openssl req -new -x509 -days 2 -subj /CN=localhost \
        -addext subjectAltName=DNS:localhost -engine pkcs11 -keyform engine -key "$KEY" \
        -passin env:E2E_PIN -out token-key.crt
    (umask 077 && printf '%s' "$E2E_PIN" >nginx-pin.txt)
    mkdir -p nginx
    cat >nginx/nginx.conf <<EOF
user www-data;
worker_processes 2;
pid $PWD/nginx/nginx.pid;
error_log $PWD/nginx/error.log;
env PKCS11_DAEMON_SOCKET;

events {}

http {
    access_log $PWD/nginx/access.log;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $PWD/token-key.crt;
        ssl_certificate_key "engine:pkcs11:$KEY?pin-source=file:$PWD/nginx-pin.txt";
        location / {
            return 200 "hello from nginx\n";
        }
    }
}
EOF
    OPENSSL_CONF=$PWD/openssl.cnf e2e_bounded nginx -p "$PWD/nginx" -c "$PWD/nginx/nginx.conf" -e "$PWD/nginx/error.log"
    # More requests than workers, each a new connection: both workers sign.
    local i answer
    for ((i = 0; i < 6; i++)); do
        answer=$(e2e_bounded curl -sS --cacert token-key.crt --resolve "localhost:$port:127.0.0.1" \
            "https://localhost:$port/") || { cat nginx/error.log >&2; return 1; }
        [ "$answer" = "hello from nginx" ] || { echo "answer $i: $answer" >&2; return 1; }
    done
}
e2e_run "nginx answers over TLS with the token's key" serve
stop_nginx || e2e_fail "nginx did not stop on SIGQUIT"
if grep -E '\[(emerg|alert|crit|error)\]' "$E2E_TMP/client/nginx/error.log" >&2; then
    e2e_fail "nginx's error log has errors"
fi
# The master loads the key, each worker reaches the daemon as an
# application of its own; on the Unix socket as www-data.
applications=$(grep -c '^Application ' "$E2E_TMP/daemon.out" || true)
[ "$applications" -ge 2 ] || e2e_fail "the daemon saw $applications applications, not the master and its workers"
if [ "$E2E_TRANSPORT" = unix ]; then
    grep -q "^New connection from uid $(id -u www-data) " "$E2E_TMP/daemon.out" ||
        e2e_fail "no worker connected as www-data"
    [ "$(stat -c %G:%a "$E2E_TMP/socket/socket.pkcs11")" = www-data:660 ] ||
        e2e_fail "the socket file is $(stat -c %G:%a "$E2E_TMP/socket/socket.pkcs11")"
fi
e2e_end
