#!/usr/bin/env bash
# The service units verify and are hardened; the man page renders without
# warnings; the bash completion completes commands, words and flags; the
# command line the units start is one the program accepts.
set -euo pipefail
src="$1" bin="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ambrel-units.$$.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # check <label> <command...>
  local label="$1"; shift
  if "$@"; then echo "ok   $label"; else echo "FAIL $label"; failures=$((failures + 1)); fi
}

# The units, pointed at the binary just built (the installed path is checked
# by the package test).
for u in ambrelnode@.service ambrelnode.service; do
  sed "s#/usr/bin/ambrelnode#$bin#" "$src/packaging/systemd/$u" >"$tmp/$u"
done
mkdir -p "$tmp/runtime"
verify() {  # verify [--user] <unit>: succeeds with nothing printed
  local out
  out="$(XDG_RUNTIME_DIR="$tmp/runtime" systemd-analyze "$@" 2>&1)" || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "system unit verifies" verify --man=no verify "$tmp/ambrelnode@.service"
check "user unit verifies" verify --user --man=no verify "$tmp/ambrelnode.service"

sys="$(XDG_RUNTIME_DIR="$tmp/runtime" systemd-analyze security --offline=true "$tmp/ambrelnode@.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
usr="$(XDG_RUNTIME_DIR="$tmp/runtime" systemd-analyze --user security --offline=true "$tmp/ambrelnode.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
echo "exposure: system unit $sys, user unit $usr (0 safest, 10 most exposed)"
check "system unit exposure at most 2.5" awk -v e="$sys" 'BEGIN { exit !(e != "" && e <= 2.5) }'
check "user unit exposure measured" test -n "$usr"

# What the units promise about the process.
unit_has() { grep -qx "$2" "$src/packaging/systemd/$1"; }
check "system unit runs as the instance's user" unit_has ambrelnode@.service 'User=%i'
for u in ambrelnode@.service ambrelnode.service; do
  check "$u starts the node headless" unit_has "$u" 'ExecStart=/usr/bin/ambrelnode run --tray=false'
  check "$u restarts on failure" unit_has "$u" 'Restart=on-failure'
  check "$u stops with SIGTERM" unit_has "$u" 'KillSignal=SIGTERM'
done
home="$tmp/home"
mkdir -p "$home"
status_ok() {
  env -i HOME="$home" PATH=/usr/bin:/bin "$bin" status --tray=false --server http://127.0.0.1:9 >"$tmp/status.out" 2>&1 ||
    { cat "$tmp/status.out"; return 1; }
}
check "the program takes the units' flags" status_ok

# The man page: renders cleanly and names every command of the usage text.
man_clean() {
  local warn
  warn="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$src/packaging/man/ambrelnode.1" 2>&1 >/dev/null)"
  [ -z "$warn" ] || { echo "$warn"; return 1; }
}
check "man page renders without warnings" man_clean
commands="$("$bin" help 2>&1 | sed -n '/^Commands/,/^$/p' | awk 'NF && !/^Commands/ { print $1 }')"
flags="$("$bin" help 2>&1 | sed -n '/^Flags/,/^$/p' | grep -o -- '^  --[a-z-]*' | tr -d ' ')"
for c in $commands; do
  check "man page describes $c" grep -q "^\.B[IR]* $c\b\|^\.B[IR]* \"*$c\"* " "$src/packaging/man/ambrelnode.1"
done
for f in $flags; do
  escaped="${f//-/\\\\-}"
  check "man page describes $f" grep -q "^\.B[IR]* $escaped\b" "$src/packaging/man/ambrelnode.1"
done

# The completion, driven as bash drives it.
complete_words() {  # complete_words <words...>: what TAB offers for the last word
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _ambrelnode ambrelnode "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' _ "$src/packaging/completion/ambrelnode" "$@"
}
expect_completion() {  # expect_completion "<offered>" <words...>
  local want="$1"; shift
  local got; got="$(complete_words "$@")"
  [ "$got" = "$want" ] || { echo "  for '$*': got '$got', want '$want'"; return 1; }
}
check "completes command names" expect_completion "public publish " ambrelnode pu
check "completes on and off" expect_completion "off on " ambrelnode publish ""
check "completes restore's own flag" expect_completion "--force " ambrelnode restore x.tar.gz --fo
check "completes forget-identity's own flag" expect_completion "--yes " ambrelnode forget-identity --y
check "completes the common flags" expect_completion "--data-dir " ambrelnode status --da
check "completes boolean values" expect_completion "false " ambrelnode run --tray=f
all="$(complete_words ambrelnode "" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')"
want="$(printf '%s\n' $commands | sort | tr '\n' ' ')"
check "completion offers exactly the usage text's commands" test "$all" = "$want"
for f in $flags; do
  check "completion offers $f" expect_completion "$f " ambrelnode status "$f"
done

[ "$failures" -eq 0 ]
