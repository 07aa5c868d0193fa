#!/bin/sh
# Installs a verified release archive in place of the installation that
# started it, once that application has ended, and starts the program again.
#
#   install-update.sh PID START ARCHIVE TREE SHA256 VERSION ARCH LOCK [ARG...]
#     PID, START  the application to wait for and its start time (field 22 of
#                 /proc/PID/stat; 0 when unknown), so that a reused PID does
#                 not hold the wait
#     ARCHIVE     the release archive; ARCHIVE.sig its Ed25519 signature
#     TREE        the installation to replace
#     SHA256      the archive's expected SHA-256, lower case
#     VERSION     the version the archive must carry; ARCH its architecture
#     LOCK        the single-instance lock file the restarted program takes
#     ARG...      the restarted program's arguments
#
#   install-update.sh --admin-swap ARCHIVE SHA256 VERSION ARCH
#   install-update.sh --admin-restore
#     Run as root through pkexec, always from the installed tree itself (which
#     is then root-owned), never from the user's download folder. The tree and
#     the release key are this script's own; the archive is copied into a
#     folder only root can write, and that copy is what is checked and
#     unpacked.
#
# Every failure leaves the installed tree in place (or puts it back), starts
# it again and tells the user.

PATH=/usr/bin:/bin
export PATH
umask 022
set -f

PRODUCT="New Veltrix"
EXE=new-veltrix
MARKER=.new-veltrix-installation
# The tests put a stub in place of pkexec (and, for it, a folder in place of
# /run); the application never passes these on, and pkexec clears them.
PKEXEC="${VELTRIX_UPDATE_TEST_PKEXEC:-/usr/bin/pkexec}"

# Field 22 of /proc/<pid>/stat, or nothing. The command name may hold blanks
# and parentheses, so the fields are counted from its last ")".
start_time() {
  _stat="$(/bin/cat "/proc/$1/stat" 2>/dev/null)" || return 1
  _rest="${_stat##*) }"
  # shellcheck disable=SC2086
  set -- $_rest
  eval "printf '%s' \"\${20}\""
}

# Exit 0 when the version $1 is later than $2 (numbers separated by ".").
newer() {
  /usr/bin/awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, "."); m = split(b, y, "."); k = n > m ? n : m
    for (i = 1; i <= k; i++) {
      p = (i <= n) ? x[i] + 0 : 0; q = (i <= m) ? y[i] + 0 : 0
      if (p > q) exit 0
      if (p < q) exit 1
    }
    exit 1 }'
}

# verify ARCHIVE SHA256 KEY: the hash and the detached signature.
verify() {
  _hash="$(/usr/bin/sha256sum <"$1" 2>/dev/null | /usr/bin/awk '{ print $1 }')"
  [ -n "$_hash" ] && [ "$_hash" = "$2" ] || return 1
  [ -f "$3" ] && [ -f "$1.sig" ] || return 1
  /usr/bin/openssl pkeyutl -verify -pubin -inkey "$3" -rawin -in "$1" -sigfile "$1.sig" >/dev/null 2>&1
}

# check_entries ARCHIVE: prints the one top folder. Every entry lies under
# it; no absolute or ".." name, no hard link, device, fifo or socket, and no
# symbolic link that is absolute or climbs with "..".
check_entries() {
  _names="$(/bin/tar --list --gzip --file "$1" 2>/dev/null)" || return 1
  _top="$(printf '%s\n' "$_names" | /usr/bin/head -n 1)"
  _top="${_top%%/*}"
  case "$_top" in "" | . | ..) return 1 ;; esac
  printf '%s\n' "$_names" | /usr/bin/awk -v top="$_top" '
    { if ($0 != top && $0 != top "/" && index($0, top "/") != 1) bad = 1
      if ($0 ~ /(^|\/)\.\.(\/|$)/) bad = 1 }
    END { exit bad }' || return 1
  /bin/tar --list --verbose --gzip --file "$1" 2>/dev/null | /usr/bin/awk '
    { t = substr($0, 1, 1)
      if (t != "-" && t != "d" && t != "l") bad = 1
      if (t == "l") { i = index($0, " -> "); target = substr($0, i + 4)
        if (i == 0 || target ~ /^\// || target ~ /(^|\/)\.\.(\/|$)/) bad = 1 } }
    END { exit bad }' || return 1
  printf '%s' "$_top"
}

# plain_tree DIR: what tar made, seen on disk, holds only files, folders and
# symbolic links whose target is relative and does not climb with "..", and
# no file with a second name. The listing above cannot tell a link named
# "a -> b" that points to "/etc" from one named "a" that points to "b -> /etc".
plain_tree() {
  [ -z "$(/usr/bin/find "$1" ! -type f ! -type d ! -type l -print -quit 2>/dev/null)" ] || return 1
  [ -z "$(/usr/bin/find "$1" -type f -links +1 -print -quit 2>/dev/null)" ] || return 1
  # shellcheck disable=SC2016
  /usr/bin/find "$1" -type l -exec /bin/sh -c '
    for link; do
      target="$(/usr/bin/readlink -- "$link")" || exit 1
      case "$target" in "" | /* | .. | ../* | */.. | */../*) exit 1 ;; esac
    done' sh {} + 2>/dev/null
}

# install_from ARCHIVE SHA256 VERSION ARCH TREE KEY: unpacks beside TREE and
# swaps by two renames (the old tree aside as TREE.old). Exit 2: the archive
# was refused (nothing changed); 1: TREE's folder could not be written
# (nothing changed); 0: swapped.
install_from() {
  _archive="$1" _sha="$2" _version="$3" _arch="$4" _tree="$5" _key="$6"
  verify "$_archive" "$_sha" "$_key" || return 2
  _top="$(check_entries "$_archive")" || return 2
  _work="$(/usr/bin/mktemp -d "$(/usr/bin/dirname "$_tree")/.quorvale-update.XXXXXX" 2>/dev/null)" || return 1
  if ! /bin/tar --extract --gzip --no-same-owner --no-same-permissions --file "$_archive" \
    --directory "$_work" 2>/dev/null; then
    /bin/rm -rf "$_work"
    return 2
  fi
  _new="$_work/$_top"
  if ! plain_tree "$_work"; then
    /bin/rm -rf "$_work"
    return 2
  fi
  _got_version="$(/usr/bin/sed -n 1p "$_new/$MARKER" 2>/dev/null)"
  _got_arch="$(/usr/bin/sed -n 2p "$_new/$MARKER" 2>/dev/null)"
  _installed="$(/usr/bin/sed -n 1p "$_tree/$MARKER" 2>/dev/null)"
  if [ ! -d "$_new" ] || [ -L "$_new" ] || [ ! -f "$_new/bin/$EXE" ] || [ "$_got_version" != "$_version" ] ||
    [ "$_got_arch" != "$_arch" ] || ! newer "$_got_version" "$_installed"; then
    /bin/rm -rf "$_work"
    return 2
  fi
  /bin/rm -rf "$_tree.old" 2>/dev/null
  if ! /bin/mv "$_tree" "$_tree.old" 2>/dev/null; then
    /bin/rm -rf "$_work"
    return 1
  fi
  if ! /bin/mv "$_new" "$_tree" 2>/dev/null; then
    /bin/mv "$_tree.old" "$_tree" 2>/dev/null
    /bin/rm -rf "$_work"
    return 1
  fi
  /bin/rm -rf "$_work"
  return 0
}

# Puts TREE.old back in place of a new tree that did not start.
restore() {
  [ -d "$1.old" ] || return 1
  _failed="$(/usr/bin/mktemp -d "$(/usr/bin/dirname "$1")/.quorvale-update.XXXXXX" 2>/dev/null)" || return 1
  /bin/mv "$1" "$_failed/failed" 2>/dev/null || { /bin/rm -rf "$_failed"; return 1; }
  if ! /bin/mv "$1.old" "$1" 2>/dev/null; then
    /bin/mv "$_failed/failed" "$1" 2>/dev/null
    return 1
  fi
  /bin/rm -rf "$_failed"
}

if [ "$1" = "--admin-swap" ] || [ "$1" = "--admin-restore" ]; then
  _self="$(/usr/bin/dirname "$0")"
  TREE="$(cd "$_self/../.." && pwd -P)" || exit 1
  # The restore runs from the tree that was put aside.
  [ "$1" = "--admin-restore" ] && TREE="${TREE%.old}"
  KEY="$TREE/share/$PRODUCT/update-key.pem"
  if [ "$1" = "--admin-restore" ]; then
    restore "$TREE"
    exit $?
  fi
  [ $# -eq 5 ] || exit 2
  SAFE="$(/usr/bin/mktemp -d "${VELTRIX_UPDATE_TEST_RUN_DIR:-/run}/quorvale-update.XXXXXX" 2>/dev/null)" || exit 1
  /bin/cp -- "$2" "$SAFE/update.tar.gz" 2>/dev/null && /bin/cp -- "$2.sig" "$SAFE/update.tar.gz.sig" 2>/dev/null
  if [ $? -ne 0 ]; then
    /bin/rm -rf "$SAFE"
    exit 2
  fi
  install_from "$SAFE/update.tar.gz" "$3" "$4" "$5" "$TREE" "$KEY"
  _status=$?
  /bin/rm -rf "$SAFE"
  exit $_status
fi

[ $# -ge 8 ] || exit 2
PID="$1" START="$2" ARCHIVE="$3" TREE="$4" SHA256="$5" VERSION="$6" ARCH="$7" LOCK="$8"
shift 8
KEY="$TREE/share/$PRODUCT/update-key.pem"
HELPER="$TREE/share/$PRODUCT/install-update.sh"

start_app() {
  /usr/bin/setsid -f "$TREE/bin/$EXE" "$@" </dev/null >/dev/null 2>&1
}

relaunch_and_warn() {
  start_app "$@"
  _text="Veltrix could not install the update, so it kept the current version. Please try updating again later."
  if [ -x /usr/bin/zenity ]; then
    /usr/bin/zenity --warning --title=Veltrix --text="$_text" --ok-label=OK >/dev/null 2>&1
  elif [ -x /usr/bin/notify-send ]; then
    /usr/bin/notify-send --urgency=critical Veltrix "$_text" >/dev/null 2>&1
  fi
  exit 1
}

# Wait for the application to end before its tree is touched.
while :; do
  if [ "$START" != 0 ]; then
    [ "$(start_time "$PID")" = "$START" ] || break
  else
    /bin/kill -0 "$PID" 2>/dev/null || break
  fi
  /bin/sleep 0.2
done

ADMIN=0
install_from "$ARCHIVE" "$SHA256" "$VERSION" "$ARCH" "$TREE" "$KEY"
status=$?
if [ $status -eq 1 ]; then
  # The user cannot replace the tree: the administrator's swap, run from the
  # installed tree itself.
  ADMIN=1
  "$PKEXEC" /bin/sh "$HELPER" --admin-swap "$ARCHIVE" "$SHA256" "$VERSION" "$ARCH" >/dev/null 2>&1
  status=$?
fi
[ $status -eq 0 ] || relaunch_and_warn "$@"

# The new program holds its single-instance lock once it runs: the lock file
# then names a live process other than the one that ended.
start_app "$@"
deadline=$(($(/bin/date +%s) + 30))
while [ "$(/bin/date +%s)" -lt $deadline ]; do
  holder="$(/usr/bin/head -c 32 "$LOCK" 2>/dev/null)"
  case "$holder" in
    '' | *[!0-9]*) ;;
    *) if [ "$holder" != "$PID" ] && /bin/kill -0 "$holder" 2>/dev/null; then
         [ $ADMIN -eq 1 ] || /bin/rm -rf "$TREE.old"
         exit 0
       fi ;;
  esac
  /bin/sleep 0.2
done

# The new program did not come up: the old tree goes back.
if [ $ADMIN -eq 1 ]; then
  "$PKEXEC" /bin/sh "$TREE.old/share/$PRODUCT/install-update.sh" --admin-restore >/dev/null 2>&1
else
  restore "$TREE"
fi
relaunch_and_warn "$@"
