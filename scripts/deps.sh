#!/usr/bin/env bash
# Installs every build, test and run dependency from Debian's packages. Quick when all
# of them are present already.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config git
    libboost1.81-dev libboost-url1.81-dev
    libssl-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
    libzip-dev zlib1g-dev libpugixml-dev libcurl4-openssl-dev libkainjow-mustache-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 curl openssl
    libexpat1-dev
    libjpeg62-turbo-dev
    libpng-dev
    unzip
    libarchive-tools
    socat
    litmus
    rclone
    fuse3
    apache2
    cadaver
    davfs2
    iperf3
    qt6-base-dev xvfb trayer xdotool fonts-wqy-microhei
    nodejs
    chromium
    nftables
)
if [[ "${1:-}" == "--bench" ]]; then
    packages+=(wrk nginx-light)
    packages+=(libnginx-mod-stream)
    packages+=(haproxy)
    packages+=(zip)
    packages+=(apache2)
    packages+=(dante-server microsocks tinyproxy proxychains4 apache2-utils)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
    packages+=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, pinned by each folder's package-lock.json; node and npm come with the
# machine. A folder is installed again only when its lock file changed.
for dir in web tests/browser; do
    dir="$(dirname "$0")/../$dir"
    if [[ ! "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]]; then
        command -v npm >/dev/null || { echo "npm is missing (needed for $dir)" >&2; exit 1; }
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
done
