#!/usr/bin/env bash
# The page's frames while the application's big jobs run, with their files on
# a slowed file system: a FUSE pass-through (build/bench/veltrix_slow_fs)
# that answers every request after DELAY_MS (default 2), as a network home
# folder does. Prints each job's p50, p99 and longest frame interval against
# the idle page's. Needs /dev/fuse and fusermount3.
#   bash bench/frame_probe.sh            (under a display, or it starts Xvfb)
#   DELAY_MS=5 bash bench/frame_probe.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
DELAY_MS="${DELAY_MS:-2}"
[ -e /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "needs /dev/fuse and fusermount3" >&2; exit 1; }

WORK="$(mktemp -d)"
BACKING="$WORK/backing"
MOUNT="$WORK/slow"
mkdir -p "$BACKING" "$MOUNT"
"$BUILD/bench/veltrix_slow_fs" "$BACKING" "$MOUNT" "$DELAY_MS" &
FS_PID=$!
cleanup() {
  fusermount3 -u "$MOUNT" 2>/dev/null || true
  wait "$FS_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q " $MOUNT fuse" /proc/mounts && break
  sleep 0.1
done
grep -q " $MOUNT fuse" /proc/mounts || { echo "the slowed file system did not mount" >&2; exit 1; }
echo "data folder on a FUSE pass-through, ${DELAY_MS} ms per request"

run() { "$BUILD/bench/veltrix_frame_probe" "$MOUNT"; }
if [ -n "${DISPLAY:-}" ]; then
  run
else
  xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" dbus-run-session -- "$BUILD/bench/veltrix_frame_probe" "$MOUNT"
fi
