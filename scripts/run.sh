#!/usr/bin/env bash
# Installs the dependencies, builds an optimised qvhub-service and the tray program qvhub,
# puts both (and the tray's icon) into the program directory (QVHUB_HOME, default ./run)
# and runs the service in the foreground; start "$QVHUB_HOME/qvhub" on a desktop instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/webapp.sh

build=build/release
# Configured once; the build itself runs CMake again when a CMakeLists.txt changed.
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target qvhub-service qvhub

home=${QVHUB_HOME:-run}
mkdir -p "$home"
install -m 0755 "$build/src/service/qvhub-service" "$home/qvhub-service"
install -m 0755 "$build/src/tray/qvhub" "$home/qvhub"
install -D -m 0644 "$build/src/tray/conf/icon/favicon.png" "$home/conf/icon/favicon.png"
exec "$home/qvhub-service" "$@"
