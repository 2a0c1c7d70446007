#!/usr/bin/env bash
# Builds the browser application (webapp/) into web/static/dist, which the service serves
# and packs into its embedded store. npm ci installs exactly what package-lock.json names,
# again only when the lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../webapp"
if [[ ! node_modules/.package-lock.json -nt package-lock.json ]]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
