#!/usr/bin/env bash
# ./test.sh: installs what is missing, builds, and runs every test.  The exit
# status is the tests' verdict.  With CI set, warnings are errors.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=scripts/deps.sh
source scripts/deps.sh

trv_install_missing "${TRV_TEST_PACKAGES[@]}" --jdk

jobs=$(nproc)
common=()
if [ -n "${CI:-}" ]; then
    common+=(-DTRV_WERROR=ON)
fi

# Configures and builds one variant in its own build directory, then runs all
# of its tests.  A build directory that has no tests counts as a failure.
build_and_test() {
    local dir=$1
    shift
    echo "=== $dir ===" >&2
    cmake -S . -B "$dir" "${common[@]}" "$@" &&
        cmake --build "$dir" -j"$jobs" &&
        ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs"
}

# Marks the start of this run: a failed-test list older than this is from
# an earlier one.
started=$(mktemp)
trap 'rm -f "$started"' EXIT

failed=()
run_variant() {
    build_and_test "$@" || failed+=("$1")
}

run_variant build
# The daemon where systemd is absent: built without libsystemd, it still runs.
scripts/check-without-systemd.sh || failed+=("build-nosystemd")
# The sanitizer builds (build-asan, build-tsan) have a script of their own.
scripts/test-variants.sh || failed+=("build-asan/build-tsan")

# Nothing the tests started may outlive them: a process whose program lies
# in one of this checkout's build trees is listed, killed by its pid, and
# fails the run.
leftovers() {
    local root=$PWD entry exe
    for entry in /proc/[0-9]*; do
        exe=$(readlink "$entry/exe" 2>/dev/null) || continue
        case $exe in
        "$root"/build/* | "$root"/build-*/*) echo "${entry#/proc/}" ;;
        esac
    done
}
# A worker whose daemon has just ended may still be on its way out (a
# sanitizer's exit takes seconds): only what is still there after a grace
# period was left behind.
left=$(leftovers)
for _ in $(seq 20); do
    [ -n "$left" ] || break
    sleep 0.5
    left=$(leftovers)
done
if [ -n "$left" ]; then
    echo "processes left running by the tests (now killed):" >&2
    for pid in $left; do
        echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
        kill -KILL "$pid" 2>/dev/null || true
    done
    failed+=("processes left running")
fi

if [ ${#failed[@]} -ne 0 ]; then
    # The names of the failed tests again, last, where a reader of only
    # the end of a long log finds them.
    for log in build*/Testing/Temporary/LastTestsFailed.log; do
        [ "$log" -nt "$started" ] || continue
        echo "failed in ${log%%/*}:" >&2
        sed 's/^/  /' "$log" >&2
    done
    # And the end of each one's output, which says why it failed.
    for log in build*/Testing/Temporary/LastTest.log; do
        [ "$log" -nt "$started" ] || continue
        failed_log=${log%LastTest.log}LastTestsFailed.log
        [ -f "$failed_log" ] || continue
        while IFS=: read -r _ name; do
            echo "--- ${log%%/*} $name, the end of its output:" >&2
            awk -v name="$name" '
                $0 ~ /^[0-9]+\/[0-9]+ Testing: / { on = substr($0, index($0, ": ") + 2) == name; if (on) n = 0; next }
                on && /^<end of output>$/ { on = 0 }
                on { line[n++ % 30] = $0 }
                END { for (i = (n > 30 ? n - 30 : 0); i < n; i++) print "  " line[i % 30] }' "$log" >&2
        done <"$failed_log"
    done
    echo "tests failed in: ${failed[*]}" >&2
    exit 1
fi
