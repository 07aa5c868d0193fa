#!/usr/bin/env bash
# Builds a release and writes its archive into dist/ (or --out DIR):
#   new-veltrix-<version>-linux-<arch>.tar.gz         one top folder holding
#                                                     the program tree
#   new-veltrix-<version>-linux-<arch>.tar.gz.sha256  its SHA-256 (sha256sum -c)
#   new-veltrix-<version>-linux-<arch>.tar.gz.sig     its detached Ed25519
#                                                     signature (with --sign-key)
# <arch> is the build's processor in the update feed's words (x64, arm64).
# Options:
#   --version a.b.c.d  the version to stamp (default: the VERSION file)
#   --out DIR          where the archive goes
#   --build-dir DIR    package the build in DIR as it is, instead of building
#                      Release in build-release/
#   --sign-key FILE    the release key (Ed25519 private key, PEM): signs the
#                      archive; the build must embed its public half
#                      (-DVELTRIX_UPDATE_PUBLIC_KEY, also set from this key
#                      when building here)
#   --test-package     allow the repository's test key, for test feeds only
#   --deb              write the Debian package new-veltrix_<version>_<arch>.deb
#                      instead (<arch> in Debian's words: amd64, arm64), which
#                      installs the tree as /usr/lib/new-veltrix with
#                      /usr/bin/new-veltrix, the desktop entry, icons and
#                      AppStream data; apt updates it, so it never updates
#                      itself and takes no --sign-key
set -euo pipefail
cd "$(dirname "$0")/.."
version=""
out="dist"
build=""
sign_key=""
test_package=0
deb=0
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --sign-key) sign_key="$2"; shift 2 ;;
    --test-package) test_package=1; shift ;;
    --deb) deb=1; shift ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$deb" = 1 ] && [ -n "$sign_key" ]; then
  echo "package.sh: a Debian package is updated by apt, not signed for the updater: --deb takes no --sign-key" >&2
  exit 2
fi

public_key=""
if [ -n "$sign_key" ]; then
  public_key="$(mktemp)"
  trap 'rm -f "$public_key"' EXIT
  openssl pkey -in "$sign_key" -pubout -out "$public_key" 2>/dev/null || {
    echo "package.sh: $sign_key is not a private key" >&2
    exit 1
  }
  if cmp -s "$public_key" tests/fixtures/update/test-release-key.pub.pem && [ "$test_package" != 1 ]; then
    echo "package.sh: $sign_key is the repository's test key; a release needs its own (--test-package for a test feed)" >&2
    exit 1
  fi
fi

if [ -z "$build" ]; then
  build="build-release"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  # Always named: the build folder's cache keeps the key of an earlier
  # signed build, which an unsigned one must not embed.
  key_option=(-DVELTRIX_UPDATE_PUBLIC_KEY=)
  if [ -n "$public_key" ]; then
    mkdir -p "$build"
    cp "$public_key" "$build/release-key.pub.pem"
    key_option=(-DVELTRIX_UPDATE_PUBLIC_KEY="$PWD/$build/release-key.pub.pem")
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRIX_BUILD_TESTS=OFF -DVELTRIX_BUILD_BENCH=OFF \
    -DVELTRIX_VERSION="${version:-$(head -n 1 VERSION)}" "${key_option[@]}" "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target new-veltrix new-veltrix-crash-monitor new-veltrix-update veltrix-webext veltrix-resources
fi

# What the build was configured with.
built_version="$(sed -n 's/^VELTRIX_VERSION=//p' "$build/release.env")"
arch="$(sed -n 's/^VELTRIX_FEED_ARCH=//p' "$build/release.env")"
if [ -n "$version" ] && [ "$version" != "$built_version" ]; then
  echo "package.sh: $build is stamped $built_version, not $version" >&2
  exit 1
fi
name="new-veltrix-$built_version-linux-$arch"

if [ -n "$public_key" ] && ! cmp -s "$public_key" "$build/share/New Veltrix/update-key.pem"; then
  echo "package.sh: $build does not embed the public half of $sign_key" >&2
  exit 1
fi

stage="$(mktemp -d)"
trap 'rm -rf "$stage" ${public_key:+"$public_key"}' EXIT
if [ "$deb" = 1 ]; then
  bash scripts/package-deb.sh "$build" "$out" "$stage"
  exit 0
fi
cmake --install "$build" --prefix "$stage/$name" >/dev/null
# The marker that makes the tree an installation (the build folder has its own).
# Its second line, the architecture, is what the installer checks a
# downloaded tree against.
printf '%s\n%s\n' "$built_version" "$arch" >"$stage/$name/.new-veltrix-installation"
chmod -R u=rwX,go=rX "$stage/$name"

mkdir -p "$out"
archive="$out/$name.tar.gz"
tar --create --gzip --file "$archive" --directory "$stage" \
  --owner=0 --group=0 --numeric-owner --sort=name --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" "$name"
# Every entry lies inside the one top folder.
if tar --list --gzip --file "$archive" | grep -Ev "^$name(/|$)" | grep -q . ||
  tar --list --gzip --file "$archive" | grep -Eq '(^|/)\.\.(/|$)'; then
  echo "package.sh: $archive holds entries outside $name/" >&2
  exit 1
fi
(cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
if [ -n "$sign_key" ]; then
  openssl pkeyutl -sign -inkey "$sign_key" -rawin -in "$archive" -out "$archive.sig"
else
  echo "package.sh: no --sign-key: $archive is unsigned and no installation will take it as an update" >&2
fi
echo "$archive"
