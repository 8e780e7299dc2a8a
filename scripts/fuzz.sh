#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and AddressSanitizer and runs each for a bounded time, two
# at a time (FUZZ_JOBS to change it). Undefined behaviour stops a target as a crash does.
# usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
JOBS="${FUZZ_JOBS:-2}"
bash scripts/setup-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_BUILD_APP=OFF -DKV_BUILD_CLI=OFF -DKV_BUILD_TESTS=OFF -DKV_BUILD_FUZZERS=ON
cmake --build build-fuzz

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

# Runs one target; its report goes to $results/<name>.out, and a failure leaves $results/<name>.failed.
run_target() {
  local target="$1" name work dict=()
  name="$(basename "$target")"
  work="$(mktemp -d)"
  # A target whose input has a grammar may bring the words of it.
  [ ! -e "tests/fuzz/${name#fuzz_}.dict" ] || dict=(-dict="tests/fuzz/${name#fuzz_}.dict")
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$target" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 \
      -timeout=20 -print_final_stats=0 "${dict[@]}" "$work" "tests/fuzz/corpus/${name#fuzz_}" > "$work.log" 2>&1; then
    { echo "fuzz: $name FAILED"; tail -n 60 "$work.log"; } > "$results/$name.out"
    touch "$results/$name.failed"
  else
    { echo "fuzz: $name passed"; grep -E '^Done|#[0-9]+.*DONE' "$work.log" | tail -n 1 || true; } \
      > "$results/$name.out"
  fi
  rm -rf "$work" "$work.log"
}

names=()
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
    wait -n || true
  done
  names+=("$(basename "$target")")
  echo "fuzz: ${names[-1]} for ${SECONDS_PER_TARGET}s"
  run_target "$target" &
done
wait

status=0
for name in "${names[@]}"; do
  cat "$results/$name.out"
  [ ! -e "$results/$name.failed" ] || status=1
done
exit $status
