#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it. The page comes
# from the `ui` folder of the source tree unless one lies beside the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DTEMDIX_BUILD_TESTS=OFF -DTEMDIX_BUILD_BENCH=OFF
cmake --build build --target temdix
exec ./build/temdix
