#!/usr/bin/env bash
# Installs every Debian package that the build, the app and the tests need,
# and any further package named on the command line (scripts/fuzz.sh names its
# compiler). Does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev node-llhttp zlib1g-dev libboost-dev nlohmann-json3-dev
  libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libayatana-appindicator3-dev libx11-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 openbox xdotool xclip gnome-keyring libnss3-tools poppler-utils
  # test peer: a real XEmbed system tray that embeds the status item
  trayer
  # test peers: the file managers of Debian's desktops (Xfce, GNOME, Cinnamon, MATE, LXQt, KDE), which
  # paste the app's copied files and take its drags
  thunar nautilus nemo caja pcmanfm-qt dolphin
  curl openssl python3 python3-cryptography elfutils gdb
  # scripts/record-startup-order.py: which functions a start runs (callgrind)
  valgrind
  # test peers: a browser reading the NSS database; the load benchmark and its reference server
  chromium wrk nginx-light
  shared-mime-info desktop-file-utils adwaita-icon-theme hicolor-icon-theme librsvg2-common
  # the sign-in's way back: `gio open` as the browser's hand-off, a bus client in Python
  libglib2.0-bin
  # the Debian package: its tools, its icons' renderer and its checkers
  dpkg-dev lintian appstream librsvg2-bin gtk-update-icon-cache
  # test peers: stand-in desktop portals (the system's Python with dbus and gi); Wayland compositors with
  # XWayland and native Wayland clipboard clients
  python3-gi python3-dbus weston mutter xwayland wl-clipboard x11-utils
  # spell checking: enchant's headers and the dictionaries of the app's own languages
  libenchant-2-dev hunspell-en-us hunspell-de-de hunspell-fr
  # the desktop's proxy for every request: GIO's proxy modules, libproxy's PAC runner; a real proxy
  # (squid's OpenSSL build: basic_ncsa_auth, and ssl-bump with security_file_certgen for a company's TLS
  # inspection; it replaces the plain squid package), iproute2 for the tests' private network namespace and
  # the system's trust store that they add a company's root to
  glib-networking libproxy1-plugin-webkit squid-openssl iproute2 ca-certificates
  # Kerberos to company hosts: a throwaway realm (KDC, kadmin.local, kinit) and apache with mod_auth_gssapi
  krb5-kdc krb5-admin-server krb5-user apache2 libapache2-mod-auth-gssapi
  # dropped files that stream while they download: libfuse3 and fusermount3
  fuse3 libfuse3-dev
  # client certificates and smart cards: p11-kit's module list, OpenSSL's PKCS#11 engine for the app's own
  # requests; a software token (softhsm2) and pkcs11-tool (opensc) for the tests
  libp11-kit-dev p11-kit libengine-pkcs11-openssl softhsm2 opensc
  # screen readers' view: the accessibility bus and its registry, and its Python bindings for the tests' walk
  at-spi2-core gir1.2-atspi-2.0
  # input methods: IBus and Fcitx 5 with their GTK modules and a Japanese engine each
  ibus ibus-gtk3 ibus-anthy fcitx5 fcitx5-frontend-gtk3 fcitx5-anthy
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
