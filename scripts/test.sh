#!/usr/bin/env bash
# Installs the dependencies, builds with tests and sanitizers, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/webapp.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQVHUB_TESTS=ON -DQVHUB_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# The optimised build that scripts/run.sh makes must compile too (it warns differently).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target qvhub-service qvhub

cd "$build"
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
if [ "$status" -ne 0 ]; then
    # The log's end is what is read first: what failed, once more, in a few lines.
    python3 ../../scripts/failure_digest.py Testing/Temporary/LastTest.log || true
fi
exit "$status"
