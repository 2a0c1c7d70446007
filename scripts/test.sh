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
ctest --output-on-failure -j "$(nproc)" "$@"
