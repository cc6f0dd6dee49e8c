#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, and
# the Czech locale the tests run in.
# Safe to run again: apt-get skips what is already there, and the locale is
# made only when missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # libraries the program links
  libsqlite3-dev nlohmann-json3-dev libicu-dev libssl-dev zlib1g-dev
  libcurl4-openssl-dev ca-certificates libvips-dev libqrcodegencpp-dev libgmime-3.0-dev
  libcairo2-dev libpango1.0-dev libfontconfig-dev libpcre2-dev libuchardet-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libspdlog-dev libgoogle-perftools-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  curl python3 python3-aiosmtpd openssl xvfb xauth libx11-dev poppler-utils sqlite3 zbar-tools
  desktop-file-utils locales
  # a loop-mounted btrfs for the store tests whose lock table names another device
  btrfs-progs
  # the document fonts (metric twins of the faces the documents name)
  fonts-liberation2 fonts-crosextra-carlito fonts-dejavu-extra fonts-dejavu-core
  fonts-open-sans fonts-wine fonts-lato
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests run in the locale a Czech desktop gives the program, where the
# decimal separator is a comma.
if ! locale -a 2>/dev/null | grep -qx 'cs_CZ\.utf8'; then
  if [ -f /etc/locale.gen ]; then
    $SUDO sed -i 's/^# *\(cs_CZ\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  fi
  grep -qxF 'cs_CZ.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    echo 'cs_CZ.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi
