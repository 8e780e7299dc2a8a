#!/usr/bin/env bash
# Builds everything and runs every test (GoogleTest and Qt Test through ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD_DIR"
source scripts/test-env.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600
