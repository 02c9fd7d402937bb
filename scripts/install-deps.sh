#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test varnek; quiet when they are all there.
set -euo pipefail

packages=(cmake make g++ pkg-config qt6-base-dev qt6-serialport-dev libmodbus-dev fonts-dejavu-core fonts-wqy-zenhei
    libqcustomplot-dev libpng-dev poppler-utils dpkg-dev lintian file desktop-file-utils appstream libsystemd-dev systemd
    libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl locales tzdata "$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The log reader's tests read numbers under a locale whose decimal mark is a comma.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
    echo "Generating the de_DE.UTF-8 locale"
    $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
