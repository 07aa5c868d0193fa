#!/usr/bin/env bash
# The local server under one hostile local process, at full size (a
# benchmark, not a test): 520 loops of a connection and 11 bytes of a TLS
# hello; 1,024 idle TLS connections; 2,000 half-open handshakes with 600 slow
# heads; 1,100 whole heads whose bodies never come; a challenge flood from one
# web page's origin. Each flood runs SECONDS (default 40) while a genuine client signs in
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

# --- Challenge flood from one origin ------------------------------------------
# 16 loops of POST /api/auth/challenge with one web page's Origin (a page needs
# no pre-flight for it) for SECONDS, with the application's key stock sizes and
# real key generation, while a genuine client asks for a challenge every half
# second, from another origin and from none in turn. Prints the flood's split
# of 200 and 503 answers and the genuine challenges' median and slowest times
# (the aim: every genuine one answered 200 within 1 s). Then 40 callers at a
# time that ask from origins never used before and leave after 50 ms, for
# SECONDS: the genuine challenges' times during and after it, and the
# process's CPU time and resident memory in the 5 s after it (the aim: back
# to idle, no CPU spent).
challenge_flood() {
  VELTRIX_FULL_FLOODS=1 VELTRIX_FLOOD_SECONDS=${2:-40} \
    "$build/tests/integration/server_auth/integration_server_auth" \
    --gtest_filter='ChallengeFloodTest.*:LeavingFloodTest.*' |
    grep -E "^(challenge|leaving) flood|Failure|Expected|Which is|FAILED|PASSED|OK \]"
}
challenge_flood "$@"
# --- end of the challenge flood -------------------------------------------------

# ---- Busy hogs --------------------------------------------------------------
# 1,100 loops of a TLS connection and a whole head declaring 1,000 bytes of
# body that never come (half to POST /api/auth/register, half to a path no
# route serves), reconnecting as soon as the server closes them, while a
# genuine client signs in and calls with a registered session.
busy_hogs() {
  VELTRIX_FULL_FLOODS=1 VELTRIX_FLOOD_SECONDS=${1:-40} \
    "$build/tests/integration/server_auth/integration_server_auth" \
    --gtest_filter='LocalFloodTest.WholeHeadsWithoutTheirBodies*' |
    grep -E "^1,100 whole heads|Failure|Expected|Which is|FAILED|PASSED|OK \]"
}
busy_hogs "${2:-40}"
# ---- end of busy hogs ---------------------------------------------------------
