#!/bin/sh
# Installs a verified release archive in place of the installation that
# started it, once that application has ended, and starts the program again.
#
#   install-update.sh PID START ARCHIVE TREE SHA256 VERSION ARCH LOCK LOG [ARG...]
#     PID, START  the application to wait for and its start time (field 22 of
#                 /proc/PID/stat; 0 when unknown), so that a reused PID does
#                 not hold the wait
#     ARCHIVE     the release archive; ARCHIVE.sig its Ed25519 signature
#     TREE        the installation to replace
#     SHA256      the archive's expected SHA-256, lower case
#     VERSION     the version the archive must carry; ARCH the application's
#                 architecture, which must also be the installed tree's own
#     LOCK        the single-instance lock file the restarted program takes
#     LOG         the application's log file, where every refusal is written
#                 (empty: none)
#     ARG...      the restarted program's arguments
#   An archive that is refused, or whose program does not start, is recorded
#   in ARCHIVE.refused (its SHA-256), so that the application does not offer
#   it again.
#
#   install-update.sh --admin-swap SHA256 VERSION SIZE SIGNATURE
#     The administrator's swap, run as root through pkexec at this file's
#     fixed path in a root-owned installation. The tree, its release key, its
#     architecture and its installed version are taken from this file's real
#     path, whose every folder must be root-owned and writable by nobody else.
#     The archive comes on standard input (SIZE bytes, at most 4 GiB) and
#     SIGNATURE is its signature in base64; no path of the caller's is
#     opened. It is written into a folder only root can use beside the tree,
#     and that copy is checked and unpacked. After the swap it prints
#     "swapped" and waits for one more line on standard input: "keep" removes
#     the previous tree; anything else, or nothing within 2 minutes, puts it
#     back. Whatever it refuses it prints as one line before it exits.
#
#   install-update.sh --install-admin-action
#     Run as root: installs the polkit action that lets pkexec run this file
#     (and only this file, with --admin-swap) for this installation. Without
#     it an installation the user cannot write is not updated.
#
# Every failure leaves the installed tree in place (or puts it back), starts
# it again and tells the user.

PATH=/usr/bin:/bin
export PATH
umask 022
set -f
# A pipe whose reader has gone fails the write, not this script.
trap '' PIPE

PRODUCT="New Veltrix"
ARCH=""
EXE=new-veltrix
MARKER=.new-veltrix-installation
ACTION_PREFIX=com.veltrix.desktop.update
MAX_ARCHIVE_BYTES=4294967296
NL='
'
# The tests put a stub in place of pkexec and of the polkit actions' folder,
# and shorten the time a new program must hold its lock; the application
# never passes these on, and pkexec clears them.
PKEXEC="${VELTRIX_UPDATE_TEST_PKEXEC:-/usr/bin/pkexec}"
ACTIONS="${VELTRIX_UPDATE_TEST_POLKIT_DIR:-/usr/share/polkit-1/actions}"
HOLD_SECONDS="${VELTRIX_UPDATE_TEST_HOLD_SECONDS:-5}"

# parent_of PATH: sets PARENT to PATH's folder. Unlike $(dirname ...) it
# keeps a name that ends in a line break.
parent_of() {
  case "$1" in
    */*) PARENT="${1%/*}"; [ -n "$PARENT" ] || PARENT=/ ;;
    *) PARENT=. ;;
  esac
}

# real_path PATH: sets REAL to PATH with every symbolic link resolved.
real_path() {
  REAL="$(/usr/bin/readlink -e -- "$1" && printf x)" || return 1
  REAL="${REAL%"${NL}x"}"
  [ -n "$REAL" ]
}

# Field 22 of /proc/<pid>/stat, or nothing; nothing too for a process that
# has ended but not been reaped. The command name may hold blanks and
# parentheses, so the fields are counted from its last ")".
start_time() {
  _stat="$(/bin/cat "/proc/$1/stat" 2>/dev/null)" || return 1
  _rest="${_stat##*) }"
  # shellcheck disable=SC2086
  set -- $_rest
  case "$1" in Z | X | x) return 1 ;; esac
  eval "printf '%s' \"\${20}\""
}

# Exit 0 when the version $1 is later than $2. The application's rule: the
# pieces between dots, empty ones dropped, are signed 64-bit integers (an
# optional "+" or "-", then digits); a text with any other piece, or none, is
# never later nor earlier. Compared as digit strings, so that no precision
# is lost.
newer() {
  VELTRIX_A="$1" VELTRIX_B="$2" /usr/bin/awk '
    function parse(text, out,    n, parts, i, k, p, neg, limit) {
      n = split(text, parts, "."); k = 0
      for (i = 1; i <= n; i++) {
        p = "" parts[i]
        if (p == "") continue
        neg = 0
        if (substr(p, 1, 1) == "+" || substr(p, 1, 1) == "-") { neg = substr(p, 1, 1) == "-"; p = substr(p, 2) }
        if (p !~ /^[0-9]+$/) return -1
        sub(/^0+/, "", p)
        if (p == "") { p = "0"; neg = 0 }
        limit = neg ? "9223372036854775808" : "9223372036854775807"
        if (length(p) > 19 || (length(p) == 19 && ("" p) > ("" limit))) return -1
        out[++k] = (neg ? "-" : "") p
      }
      return k > 0 ? k : -1
    }
    function magnitude(x, y) {
      if (length(x) != length(y)) return length(x) < length(y) ? -1 : 1
      if (("" x) == ("" y)) return 0
      return ("" x) < ("" y) ? -1 : 1
    }
    function compare(x, y,    nx, ny) {
      nx = substr(x, 1, 1) == "-"; ny = substr(y, 1, 1) == "-"
      if (nx != ny) return nx ? -1 : 1
      if (nx) return -magnitude(substr(x, 2), substr(y, 2))
      return magnitude(x, y)
    }
    BEGIN {
      n = parse(ENVIRON["VELTRIX_A"], a); m = parse(ENVIRON["VELTRIX_B"], b)
      if (n < 0 || m < 0) exit 1
      k = n > m ? n : m
      for (i = 1; i <= k; i++) {
        c = compare(i <= n ? a[i] : "0", i <= m ? b[i] : "0")
        if (c != 0) exit c > 0 ? 0 : 1
      }
      exit 1
    }'
}

# shown TEXT: TEXT for a log line, control characters replaced.
shown() {
  printf '%s' "$1" | /usr/bin/tr '\000-\037\177' '?'
}

# verify ARCHIVE SHA256 KEY: the hash and the detached signature ARCHIVE.sig.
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

# make_work TREE: sets WORK to a new folder beside TREE, private to whoever
# runs this. A new one each time, so that leftovers that cannot be removed
# never block a later update.
make_work() {
  parent_of "$1"
  WORK="$(/usr/bin/mktemp -d "$PARENT/.quorvale-update.XXXXXX" 2>/dev/null)"
}

# swap_in WORK SHA256 VERSION TREE KEY: checks WORK/update.tar.gz (with its
# .sig) against the hash, TREE's release key and TREE's own marker, unpacks
# it in WORK and swaps it in; the previous tree is then WORK/old. Exit 2: the
# archive was refused (REASON says why; nothing changed); 1: TREE could not
# be moved (nothing changed); 0: swapped.
swap_in() {
  _work="$1" _sha="$2" _version="$3" _tree="$4" _key="$5"
  _archive="$_work/update.tar.gz"
  if ! verify "$_archive" "$_sha" "$_key"; then
    REASON="the archive does not match its hash or its signature"
    return 2
  fi
  if ! _top="$(check_entries "$_archive")"; then
    REASON="the archive holds entries outside its one folder, links out of it or special files"
    return 2
  fi
  if ! /bin/mkdir "$_work/unpacked" ||
    ! /bin/tar --extract --gzip --no-same-owner --no-same-permissions --file "$_archive" \
      --directory "$_work/unpacked" 2>/dev/null || ! plain_tree "$_work/unpacked"; then
    REASON="the archive cannot be unpacked as a plain tree"
    return 2
  fi
  /bin/rm -f "$_archive" "$_archive.sig"
  _new="$_work/unpacked/$_top"
  _got_version="$(/usr/bin/sed -n 1p "$_new/$MARKER" 2>/dev/null)"
  _got_arch="$(/usr/bin/sed -n 2p "$_new/$MARKER" 2>/dev/null)"
  _installed="$(/usr/bin/sed -n 1p "$_tree/$MARKER" 2>/dev/null)"
  _installed_arch="$(/usr/bin/sed -n 2p "$_tree/$MARKER" 2>/dev/null)"
  if [ ! -d "$_new" ] || [ -L "$_new" ] || [ ! -f "$_new/bin/$EXE" ] || [ -L "$_new/bin/$EXE" ]; then
    REASON="the archive holds no program"
    return 2
  fi
  if [ "$_got_version" != "$_version" ] || [ -z "$_installed_arch" ] || [ "$_got_arch" != "$_installed_arch" ] ||
    { [ -n "$ARCH" ] && [ "$ARCH" != "$_installed_arch" ]; }; then
    REASON="the archive holds version $(shown "$_got_version") for $(shown "$_got_arch"), not $(shown "$_version") for $(shown "$_installed_arch")"
    return 2
  fi
  if ! newer "$_got_version" "$_installed"; then
    REASON="the archive's version $(shown "$_got_version") is not later than the installed $(shown "$_installed")"
    return 2
  fi
  /bin/mv -T "$_tree" "$_work/old" 2>/dev/null || return 1
  if ! /bin/mv -T "$_new" "$_tree" 2>/dev/null; then
    /bin/mv -T "$_work/old" "$_tree" 2>/dev/null
    return 1
  fi
  return 0
}

# put_back WORK TREE: puts WORK/old back in place of TREE, which did not
# start, and removes WORK. Exit 1 when the previous tree could not be put
# back (WORK then stays, holding it).
put_back() {
  [ -d "$1/old" ] || return 1
  /bin/mv -T "$2" "$1/failed" 2>/dev/null || return 1
  if ! /bin/mv -T "$1/old" "$2" 2>/dev/null; then
    /bin/mv -T "$1/failed" "$2" 2>/dev/null
    return 1
  fi
  /bin/rm -rf "$1"
}

# stat_of PATH: sets OWNER and MODE (octal) of PATH, not following a link.
stat_of() {
  _st="$(/usr/bin/stat -c '%u %a %F' -- "$1" 2>/dev/null)" || return 1
  OWNER="${_st%% *}"
  _st="${_st#* }"
  MODE="${_st%% *}"
  KIND="${_st#* }"
}

# root_owned PATH: PATH and every folder above it belong to root, and none
# can be written by anyone else (a folder with the sticky bit, such as /tmp,
# lets nobody else rename what root owns in it).
root_owned() {
  _p="$1"
  stat_of "$_p" || return 1
  case "$KIND" in "symbolic link") return 1 ;; esac
  [ "$OWNER" = 0 ] && [ $((0$MODE & 022)) -eq 0 ] || return 1
  while [ "$_p" != / ]; do
    parent_of "$_p"
    _p="$PARENT"
    stat_of "$_p" || return 1
    [ "$KIND" = directory ] && [ "$OWNER" = 0 ] || return 1
    [ $((0$MODE & 022)) -eq 0 ] || [ $((0$MODE & 01000)) -ne 0 ] || return 1
  done
}

# own_tree: sets HELPER to this file's real path and TREE to the installation
# that holds it as share/$PRODUCT/install-update.sh; fails unless both, and
# the tree's marker and key, are root-owned.
own_tree() {
  real_path "$0" || return 1
  HELPER="$REAL"
  parent_of "$HELPER"
  case "$PARENT" in */"share/$PRODUCT") ;; *) return 1 ;; esac
  parent_of "$PARENT"
  parent_of "$PARENT"
  TREE="$PARENT"
  KEY="$TREE/share/$PRODUCT/update-key.pem"
  root_owned "$HELPER" && root_owned "$KEY" && root_owned "$TREE/$MARKER"
}

# action_file HELPER: sets ACTION_ID and ACTION_FILE, the polkit action of
# the installation whose helper is HELPER; ANNOTATION is its line naming the
# helper. Fails for a path that cannot stand in it.
action_file() {
  case "$1" in *"$NL"* | *[![:print:]]*) return 1 ;; esac
  _digest="$(printf '%s' "$1" | /usr/bin/sha256sum | /usr/bin/cut -c 1-16)"
  ACTION_ID="$ACTION_PREFIX.$_digest"
  ACTION_FILE="$ACTIONS/$ACTION_ID.policy"
  _escaped="$(printf '%s' "$1" | /usr/bin/sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g')"
  ANNOTATION="    <annotate key=\"org.freedesktop.policykit.exec.path\">$_escaped</annotate>"
}

# admin_action_ready HELPER: the polkit action for HELPER is installed.
admin_action_ready() {
  action_file "$1" || return 1
  [ -f "$ACTION_FILE" ] && [ ! -L "$ACTION_FILE" ] || return 1
  stat_of "$ACTION_FILE" && [ "$OWNER" = 0 ] || return 1
  /bin/grep -F -x -q -e "$ANNOTATION" "$ACTION_FILE"
}

# install_admin_action: as root, writes the polkit action for this file.
install_admin_action() {
  [ "$(/usr/bin/id -u)" = 0 ] || { echo "install-update.sh: --install-admin-action must run as root" >&2; return 1; }
  own_tree || { echo "install-update.sh: this installation is not root-owned" >&2; return 1; }
  action_file "$HELPER" || { echo "install-update.sh: the installation's path cannot be named in a polkit action" >&2; return 1; }
  /bin/mkdir -p "$ACTIONS" || return 1
  _tmp="$(/usr/bin/mktemp "$ACTIONS/.$ACTION_ID.XXXXXX")" || return 1
  _message="$(printf '%s' "$TREE" | /usr/bin/sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g')"
  {
    printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' \
      '<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"' \
      ' "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">' \
      '<policyconfig>' \
      "  <action id=\"$ACTION_ID\">" \
      "    <description>Install an update of $PRODUCT</description>" \
      "    <message>Authentication is required to update $PRODUCT in $_message</message>" \
      '    <defaults>' \
      '      <allow_any>auth_admin</allow_any>' \
      '      <allow_inactive>auth_admin</allow_inactive>' \
      '      <allow_active>auth_admin</allow_active>' \
      '    </defaults>' \
      "$ANNOTATION" \
      '    <annotate key="org.freedesktop.policykit.exec.argv1">--admin-swap</annotate>' \
      '  </action>' \
      '</policyconfig>'
  } >"$_tmp" && /bin/chmod 0644 "$_tmp" && /bin/mv -T -f "$_tmp" "$ACTION_FILE" || {
    /bin/rm -f "$_tmp"
    return 1
  }
}

# The administrator's swap (see the top of this file).
admin_swap() {
  ARCH=""
  [ "$(/usr/bin/id -u)" = 0 ] || { echo "not run as root"; return 2; }
  [ $# -eq 4 ] || { echo "wrong arguments"; return 2; }
  _sha="$1" _version="$2" _size="$3" _signature="$4"
  case "$_sha" in *[!0-9a-f]* | "") echo "a hash that is not a hash"; return 2 ;; esac
  [ ${#_sha} -eq 64 ] || { echo "a hash that is not a hash"; return 2; }
  case "$_size" in *[!0-9]* | "" | 0*) echo "a size that is not a size"; return 2 ;; esac
  if [ ${#_size} -gt 10 ] || [ "$_size" -gt $MAX_ARCHIVE_BYTES ]; then
    printf '%s\n' "an archive larger than $MAX_ARCHIVE_BYTES bytes"
    return 2
  fi
  case "$_signature" in *[!A-Za-z0-9+/=]* | "") echo "a signature that is not base64"; return 2 ;; esac
  [ ${#_signature} -eq 88 ] || { echo "a signature that is not base64"; return 2; }
  own_tree || { echo "the installation is not root-owned"; return 2; }
  make_work "$TREE" && [ -n "$WORK" ] || { echo "cannot write beside the installation"; return 1; }
  printf '%s' "$_signature" | /usr/bin/openssl base64 -d -A >"$WORK/update.tar.gz.sig" 2>/dev/null
  # Exactly SIZE bytes from standard input, however slowly they come, but
  # not forever.
  /usr/bin/timeout 600 /bin/dd of="$WORK/update.tar.gz" bs=65536 count="$_size" \
    iflag=count_bytes,fullblock status=none 2>/dev/null
  if [ "$(/usr/bin/stat -c %s -- "$WORK/update.tar.gz.sig" 2>/dev/null)" != 64 ]; then
    /bin/rm -rf "$WORK"
    echo "a signature that is not one"
    return 2
  fi
  # Cut short, by its sender or a full disk: nothing said about the archive.
  if [ "$(/usr/bin/stat -c %s -- "$WORK/update.tar.gz" 2>/dev/null)" != "$_size" ]; then
    /bin/rm -rf "$WORK"
    echo "the archive did not arrive whole"
    return 1
  fi
  swap_in "$WORK" "$_sha" "$_version" "$TREE" "$KEY"
  _status=$?
  if [ $_status -ne 0 ]; then
    /bin/rm -rf "$WORK"
    [ $_status -eq 2 ] && printf '%s\n' "$REASON" || echo "the installation could not be moved"
    return $_status
  fi
  echo swapped
  _verdict="$(/usr/bin/timeout 120 /usr/bin/head -n 1)"
  if [ "$_verdict" = keep ]; then
    /bin/rm -rf "$WORK"
    return 0
  fi
  put_back "$WORK" "$TREE" && return 3
  return 4
}

case "$1" in
  --admin-swap)
    shift
    admin_swap "$@"
    exit $?
    ;;
  --install-admin-action)
    install_admin_action
    exit $?
    ;;
  --*)
    exit 2
    ;;
esac

[ $# -ge 9 ] || exit 2
PID="$1" START="$2" ARCHIVE="$3" TREE="$4" SHA256="$5" VERSION="$6" ARCH="$7" LOCK="$8" LOG="$9"
shift 9
KEY="$TREE/share/$PRODUCT/update-key.pem"

# log TEXT: one error line in the application's log, as it writes them.
log() {
  [ -n "$LOG" ] || return 0
  printf '[%s] [Error] Update installer: %s\n' "$(/bin/date '+%Y-%m-%d %H:%M:%S')" "$(shown "$1")" >>"$LOG" 2>/dev/null
}

# The archive is not offered again.
record_refusal() {
  printf '%s\n' "$SHA256" >"$ARCHIVE.refused" 2>/dev/null
}

# The programs started here get SIGPIPE back, and none of the channels.
start_app() {
  (
    trap - PIPE
    exec /usr/bin/setsid -f "$TREE/bin/$EXE" "$@" </dev/null >/dev/null 2>&1 3>&- 4<&- 5<&-
  )
}

# The notice stays up on its own: the installer ends without waiting for the
# user to close it.
notify() {
  (
    trap - PIPE
    if [ -x /usr/bin/zenity ]; then
      exec /usr/bin/setsid -f /usr/bin/zenity --warning --title=Veltrix --text="$1" --ok-label=OK </dev/null >/dev/null 2>&1 3>&- 4<&- 5<&-
    elif [ -x /usr/bin/notify-send ]; then
      exec /usr/bin/notify-send --urgency=critical Veltrix "$1" >/dev/null 2>&1 3>&- 4<&- 5<&-
    fi
  )
}

relaunch_and_warn() {
  start_app "$@"
  notify "Veltrix could not install the update, so it kept the current version. Please try updating again later."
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

parent_of "$ARCHIVE"
ARCHIVE_DIR="$PARENT"

# The archive is opened once; whatever the download folder holds later, what
# is checked is what is unpacked.
if [ ! -f "$ARCHIVE" ] || [ -L "$ARCHIVE" ] || ! { command exec 5<"$ARCHIVE"; } 2>/dev/null || [ ! -f /dev/fd/5 ]; then
  log "the archive $(shown "$ARCHIVE") is not a file"
  relaunch_and_warn "$@"
fi
SIZE="$(/usr/bin/stat -L -c %s /dev/fd/5 2>/dev/null)"
case "$SIZE" in *[!0-9]* | "" | 0) SIZE=$((MAX_ARCHIVE_BYTES + 1)) ;; esac
if [ ${#SIZE} -gt 10 ] || [ "$SIZE" -gt $MAX_ARCHIVE_BYTES ]; then
  log "the archive is empty or larger than $MAX_ARCHIVE_BYTES bytes"
  record_refusal
  relaunch_and_warn "$@"
fi
SIGNATURE="$(/usr/bin/head -c 65 -- "$ARCHIVE.sig" 2>/dev/null | /usr/bin/openssl base64 -A 2>/dev/null)"

ADMIN=0
make_work "$TREE"
# Moving the tree into the work folder also rewrites its "..": the user must
# be able to write the tree itself too.
if [ -n "$WORK" ] && [ ! -w "$TREE" ]; then
  /bin/rm -rf "$WORK"
  WORK=""
fi
if [ -n "$WORK" ]; then
  /usr/bin/head -c "$SIZE" <&5 >"$WORK/update.tar.gz" 2>/dev/null
  printf '%s' "$SIGNATURE" | /usr/bin/openssl base64 -d -A >"$WORK/update.tar.gz.sig" 2>/dev/null
  exec 5<&-
  # A copy cut short (a full disk) says nothing about the archive.
  if [ "$(/usr/bin/stat -c %s -- "$WORK/update.tar.gz" 2>/dev/null)" != "$SIZE" ]; then
    status=1
    REASON="the archive could not be copied beside $(shown "$TREE")"
  else
    swap_in "$WORK" "$SHA256" "$VERSION" "$TREE" "$KEY"
    status=$?
    [ $status -eq 1 ] && REASON="the installation $(shown "$TREE") cannot be moved"
  fi
  if [ $status -ne 0 ]; then
    /bin/rm -rf "$WORK"
  fi
else
  # The user cannot write beside the tree: the administrator's swap, by the
  # installed tree's own helper at its fixed path, which pkexec runs only
  # through the polkit action installed for it.
  status=1
  if ! real_path "$TREE/share/$PRODUCT/install-update.sh"; then
    REASON="the folder of $(shown "$TREE") cannot be written, and the installation has no helper"
  elif ! admin_action_ready "$REAL"; then
    REASON="the folder of $(shown "$TREE") cannot be written, and the administrator's update is off: no polkit action names $(shown "$REAL") (run it as root with --install-admin-action)"
  else
    HELPER="$REAL"
    CHANNEL="$(/usr/bin/mktemp -d "$ARCHIVE_DIR/.install.XXXXXX" 2>/dev/null)"
    if [ -n "$CHANNEL" ] && ! /usr/bin/mkfifo "$CHANNEL/in" "$CHANNEL/out" 2>/dev/null; then
      /bin/rm -rf "$CHANNEL"
      CHANNEL=""
    fi
    if [ -z "$CHANNEL" ]; then
      REASON="no private folder for the administrator's swap in $(shown "$ARCHIVE_DIR")"
    else
      "$PKEXEC" "$HELPER" --admin-swap "$SHA256" "$VERSION" "$SIZE" "$SIGNATURE" \
        <"$CHANNEL/in" >"$CHANNEL/out" 2>/dev/null 5<&- &
      HELPER_PID=$!
      exec 3>"$CHANNEL/in" 4<"$CHANNEL/out"
      /bin/rm -rf "$CHANNEL"
      /usr/bin/head -c "$SIZE" <&5 >&3 2>/dev/null
      exec 5<&-
      answer=""
      IFS= read -r answer <&4
      if [ "$answer" = swapped ]; then
        status=0
        ADMIN=1
      else
        exec 3>&- 4<&-
        wait "$HELPER_PID"
        helper_status=$?
        if [ $helper_status -eq 2 ]; then
          status=2
          REASON="the administrator's swap refused the archive: $answer"
        else
          REASON="the administrator's swap failed (pkexec status $helper_status${answer:+: $answer})"
        fi
      fi
    fi
  fi
fi
if [ $status -ne 0 ]; then
  log "$REASON"
  [ $status -eq 2 ] && record_refusal
  relaunch_and_warn "$@"
fi
# Run as root, the swap leaves a root-owned tree: its helper gets the polkit
# action that later updates by its users need.
if [ "$(/usr/bin/id -u)" = 0 ] && [ $ADMIN -eq 0 ]; then
  /bin/sh "$TREE/share/$PRODUCT/install-update.sh" --install-admin-action >/dev/null 2>&1 3>&- 4<&- 5<&-
fi

# The new program has started once it holds its single-instance lock (the
# lock file names a live process other than the one that ended) and still
# holds it HOLD_SECONDS later: one that takes it and dies at once has not.
start_app "$@"
started=0
seen=0
deadline=$(($(/bin/date +%s) + 30))
while [ $started -eq 0 ] && [ $seen -eq 0 ] && [ "$(/bin/date +%s)" -lt $deadline ]; do
  holder="$(/usr/bin/head -c 32 "$LOCK" 2>/dev/null)"
  case "$holder" in
    '' | *[!0-9]*) ;;
    *) holder_start="$(start_time "$holder")"
       if [ "$holder" != "$PID" ] && [ -n "$holder_start" ]; then
         seen=1
         /bin/sleep "$HOLD_SECONDS"
         [ "$(/usr/bin/head -c 32 "$LOCK" 2>/dev/null)" = "$holder" ] &&
           [ "$(start_time "$holder")" = "$holder_start" ] && started=1
       fi ;;
  esac
  [ $started -eq 1 ] || [ $seen -eq 1 ] || /bin/sleep 0.2
done

if [ $started -eq 1 ]; then
  if [ $ADMIN -eq 1 ]; then
    printf 'keep\n' >&3
    exec 3>&- 4<&-
    wait "$HELPER_PID"
  else
    /bin/rm -rf "$WORK"
  fi
  exit 0
fi

# The new program did not come up: the previous tree goes back, by the same
# swap that put it aside.
if [ $ADMIN -eq 1 ]; then
  printf 'restore\n' >&3
  exec 3>&- 4<&-
  wait "$HELPER_PID"
  [ $? -eq 3 ]
else
  put_back "$WORK" "$TREE"
fi
if [ $? -eq 0 ]; then
  log "the new version did not start; the previous version was put back"
  record_refusal
  relaunch_and_warn "$@"
fi
log "the new version did not start, and the previous version could not be put back"
notify "Veltrix installed an update that did not start, and could not put the previous version back. Please reinstall Veltrix."
exit 1
