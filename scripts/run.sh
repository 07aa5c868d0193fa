#!/usr/bin/env bash
# Installs what is missing, builds and starts the app. Extra arguments go to the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/new-veltrix "$@"
