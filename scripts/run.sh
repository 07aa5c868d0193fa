#!/usr/bin/env bash
# Installs what is missing, builds and starts the app. Extra arguments go to the app.
# Without a configured web application (QUORVALE_APP_URL), the fixture web
# application of the tests is served on 127.0.0.1 and the app shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -n "${QUORVALE_APP_URL:-}" ]; then
  exec ./build/bin/new-veltrix "$@"
fi
fifo="$(mktemp -u)"
mkfifo "$fifo"
python3 tests/fixtures/webapp/serve.py --port 0 >"$fifo" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r _ port <"$fifo"
echo "Serving the fixture web application on http://127.0.0.1:$port/"
QUORVALE_APP_URL="http://127.0.0.1:$port/index.html" ./build/bin/new-veltrix "$@"
