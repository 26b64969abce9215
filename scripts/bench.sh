#!/usr/bin/env bash
# bench.sh [trv-bench options]
#
# Builds the daemon, the client module and the benchmark in Release (in
# build/release, so the everyday build tree keeps its own type), creates a
# SoftHSM2 token in a temporary directory, and runs trv-bench once: it sets
# up the token's keys and 1,000 data objects, starts daemons on TCP
# loopback, on tls:// (certificates made by scripts/tls-certs.sh) and on a
# Unix-domain socket (their output goes to build/bench/daemon-*.log),
# times TLS connection set-ups with a full and a resumed handshake,
# measures every operation and thread count in
# every mode, holds 1,000 idle connections, counts the daemon's heap calls
# (with build/release/bench/libtrv-bench-alloc-count.so preloaded into a
# third daemon) and its system calls (strace), and writes everything it
# measured to
#   build/bench/bench-results.json  every cell and probe, as measured
# from which scripts/bench-report.py then checks the targets and writes
#   build/bench/bench-results.txt   the table, the daemons' figures, the targets
#   build/bench/bench-report.md     the Markdown tables for docs/performance.md
#   build/bench/bench-throughput.svg
# (scripts/bench-report.py build/bench/bench-results.json remakes them).
#
# Options after the script's name go to trv-bench unchanged, for example
#   scripts/bench.sh --threads 1,8 --ops sign-ecdsa,sign-rsa --duration 2
# (trv-bench --help lists them).  TRV_BENCH_OUT changes the results
# directory; TRV_BENCH_USER_PIN the token's user PIN (default 1234), which
# stays in the environment and off every command line.
#
# TRV_BENCH_CPUS (a taskset CPU list, e.g. 0,1 or 0) runs the benchmark,
# and so the daemons and the floor it starts, on those CPUs only: the runs
# that show spinning never takes the CPU from the thread that would answer.
#
# The machine should be quiet: every mode shares it with whatever else runs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/deps.sh
source "$here/deps.sh"

# strace counts the daemon's system calls per request; openssl makes the
# tls mode's certificates; python3 runs the report.
trv_install_missing "${TRV_RUN_PACKAGES[@]}" strace openssl python3

build=$root/build/release
out=${TRV_BENCH_OUT:-$root/build/bench}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRV_BUILD_TESTS=OFF -DTRV_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target trv-rpc-daemon-standalone trv-rpc-client trv-bench \
    trv-bench-alloc-count trv-bench-wake-cost trv-bench-module-footprint trv-bench-module-start

store=$(mktemp -d "${TMPDIR:-/tmp}/trv-bench-token.XXXXXX")
remove_store() {
    rm -rf -- "$store"
}
trap remove_store EXIT

export TRV_BENCH_USER_PIN=${TRV_BENCH_USER_PIN:-1234}
# The token script takes its PINs from the environment as well.
conf_line=$(TRV_DEMO_USER_PIN=$TRV_BENCH_USER_PIN "$here/softhsm-token.sh" "$store/softhsm" bench)
export "${conf_line?}"

"$here/tls-certs.sh" "$store/pki" localhost 127.0.0.1

mkdir -p -- "$out"
echo "bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
if awk -v cores="$(nproc)" '{ exit !($1 > cores / 4) }' /proc/loadavg; then
    echo "bench: the machine is busy; the numbers will be noisy" >&2
fi

pin=()
if [ -n "${TRV_BENCH_CPUS:-}" ]; then
    pin=(taskset -c "$TRV_BENCH_CPUS")
    echo "bench: on CPUs $TRV_BENCH_CPUS only" >&2
fi

"${pin[@]}" "$build/bench/trv-bench" \
    --daemon "$build/trv-rpc-daemon-standalone" \
    --client "$build/libtrv-rpc-client.so" \
    --module "$TRV_SOFTHSM_MODULE" \
    --token bench \
    --out "$out" \
    --alloc-lib "$build/bench/libtrv-bench-alloc-count.so" \
    --strace "$(command -v strace)" \
    --footprint "$build/bench/trv-bench-module-footprint" \
    --starter "$build/bench/trv-bench-module-start" \
    --tls-dir "$store/pki" \
    "$@"

python3 "$here/bench-report.py" "$out/bench-results.json"
echo "bench: results in $out" >&2
