#!/usr/bin/env bash
# Builds the browser application (webapp/) into web/static/dist, which the service serves
# and packs into its embedded store. npm ci installs exactly what package-lock.json names,
# again only when the lock file changed since the last install. The build itself runs only
# when the application's sources, its lock file or the output changed since the last
# build: a rebuild gives the output new times, which repacks the embedded store and
# relinks the service. --force builds anyway.
set -euo pipefail
cd "$(dirname "$0")/../webapp"
if [[ ! node_modules/.package-lock.json -nt package-lock.json ]]; then
    npm ci --no-audit --no-fund --loglevel=error
fi

# One digest over the named files' paths and contents (missing ones count as absent).
digest() {
    { find "$@" -type f -not -path '*/node_modules/*' -print0 2>/dev/null || true; } |
        LC_ALL=C sort -z |
        xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1
}
sources() {
    digest index.html package.json package-lock.json vite.config.js public src \
        ../web/package-lock.json
}
output() { digest ../web/static/dist; }

stamp=node_modules/.qvhub-dist-stamp
wanted="$(sources) $(output)"
if [[ "${1:-}" != "--force" && -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
    exit 0
fi
npm run --silent build
echo "$(sources) $(output)" >"$stamp"
