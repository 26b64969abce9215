#!/usr/bin/env bash
# scripts/fuzz.sh TARGET SECONDS: builds the libFuzzer targets with clang
# (address and undefined-behaviour sanitizers) into build-fuzz/ and fuzzes
# TARGET ("frame" or "connection") for SECONDS seconds, starting from the
# corpus in tests/fuzz/corpus/TARGET.
#
# New inputs go to build-fuzz/corpus-TARGET/, never into the repository;
# crashes, leaks, time-outs and out-of-memory inputs go to
# build-fuzz/findings-TARGET/.  A finding that is fixed gets its input copied
# to tests/fuzz/corpus/TARGET/crash-<what>, so the replay test keeps it.
#
# TRV_FUZZ_JOBS=N (default 1, at most 4 on a shared machine) runs N fuzzer
# processes at once (libFuzzer's fork mode).  Prints the executions reached at the end.
set -euo pipefail

usage() {
    echo "usage: $0 frame|connection SECONDS" >&2
    exit 2
}
[ $# -eq 2 ] || usage
target=$1
seconds=$2
case $target in frame | connection) ;; *) usage ;; esac
case $seconds in '' | *[!0-9]*) usage ;; esac
jobs=${TRV_FUZZ_JOBS:-1}
case $jobs in '' | *[!0-9]* | 0) usage ;; esac

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/deps.sh
source scripts/deps.sh
trv_install_missing cmake pkg-config libp11-kit-dev libgtest-dev clang libclang-rt-14-dev

# Everything is instrumented for coverage (fuzzer-no-link); only the fuzz
# binaries link libFuzzer's main.
cmake -S . -B build-fuzz \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DTRV_SANITIZE=address,undefined -DTRV_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "trv-fuzz-$target"

binary=build-fuzz/tests/fuzz/trv-fuzz-$target
scratch=build-fuzz/corpus-$target
findings=build-fuzz/findings-$target
logs=build-fuzz/logs-$target
mkdir -p "$scratch" "$findings" "$logs"

# The targets skip requests that ask for more than 1 MiB of buffers
# (tests/fuzz/fuzz-budget.h), so the RSS limit below only trips on memory
# that the daemon should not be holding.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

options=(
    -max_total_time="$seconds"
    -max_len=8192
    -timeout=10
    -rss_limit_mb=3072
    -print_final_stats=1
    -artifact_prefix="$findings/"
)
status=0
if [ "$jobs" -gt 1 ]; then
    # Fork mode: the processes share the corpus and go on after a finding
    # until the time is up; the last progress line holds the total count.
    "$binary" "${options[@]}" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        "$scratch" "tests/fuzz/corpus/$target" 2>&1 | tee "$logs/all.log" || status=$?
    executed=$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$logs/all.log" | tail -n 1)
else
    "$binary" "${options[@]}" "$scratch" "tests/fuzz/corpus/$target" 2>&1 | tee "$logs/all.log" || status=$?
    executed=$(awk '/stat::number_of_executed_units/ { n = $2 } END { print n + 0 }' "$logs/all.log")
fi

echo "fuzz $target: stat::number_of_executed_units: ${executed:-0} in ${seconds}s (${jobs} job(s))"
if ls "$findings"/* >/dev/null 2>&1; then
    echo "fuzz $target: findings in $findings:"
    ls -l "$findings"
fi
exit "$status"
