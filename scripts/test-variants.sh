#!/usr/bin/env bash
# scripts/test-variants.sh: the whole test suite again in two sanitizer
# builds of the daemon, the client module and every test program:
#
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer (leaks included)
#   build-tsan  ThreadSanitizer
#
# Each variant is configured, built and tested with ctest in parallel.  Any
# sanitizer report fails the run: the first one ends the process that made
# it (halt_on_error), and every report also goes to a file under
# <build>/sanitizer-reports, which is printed and counted at the end, so a
# report from a process whose exit status no test looks at still counts.
# Suppressions (tests/reliability/sanitizer/) cover only code that is not
# the project's, each with its reason.
#
#   scripts/test-variants.sh [asan|tsan]...   (default: both)
#
# The exit status is 0 only when every variant built and passed.  With CI
# set, compiler warnings are errors.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
suppressions=$root/tests/reliability/sanitizer
jobs=$(nproc)

common=()
if [ -n "${CI:-}" ]; then
    common+=(-DTRV_WERROR=ON)
fi

# The end-to-end tests run programs built without sanitizers (pkcs11-tool,
# p11tool, openssl, python3, java) that load the client module.  A
# sanitizer's runtime must be the first library of such a process, which
# only LD_PRELOAD into every program of those scripts would give, and the
# JVM does not run under a preloaded ASan or TSan runtime.  The code they
# drive, the daemon and the client module, runs under the sanitizers in the
# client, process, SoftHSM2 and reliability tests; the end-to-end tests run
# in the plain build.
e2e_reason="end-to-end and operating tests (labels e2e, operating) left out: they load the sanitized client module into programs built without a sanitizer"

# Prints every report file under $1 and fails when there is one.
check_reports() {
    local dir=$1 found=0 f
    for f in "$dir"/*; do
        [ -e "$f" ] || continue
        found=1
        echo "--- sanitizer report: $f" >&2
        cat "$f" >&2
    done
    return $found
}

# run_variant NAME SANITIZERS: configure, build and test build-NAME.
run_variant() {
    local name=$1 sanitize=$2
    local dir=build-$name
    local reports=$root/$dir/sanitizer-reports
    echo "=== $dir (-DTRV_SANITIZE=$sanitize) ===" >&2
    cmake -S . -B "$dir" "${common[@]}" -DTRV_SANITIZE="$sanitize" || return 1
    cmake --build "$dir" -j"$jobs" || return 1
    rm -rf "$reports"
    mkdir -p "$reports"
    echo "$dir: $e2e_reason" >&2

    local status=0
    case $name in
    asan)
        ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
            LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0" \
            UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp:log_path=$reports/ubsan" \
            ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" -LE 'e2e|operating' || status=1
        ;;
    tsan)
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp:log_path=$reports/tsan" \
            ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" -LE 'e2e|operating' || status=1
        ;;
    esac
    check_reports "$reports" || status=1
    return $status
}

variants=("$@")
if [ ${#variants[@]} -eq 0 ]; then
    variants=(asan tsan)
fi

failed=()
for v in "${variants[@]}"; do
    case $v in
    asan) run_variant asan address,undefined || failed+=(build-asan) ;;
    tsan) run_variant tsan thread || failed+=(build-tsan) ;;
    *)
        echo "usage: scripts/test-variants.sh [asan|tsan]..." >&2
        exit 2
        ;;
    esac
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "sanitizer variants failed: ${failed[*]}" >&2
    exit 1
fi
