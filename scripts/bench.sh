#!/usr/bin/env bash
# Builds and runs the benchmarks. ImageMagick and python3-reportlab are
# installed only to give the photo and document benchmarks their points of
# comparison; the program uses neither.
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
missing=()
have_imagemagick || missing+=(imagemagick)
/usr/bin/python3 -c "import reportlab" 2>/dev/null || missing+=(python3-reportlab)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update && apt-get install -y "${missing[@]}"
    else
        sudo apt-get update && sudo apt-get install -y "${missing[@]}"
    fi
fi
# Another script may have configured build/ without the benchmarks.
cmake -S . -B build -G Ninja -DTEMDIX_BUILD_BENCH=ON
cmake --build build --target temdix_bench
build/bench/temdix_bench "$@"
