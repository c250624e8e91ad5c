#!/usr/bin/env bash
# Installs the pinned Gremlin JavaScript driver into <folder> when missing
# or when the lock file changed (npm ci checks every package against the
# lock file's integrity hashes and runs no install scripts here), then
# runs the harness, which serves a database and runs driver_test.mjs.
#
#   run_driver_test.sh <gremlin_driver_harness> <folder>
set -euo pipefail
harness=$1
folder=$2
here=$(cd "$(dirname "$0")" && pwd)
# The pinned driver needs Node.js 20 or newer; Debian 12's own nodejs is 18.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "skipped: the Gremlin JavaScript driver needs Node.js 20 or newer (found $(node --version))"
  exit 77
fi
mkdir -p "$folder"
if [ ! -d "$folder/node_modules/gremlin" ] || ! cmp -s "$here/package-lock.json" "$folder/package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$folder/"
  (cd "$folder" && npm ci --no-audit --no-fund --ignore-scripts)
fi
exec "$harness" "$here/driver_test.mjs" "$folder"
