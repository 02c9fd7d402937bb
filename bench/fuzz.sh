#!/usr/bin/env bash
# Builds the reply fuzzer with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# it for a fixed time (default 60 s): bench/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-14 libclang-rt-14-dev
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out/corpus"
qt_flags=$(pkg-config --cflags Qt6Core Qt6SerialPort)
qt_libs=$(pkg-config --libs Qt6Core Qt6SerialPort)
clang++-14 -std=c++17 -O1 -g -fPIC -I. $qt_flags \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    bench/fuzz_reply.cpp bench/number_reference.cpp link/frame.cpp link/channels.cpp log/log_format.cpp \
    ui/display_text.cpp $qt_libs -o "$out/fuzz_reply"
# Seeds: one sound reply, so mutations start from frames that pass the CRC, and the same behind an echo of the
# request, as a two-wire adapter delivers it.
python3 - "$out/corpus/seed" <<'PY'
import struct, sys
frame = bytes([1, 3, 52]) + b"".join(struct.pack(">f", v) for v in
    (31.5, 24.25, 18.0, 220.5, 33.75, 27.5, 28.0, -3.5, 55.5, 30.25, 1013.25, 2.5, 270.0))
crc = 0xFFFF
for b in frame:
    crc ^= b
    for _ in range(8):
        crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
reply = frame + struct.pack("<H", crc)
open(sys.argv[1], "wb").write(reply)
open(sys.argv[1] + "-echo", "wb").write(bytes.fromhex("01030000001AC401") + reply)
PY
"$out/fuzz_reply" -max_total_time="$seconds" -print_final_stats=1 "$out/corpus" 2>&1 | tail -25
