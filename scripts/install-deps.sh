#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test varnek; quiet when they are all there.
set -euo pipefail

packages=(cmake make g++ pkg-config qt6-base-dev qt6-serialport-dev libmodbus-dev fonts-dejavu-core fonts-wqy-zenhei
    libqcustomplot-dev poppler-utils dpkg-dev lintian file desktop-file-utils appstream libsystemd-dev systemd
    libmosquitto-dev mosquitto mosquitto-clients openssl libssl-dev "$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
