#!/usr/bin/env bash
# Installs what is missing, builds varnek and its test suite, and runs the suite with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVARNEK_BUILD_TESTS=ON
cmake --build build -j"$(nproc)"
# No display is needed: widgets render offscreen.
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)")
