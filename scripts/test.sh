#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (unit, integration, gui).
# The tests run inside a private D-Bus session with a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
# -noreset: a server that resets when its last client leaves drops any client
# still connecting at that moment.
exec xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" dbus-run-session -- bash scripts/test-session.sh "$@"
