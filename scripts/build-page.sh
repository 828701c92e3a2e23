#!/usr/bin/env bash
# Builds the page into ui/dist (the app embeds it). Installs the page's npm
# packages from the lock file first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
