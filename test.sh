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

failed=()
run_variant() {
    build_and_test "$@" || failed+=("$1")
}

run_variant build
# The daemon where systemd is absent: built without libsystemd, it still runs.
scripts/check-without-systemd.sh || failed+=("build-nosystemd")
# The sanitizer builds (build-asan, build-tsan) have a script of their own.
scripts/test-variants.sh || failed+=("build-asan/build-tsan")

if [ ${#failed[@]} -ne 0 ]; then
    echo "tests failed in: ${failed[*]}" >&2
    exit 1
fi
