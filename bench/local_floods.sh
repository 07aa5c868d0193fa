#!/usr/bin/env bash
# The local server under one hostile local process, at full size (a
# benchmark, not a test): 520 loops of a connection and 11 bytes of a TLS
# hello; 1,024 idle TLS connections; 2,000 half-open handshakes with 600 slow
# heads. Each flood runs SECONDS (default 40) while a genuine client signs in
# (health, challenge, register) every half second; prints how many sign-ins
# failed and their median and slowest times (the aim: every one within 1 s).
#
#   bash bench/local_floods.sh [build folder] [seconds]
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target integration_server_auth >/dev/null
VELTRIX_FULL_FLOODS=1 VELTRIX_FLOOD_SECONDS=${2:-40} \
  "$build/tests/integration/server_auth/integration_server_auth" --gtest_filter='LocalFloodTest.*DoNotLock*' |
  grep -E "^(520|1,024|half-open)|Failure|Expected|Which is|FAILED|PASSED|OK \]"
