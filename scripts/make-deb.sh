#!/usr/bin/env bash
# Builds the Debian packages from a build folder's install rules:
#   ambrelnode          the node (executable, service units, man page, completion)
#   ambrelnode-desktop  the tray and window module, desktop entry and icon
# Usage: scripts/make-deb.sh [build folder] [output folder]
# Dependencies come from the shared libraries the files actually link
# (dpkg-shlibdeps); binaries are stripped; lintian checks the result when
# it is installed.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$src/build}" && pwd)"
out="${2:-$build/deb}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

upstream="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$upstream" ] || { echo "make-deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
version="$upstream-1"
arch="$(dpkg --print-architecture)"
maintainer="Ambrel Node developers <packages@ambrel.net>"
date="$(LC_ALL=C date -u -R -d "@${SOURCE_DATE_EPOCH:-$(stat -c %Y "$src/CMakeLists.txt")}")"

stage="$(mktemp -d "${TMPDIR:-/tmp}/ambrel-deb.XXXXXX")"
trap 'rm -rf "$stage"' EXIT

# Stages one component into $stage/<package>; false when it installs nothing.
stage_component() {
  local component="$1" pkg="$2" root="$stage/$2"
  mkdir -p "$root"
  DESTDIR="$root" cmake --install "$build" --component "$component" --prefix /usr --strip >/dev/null
  [ -n "$(find "$root" -type f -print -quit)" ] || return 1
  local doc="$root/usr/share/doc/$pkg"
  install -d -m 0755 "$doc"
  install -m 0644 "$src/packaging/debian/copyright" "$doc/copyright"
  sed -e "s/@PACKAGE@/$pkg/" -e "s/@VERSION@/$version/" -e "s/@UPSTREAM@/$upstream/" -e "s/@DATE@/$date/" \
    "$src/packaging/debian/changelog.in" | gzip -9n >"$doc/changelog.Debian.gz"
  find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod go-w {} +
  return 0
}

# "Depends" from the ELF files of a staged package.
shlib_depends() {
  local root="$1" work="$stage/shlibs" files
  files="$(find "$root" -type f \( -perm -u+x -o -name '*.so*' \) -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)"
  [ -n "$files" ] || return 0
  mkdir -p "$work/debian"
  printf 'Source: ambrelnode\n\nPackage: ambrelnode\nArchitecture: any\n' >"$work/debian/control"
  local args=() f
  for f in $files; do args+=("-e$f"); done
  (cd "$work" && dpkg-shlibdeps -O "${args[@]}" 2> >(grep -v "should already be installed in their package" >&2)) | sed -n 's/^shlibs:Depends=//p'
}

write_control() {
  local pkg="$1" depends="$2" section="$3" summary="$4" long="$5" root="$stage/$1"
  mkdir -p "$root/DEBIAN"
  local size
  size="$(du -k -s --apparent-size --exclude=DEBIAN "$root" | cut -f1)"
  {
    echo "Package: $pkg"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    [ -n "$depends" ] && echo "Depends: $depends"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Homepage: https://ambrel.net/"
    echo "Description: $summary"
    printf '%s\n' "$long" | sed -e 's/^$/./' -e 's/^/ /'
  } >"$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0r md5sum) \
    >"$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
  echo "$out/${pkg}_${version}_${arch}.deb"
}

stage_component node ambrelnode
write_control ambrelnode "$(shlib_depends "$stage/ambrelnode")" net \
  "publish a folder as a website served peer to peer" \
  "Ambrel Node publishes a folder on this computer as a static website that
visitors reach through the Ambrel service and that is served peer to peer
over WebRTC data channels. It keeps visitors' messages in an Inbox folder,
shares protected folders with people named by e-mail address, and serves a
local preview and a settings page on the loopback interface.

This package holds the node without any desktop dependency, with system
and user service units for running it headless."

if stage_component desktop ambrelnode-desktop; then
  deps="ambrelnode (= $version)"
  extra="$(shlib_depends "$stage/ambrelnode-desktop")"
  [ -n "$extra" ] && deps="$deps, $extra"
  write_control ambrelnode-desktop "$deps" net \
    "tray icon and settings window for Ambrel Node" \
    "Ambrel Node publishes a folder on this computer as a website served peer
to peer. This package adds the desktop side: a tray icon with the node's
state and a window that shows its settings page, loaded by the node when it
runs in a graphical session, and an entry in the desktop's menu."
else
  echo "make-deb: the desktop module is not part of this build; no ambrelnode-desktop package" >&2
fi
