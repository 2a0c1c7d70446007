#!/usr/bin/env bash
# Builds the browser application (webapp/) into web/static/dist, which the service serves
# and packs into its embedded store. npm ci installs exactly what package-lock.json names.
set -euo pipefail
cd "$(dirname "$0")/../webapp"
npm ci --no-audit --no-fund --loglevel=error
npm run --silent build
