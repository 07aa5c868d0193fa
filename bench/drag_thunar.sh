#!/usr/bin/env bash
# A 200 MB file dragged out of the app into Thunar against curl downloading
# it from the same loopback server at the same rate, alternating, on a
# virtual display of its own. Needs FUSE (/dev/fuse and fusermount3).
#   bash bench/drag_thunar.sh [runs] [megabytes] [bytes per second, 6250000 = 50 Mbit/s]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/bench/veltrix_drag_thunar_bench
[[ -x "$tool" ]] || { echo "build $tool first (cmake --build build --target veltrix_drag_thunar_bench)" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" dbus-run-session -- \
  bash -c 'openbox >/dev/null 2>&1 & sleep 1; "$0" "$@"' "$tool" "${1:-3}" "${2:-200}" "${3:-6250000}"
