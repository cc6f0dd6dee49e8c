#!/usr/bin/env bash
# Builds and runs the benchmarks. ImageMagick is installed only to give the
# photo benchmark its point of comparison; the program does not use it.
set -euo pipefail
cd "$(dirname "$0")/.."
# A stand-in named convert may come first on PATH; only the real one counts.
have_imagemagick() {
    local c
    for c in $(type -ap convert); do
        "$c" -version 2>/dev/null | grep -q ImageMagick && return 0
    done
    return 1
}
if ! have_imagemagick; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update && apt-get install -y imagemagick
    else
        sudo apt-get update && sudo apt-get install -y imagemagick
    fi
fi
cmake -S . -B build -G Ninja
cmake --build build --target temdix_bench
build/bench/temdix_bench "$@"
