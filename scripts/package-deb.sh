#!/usr/bin/env bash
# Writes the Debian package of a build; scripts/package.sh --deb runs it as
#   package-deb.sh BUILD_DIR OUT_DIR WORK_DIR
# and removes WORK_DIR afterwards. The package:
#   /usr/lib/new-veltrix/          the program tree (cmake --install, stripped)
#                                  with the package's marker at its root
#   /usr/bin/new-veltrix           a link to the tree's executable
#   /usr/share/applications/new-veltrix.desktop   with the quorvaledesktop:
#                                  URL handler, for every user
#   /usr/share/icons/hicolor/<size>/apps/new-veltrix.png, scalable/.../.svg
#   /usr/share/metainfo/com.veltrix.desktop.metainfo.xml
#   /usr/share/man/man1/new-veltrix.1.gz, /usr/share/doc/new-veltrix/
# Depends comes from dpkg-shlibdeps, plus the libraries the program loads
# itself when it needs them. DEB_MAINTAINER overrides the Maintainer field.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$1"
out="$2"
work="$3"

for tool in dpkg-deb dpkg-shlibdeps desktop-file-edit desktop-file-validate rsvg-convert appstreamcli strip; do
  if ! command -v "$tool" >/dev/null; then
    echo "package-deb.sh: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done

package="new-veltrix"
version="$(sed -n 's/^VELTRIX_VERSION=//p' "$build/release.env")"
feed_arch="$(sed -n 's/^VELTRIX_FEED_ARCH=//p' "$build/release.env")"
case "$feed_arch" in
  x64) arch=amd64 ;;
  arm64) arch=arm64 ;;
  *) arch="$(dpkg --print-architecture)" ;;
esac
maintainer="${DEB_MAINTAINER:-New Veltrix developers <desktop@quorvale.com>}"
epoch="${SOURCE_DATE_EPOCH:-$(date +%s)}"
export SOURCE_DATE_EPOCH="$epoch"

root="$work/deb"
tree="$root/usr/lib/$package"
share="$root/usr/share"
mkdir -p "$tree" "$root/usr/bin" "$root/DEBIAN"
cmake --install "$build" --prefix "$tree" --strip >/dev/null
# What dh_strip also drops: the compiler's notes.
find "$tree" -type f \( -name '*.so' -o -path '*/bin/*' \) -exec strip --remove-section=.comment --remove-section=.note {} +
# apt replaces this tree; the self-updater's helper, which root may run
# through pkexec, has nothing to do here and is not shipped.
rm -f "$tree/lib/New Veltrix/new-veltrix-update"
# The marker that tells the program the package manager looks after it.
printf '%s\n%s\n' "$version" "$feed_arch" >"$tree/.new-veltrix-package"
ln -s "../lib/$package/bin/new-veltrix" "$root/usr/bin/new-veltrix"

# The desktop entry, from the tree's template: the command on the PATH and
# the themed icon.
mkdir -p "$share/applications"
entry="$share/applications/new-veltrix.desktop"
grep -v '^# Replaced at start-up' "$tree/share/New Veltrix/new-veltrix.desktop" >"$entry"
desktop-file-edit --set-key=Exec --set-value="new-veltrix %u" --set-icon=new-veltrix "$entry"
desktop-file-validate "$entry"

for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$share/icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" packaging/new-veltrix.svg -o "$share/icons/hicolor/${size}x${size}/apps/new-veltrix.png"
done
mkdir -p "$share/icons/hicolor/scalable/apps"
cp packaging/new-veltrix.svg "$share/icons/hicolor/scalable/apps/new-veltrix.svg"

mkdir -p "$share/metainfo"
metainfo="$share/metainfo/com.veltrix.desktop.metainfo.xml"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$epoch" +%Y-%m-%d)/" \
  -e '/<!-- Filled in by/,/-->/d' packaging/com.veltrix.desktop.metainfo.xml >"$metainfo"
appstreamcli validate --no-net "$metainfo" >/dev/null

mkdir -p "$share/man/man1" "$share/doc/$package"
gzip -9n <packaging/new-veltrix.1 >"$share/man/man1/new-veltrix.1.gz"
cp packaging/deb/copyright "$share/doc/$package/copyright"
{
  printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$epoch")"
} | gzip -9n >"$share/doc/$package/changelog.gz"

chmod -R u=rwX,go=rX "$root"
# The web-process extension is a module that WebKit loads, not a program.
find "$tree/lib" -name '*.so' -exec chmod 0644 {} +
install -m 0755 packaging/deb/postinst packaging/deb/postrm "$root/DEBIAN/"

# dpkg-shlibdeps reads the package list of a source tree.
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$work/src/debian/control"
mapfile -t objects < <(find "$tree" -type f \( -name '*.so' -o -path '*/bin/*' \) | sort)
shlibs="$(cd "$work/src" && dpkg-shlibdeps -O "${objects[@]/#/-e}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
if [ -z "$shlibs" ]; then
  echo "package-deb.sh: dpkg-shlibdeps found no libraries" >&2
  exit 1
fi
# Loaded at run time, so dpkg-shlibdeps does not see them: libcurl for every
# download, the indicator library for the status item; GIO's proxy modules
# (the desktop's settings, libproxy) and libproxy's PAC runner, without which
# every PAC file answers "direct"; fusermount3, which mounts the file system
# that hands dragged files to file managers while they download, and libfuse,
# which serves it (loaded by the first drag); OpenSSL's
# PKCS#11 engine and p11-kit's proxy module, through which the app's own
# requests use a client certificate on a smart card; p11-kit itself, which
# lists the certificates on the user's tokens.
depends="$shlibs, libcurl4, glib-networking, libproxy1-plugin-webkit, fuse3, libfuse3-3, libp11-kit0, p11-kit-modules, libengine-pkcs11-openssl"
recommends="libayatana-appindicator3-1, libnss3-tools, gnome-keyring"

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
installed_size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Recommends: $recommends
Section: net
Priority: optional
Homepage: https://app.quorvale.com
Description: desktop companion of the Quorvale web application
 New Veltrix shows the Quorvale web application in its own window and gives
 it what a browser tab lacks: cloud files copied to the clipboard or dragged
 into the file manager, documents opened in desktop applications, files
 saved where the user chooses, and a native sign-in. The Office add-in
 reaches the same services through a local HTTPS server on 127.0.0.1.
 .
 Updates come through the package manager.
CONTROL

mkdir -p "$out"
file="$out/${package}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$file" >/dev/null
echo "$file"
