#!/usr/bin/env bash
# Installs what is missing, builds varnek in Release into build/ and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVARNEK_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target varnek
exec build/varnek
