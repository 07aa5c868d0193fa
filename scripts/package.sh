#!/usr/bin/env bash
# Builds a release and writes its archive into dist/ (or --out DIR):
#   new-veltrix-<version>-linux-<arch>.tar.gz         one top folder holding
#                                                     the program tree
#   new-veltrix-<version>-linux-<arch>.tar.gz.sha256  its SHA-256 (sha256sum -c)
# <arch> is the build's processor in the update feed's words (x64, arm64).
# Options:
#   --version a.b.c.d  the version to stamp (default: the VERSION file)
#   --out DIR          where the archive goes
#   --build-dir DIR    package the build in DIR as it is, instead of building
#                      Release in build-release/
set -euo pipefail
cd "$(dirname "$0")/.."
version=""
out="dist"
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "$build" ]; then
  build="build-release"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRIX_BUILD_TESTS=OFF -DVELTRIX_BUILD_BENCH=OFF \
    -DVELTRIX_VERSION="${version:-$(head -n 1 VERSION)}" "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target new-veltrix veltrix-webext veltrix-resources
fi

# What the build was configured with.
built_version="$(sed -n 's/^VELTRIX_VERSION=//p' "$build/release.env")"
arch="$(sed -n 's/^VELTRIX_FEED_ARCH=//p' "$build/release.env")"
if [ -n "$version" ] && [ "$version" != "$built_version" ]; then
  echo "package.sh: $build is stamped $built_version, not $version" >&2
  exit 1
fi
name="new-veltrix-$built_version-linux-$arch"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" >/dev/null
# The marker that makes the tree an installation (the build folder has its own).
printf '%s\n' "$built_version" >"$stage/$name/.new-veltrix-installation"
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
echo "$archive"
