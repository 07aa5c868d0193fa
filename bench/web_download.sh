#!/usr/bin/env bash
# Throughput of a 1 GiB download from a loopback HTTP server through the
# windows' download path (build/bench/veltrix_web_download: WebKit's download,
# the partial file and its rename) against `curl -o` into the same folder,
# alternating, in the same run. Prints each run and the ratio of the best
# times (ours over curl's throughput; above 1 means faster than curl).
#   xvfb-run -a bash bench/web_download.sh [runs] [folder for the downloads]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
work="$(mktemp -d "${2:-${TMPDIR:-/tmp}}/veltrix-bench.XXXXXX")"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tool=build/bench/veltrix_web_download
[[ -x "$tool" ]] || { echo "build $tool first (cmake --build build --target veltrix_web_download)" >&2; exit 1; }

head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/source.bin"
mkdir "$work/ours"
coproc SERVER { exec python3 bench/sendfile_server.py "$work/source.bin"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
url="http://127.0.0.1:$port/file.bin"

best_ours=""
best_curl=""
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
for ((i = 1; i <= runs; i++)); do
  rm -f "$work/ours/"* "$work/curl.bin"
  ours=$("$tool" "$url" "$work/ours")
  theirs=$(curl -s -o "$work/curl.bin" -w '%{time_total}' "$url")
  cmp -s "$work/ours/file.bin" "$work/source.bin" || { echo "the saved download differs" >&2; exit 1; }
  echo "run $i: WebDownloads ${ours}s, curl ${theirs}s"
  best_ours=$(min "$best_ours" "$ours")
  best_curl=$(min "$best_curl" "$theirs")
done
awk -v o="$best_ours" -v c="$best_curl" 'BEGIN {
  printf "best: WebDownloads %.0f MiB/s, curl %.0f MiB/s, ratio %.3f\n", 1024 / o, 1024 / c, c / o }'
