# shellcheck shell=bash disable=SC2034
# Sourced by run.sh, test.sh and the helpers in scripts/: the one list of the
# Debian packages this project needs, and the installer of the missing ones.

# To build the daemon, the client module and the tests, and to serve the demo
# token: SoftHSM2 is the module, OpenSC's pkcs11-tool sets up its token;
# OpenSSL 3 gives tls://; libmicrohttpd the health and metrics endpoint;
# nlohmann's JSON library writes the benchmark's results.
TRV_RUN_PACKAGES=(
    build-essential
    cmake
    pkg-config
    libp11-kit-dev
    libssl-dev
    libgtest-dev
    libsystemd-dev
    libmicrohttpd-dev
    nlohmann-json3-dev
    softhsm2
    opensc
)

# Everything the tests use on top: PKCS #11 applications that talk to the
# client module (p11tool, OpenSSL's pkcs11 engine, PyKCS11, Java's
# SunPKCS11, pkcs11-dump, OpenSSH's ssh-keygen, ssh-agent and ssh-add, NSS's
# certutil and modutil, nginx), NSS's softoken as a second served module,
# clang with its sanitizer and fuzzer runtimes, and valgrind.
TRV_TEST_PACKAGES=(
    "${TRV_RUN_PACKAGES[@]}"
    gnutls-bin
    pkcs11-dump
    libengine-pkcs11-openssl
    openssl
    python3
    python3-pykcs11
    openssh-client
    libnss3-tools
    libnss3
    clang
    libclang-rt-14-dev
    valgrind
    # socket activation and unit checks, the Debian packages, their manual
    # pages and lintian's verdict on them, p11-kit's module registry
    systemd
    dpkg-dev
    man-db
    lintian
    p11-kit
    # p11-kit-proxy.so, through which NSS and OpenSSH reach the registered
    # modules
    p11-kit-modules
    # nginx with its key on the token, and the client that asks it
    nginx-light
    curl
    # several daemons behind a proxy, and the metrics' format checked
    haproxy
    prometheus
)

# The module the demo and the SoftHSM2 tests serve.
TRV_SOFTHSM_MODULE=${TRV_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}

trv_package_installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# Any JDK will do for the Java tests; Debian's default one only when the
# machine has none.
trv_jdk_missing() {
    ! command -v javac >/dev/null 2>&1
}

# Installs those of the given packages that are missing (and a JDK when
# `--jdk` is among the arguments and the machine has none).  The package
# lists are only read when something is missing, so a ready machine needs no
# network.  Uses sudo when not root.
trv_install_missing() {
    local missing=() pkg
    for pkg in "$@"; do
        if [ "$pkg" = --jdk ]; then
            trv_jdk_missing && missing+=(default-jdk-headless)
        elif ! trv_package_installed "$pkg"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "missing packages: ${missing[*]}; install them as root (sudo is not available)" >&2
            return 1
        fi
        as_root=(sudo)
    fi
    echo "installing: ${missing[*]}" >&2
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}
