#!/usr/bin/env bash
# Installs the dependencies, builds an optimised qvhub-service and runs it in the
# foreground from its program directory (QVHUB_HOME, default ./run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target qvhub-service

home=${QVHUB_HOME:-run}
mkdir -p "$home"
install -m 0755 "$build/src/service/qvhub-service" "$home/qvhub-service"
exec "$home/qvhub-service" "$@"
