#!/usr/bin/env bash
# The Debian packages: built from the install rules, lintian without errors,
# the right files and dependencies; as root also installed with dpkg (version,
# status, the units in place and verified, the man page and completion found)
# and purged again, with nothing left behind.
set -euo pipefail
src="$1" build="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ambrel-deb.$$.XXXXXX")"
installed_here=""
cleanup() {
  if [ -n "$installed_here" ]; then dpkg_locked --purge $installed_here >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
check() {
  local label="$1"; shift
  if "$@"; then echo "ok   $label"; else echo "FAIL $label"; failures=$((failures + 1)); fi
}
quiet() { "$@" >/dev/null; }
# dpkg, waiting while another installation holds the package database.
dpkg_locked() {
  local deadline=$((SECONDS + 600)) out
  while :; do
    if out="$(dpkg "$@" 2>&1)"; then printf '%s\n' "$out"; return 0; fi
    if grep -q 'lock' <<<"$out" && [ $SECONDS -lt $deadline ]; then sleep 2; continue; fi
    printf '%s\n' "$out" >&2
    return 1
  done
}

bash "$src/scripts/make-deb.sh" "$build" "$tmp/deb" >"$tmp/built" 2>"$tmp/built.err" || { cat "$tmp/built.err"; exit 1; }
cat "$tmp/built.err"
node_deb="$(grep '/ambrelnode_[^/]*\.deb$' "$tmp/built")"
desktop_deb="$(grep '/ambrelnode-desktop_[^/]*\.deb$' "$tmp/built" || true)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-1"
echo "built: $(basename "$node_deb") ${desktop_deb:+$(basename "$desktop_deb")}"

for deb in $node_deb $desktop_deb; do
  lintian_clean() {
    local out rc=0
    out="$(lintian --fail-on error --tag-display-limit 0 "$1" 2>&1)" || rc=$?
    out="$(grep -v 'running with root privileges' <<<"$out" || true)"
    [ -z "$out" ] || echo "$out" | sed 's/^/  lintian: /'
    return $rc
  }
  check "lintian finds no error in $(basename "$deb")" lintian_clean "$deb"
done

contents="$(dpkg-deb -c "$node_deb" | awk '{ print $6 }' | sed 's#^\./#/#')"
for f in /usr/bin/ambrelnode /lib/systemd/system/ambrelnode@.service /usr/lib/systemd/user/ambrelnode.service \
  /usr/share/man/man1/ambrelnode.1.gz /usr/share/bash-completion/completions/ambrelnode \
  /usr/share/doc/ambrelnode/copyright /usr/share/doc/ambrelnode/changelog.Debian.gz; do
  check "ambrelnode holds $f" grep -qx "$f" <<<"$contents"
done
depends="$(dpkg-deb -f "$node_deb" Depends)"
echo "ambrelnode depends on: $depends"
check "dependencies come from the linked libraries" grep -q 'libc6' <<<"$depends"
check "ambrelnode needs no GTK or WebKit" bash -c '! grep -qi "gtk\|webkit" <<<"$1"' _ "$depends"
check "version $version" test "$(dpkg-deb -f "$node_deb" Version)" = "$version"
if [ -n "$desktop_deb" ]; then
  ddep="$(dpkg-deb -f "$desktop_deb" Depends)"
  check "the desktop package needs the node of its version" grep -q "ambrelnode (= $version)" <<<"$ddep"
  dcontents="$(dpkg-deb -c "$desktop_deb" | awk '{ print $6 }')"
  check "the desktop package holds the module" grep -q 'libambrelnode-desktop\.so$' <<<"$dcontents"
  check "the desktop package holds the desktop entry" grep -q 'applications/ambrelnode\.desktop$' <<<"$dcontents"
  check "the desktop package holds the icon" grep -q 'icons/hicolor/.*/apps/ambrelnode\.' <<<"$dcontents"
else
  echo "note: no desktop module in this build, so no ambrelnode-desktop package to check"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root; installing and purging the packages is left to a root run"
elif dpkg-query -W -f='${Status}' ambrelnode 2>/dev/null | grep -q 'installed'; then
  echo "note: ambrelnode is already installed on this system; not replacing it"
else
  pkgs="ambrelnode"
  debs="$node_deb"
  if [ -n "$desktop_deb" ]; then
    # Only when its libraries are already here: the test installs nothing else.
    if dpkg_locked --dry-run -i "$node_deb" "$desktop_deb" >/dev/null 2>&1; then
      pkgs="$pkgs ambrelnode-desktop"; debs="$debs $desktop_deb"
    fi
  fi
  installed_here="$pkgs"
  check "dpkg installs $pkgs" quiet dpkg_locked -i $debs
  check "dpkg records version and status" \
    test "$(dpkg-query -W -f='${Version} ${Status}' ambrelnode)" = "$version install ok installed"
  check "the installed program runs" bash -c '/usr/bin/ambrelnode version | head -1 | grep -qx "ambrelnode v[0-9.]*"'
  check "the installed system unit verifies" systemd-analyze verify /lib/systemd/system/ambrelnode@.service
  mkdir -p "$tmp/runtime"
  check "the installed user unit verifies" env XDG_RUNTIME_DIR="$tmp/runtime" \
    systemd-analyze --user verify /usr/lib/systemd/user/ambrelnode.service
  check "man finds the page" bash -c 'man -w ambrelnode | grep -q "/usr/share/man/man1/ambrelnode.1.gz"'
  check "bash loads the completion" bash -c \
    'source /usr/share/bash-completion/bash_completion; _completion_loader ambrelnode; complete -p ambrelnode | grep -q _ambrelnode'
  if [[ " $pkgs " == *" ambrelnode-desktop "* ]]; then
    if command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbus' 2>/dev/null; then
      check "the installed program loads the installed desktop module and shows its tray" \
        bash "$src/tests/packaging/installed_tray.sh" "$src" "$tmp/tray"
    else
      echo "note: no Xvfb, dbus-daemon or python3-dbus; the installed tray is not tried"
    fi
  fi
  files="$(dpkg-query -L $pkgs | sort -u)"
  check "dpkg purges $pkgs" quiet dpkg_locked --purge $pkgs
  installed_here=""
  check "nothing is left registered" bash -c '! dpkg-query -W -f="\${Status}\n" ambrelnode 2>/dev/null | grep -q installed'
  left=""
  while IFS= read -r f; do
    if { [ -f "$f" ] || [ -L "$f" ]; } && [ ! -d "$f" ]; then left="$left $f"; fi
  done <<<"$files"
  check "no installed file is left behind" test -z "$left"
  [ -z "$left" ] || echo "  left:$left"
fi

[ "$failures" -eq 0 ]
