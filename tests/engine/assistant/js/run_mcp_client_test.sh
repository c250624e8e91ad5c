#!/usr/bin/env bash
# Installs the pinned Model Context Protocol TypeScript SDK into <folder>
# when missing or when the lock file changed (npm ci checks every package
# against the lock file's integrity hashes and runs no install scripts
# here), then runs the harness, which starts the assistant server and runs
# mcp_client_test.mjs, or the script named (with its brain seed, when one
# is named; both beside this file).
#
#   run_mcp_client_test.sh <mcp_client_harness> <folder> [<script> [<brain seed>]]
set -euo pipefail
harness=$1
folder=$2
script=${3:-mcp_client_test.mjs}
seed=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: Node.js is not installed"
  exit 77
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "skipped: the MCP SDK client test needs Node.js 20 or newer (found $(node --version))"
  exit 77
fi
mkdir -p "$folder"
if [ ! -d "$folder/node_modules/@modelcontextprotocol/sdk" ] || ! cmp -s "$here/package-lock.json" "$folder/package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$folder/"
  (cd "$folder" && npm ci --no-audit --no-fund --ignore-scripts)
fi
if [ -n "$seed" ]; then
  exec "$harness" "$here/$script" "$folder" "$here/$seed"
fi
exec "$harness" "$here/$script" "$folder"
