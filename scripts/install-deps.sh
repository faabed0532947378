#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: asks apt only for what is missing, and refreshes the package
# lists only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git openssl clang lld libclang-rt-14-dev
  # libraries of the core
  nlohmann-json3-dev libasio-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libhowardhinnant-date-dev
  libpcre2-dev libicu-dev libyaml-cpp-dev libarchive-dev zlib1g-dev
  libbz2-dev libzstd-dev libsecret-1-dev libnotify-dev libpulse-dev libiberty-dev
  libcrypt-dev
  libidn2-dev
  # the website relay test reads the generated config.php back with PHP
  php-cli
  # PCI vendor and device names for the graphics survey
  pci.ids
  # platform shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libcairo2-dev libgdk-pixbuf-2.0-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xcompmgr dbus dbus-x11 gnome-keyring xdg-utils
  # real key and pointer input for the window tests
  xdotool
  python3
  # the file search benchmark compares against fdfind
  fd-find
  # zip backups: the reference archiver for the bench, the checker for tests
  zip unzip
  # speech output: the player, the offline voice and its MP3 encoder
  mpg123 espeak-ng sox libsox-fmt-mp3
  # the speech tests' sound server
  pulseaudio pulseaudio-utils
  # the customer service controller's elevation (systemctl and journalctl come with systemd)
  pkexec
)

# The machine image carries Node.js 20 with its own npm; Debian's nodejs is
# only a fallback for a machine without one.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "[install-deps] installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Sources built from npm packages (pinned by their lock files).
bash "$(dirname "${BASH_SOURCE[0]}")/fetch-speech-deps.sh"
