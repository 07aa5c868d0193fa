#!/usr/bin/env bash
# Runs inside the test D-Bus session and X display that scripts/test.sh sets up.
set -euo pipefail
cd "$(dirname "$0")/.."
# A test-only home, so that tests never touch the user's data, keyring or NSS database.
export HOME="$(mktemp -d /tmp/veltrix-test-home.XXXXXX)"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$HOME"' EXIT
# A Secret Service on the session bus with an unlocked login keyring as the
# default collection (an empty password creates none, and storing a secret
# would then wait for a prompt). The password is random and never needed again.
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(head -c 18 /dev/urandom | base64 | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL || true
fi
cd build
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
