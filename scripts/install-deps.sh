#!/usr/bin/env bash
# Installs every Debian package (and the npm packages of the browser tests)
# that building, running and testing ambrelnode needs. Safe to run again.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make
  clang libclang-rt-14-dev
  # libraries
  libexpected-dev libfmt-dev libssl-dev libusrsctp-dev zlib1g-dev
  nlohmann-json3-dev libcurl4-openssl-dev libboost-dev
  libre2-dev libarchive-dev libsecret-1-dev libglib2.0-dev
  # thumbnails: scaled JPEG decoding and encoding, PNG, GIF
  libjpeg62-turbo-dev libpng-dev libgif-dev
  # the desktop module loaded at run time (tray and settings window)
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # settings page: QR code as PNG, the Inter font compressed to WOFF2 at build time
  libqrencode-dev libpng-dev fonts-inter woff2
  libgtest-dev libgmock-dev googletest
  # UPnP IGD client for router port mapping
  libminiupnpc-dev
  # real peers and tools used by the tests
  curl dbus gnome-keyring libsecret-tools
  # recording desktop services on private buses, a virtual display
  python3-dbus python3-gi xvfb xdotool x11-utils
  iproute2 coturn chromium firefox-esr
  # a real home router for the port-mapping tests (UPnP IGD, NAT-PMP, PCP)
  miniupnpd miniupnpd-nftables nftables iptables
  # a second WebRTC implementation for the interoperability tests
  python3-aiortc
  # preview server benchmark (bench/preview_bench.sh)
  wrk nginx
  # path benchmark: a delay/loss emulator on NFQUEUE (bench/path_emulator.cpp)
  libnetfilter-queue-dev iptables
  # content types by extension for the fetch channel (/etc/mime.types)
  media-types
  # service units, Debian packages, man page and shell completion (checked by tests)
  systemd dpkg-dev lintian man-db groff-base bash-completion
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Node.js with npm may come from another packaging that bundles npm; take
# Debian's only when neither is there.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser-side test tooling (playwright-core drives Debian's chromium,
# puppeteer-core its firefox-esr; the service double uses ws). Installed into tests/node_modules from the lock file.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/package.json" ]; then
  if [ ! -d "$here/tests/node_modules" ] || [ "$here/tests/package.json" -nt "$here/tests/node_modules/.stamp" ]; then
    (cd "$here/tests" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.stamp)
  fi
fi
