#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DTEMDIX_BUILD_TESTS=OFF -DTEMDIX_BUILD_BENCH=OFF
cmake --build build
exec ./build/temdix-bridge
