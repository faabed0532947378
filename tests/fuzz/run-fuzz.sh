#!/usr/bin/env bash
# Builds the JSON reader's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time. Any crash, hang,
# leak or sanitizer report fails the run; the input that caused it is kept
# in the output folder as crash-* / timeout-* / leak-*.
#
#   run-fuzz.sh SOURCE_DIR OUTPUT_DIR [SECONDS]
#
# The binary is cached in OUTPUT_DIR and rebuilt only when its sources, this
# script or the compiler change. QV_FUZZ_SECONDS overrides SECONDS.
set -euo pipefail

src=$(cd "$1" && pwd)
out=$2
seconds=${QV_FUZZ_SECONDS:-${3:-60}}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx=""
for c in clang++ clang++-14; do
  if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
done
if [ -z "$cxx" ]; then
  echo "[fuzz] clang++ not found (scripts/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi

sources=(
  src/util/json_value.cpp src/util/json_utf8.cpp src/util/json_float.cpp
  src/util/json_error.cpp src/util/json_reader.cpp src/util/json_writer.cpp
  src/util/json_decode.cpp src/config/config.cpp tests/fuzz/json_reader_fuzz.cpp
)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I"$src/src")

bin="$out/json_reader_fuzz"
stamp="$out/json_reader_fuzz.stamp"
key=$( (cd "$src" && cat "${sources[@]}" src/util/json_*.hpp src/util/result.hpp src/config/*.hpp;
        cat "$0"; "$cxx" --version; echo "${flags[*]}") | sha256sum | cut -d' ' -f1)
if [ ! -x "$bin" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$key" ]; then
  echo "[fuzz] building $bin with $cxx"
  objs=()
  pids=()
  for s in "${sources[@]}"; do
    o="$out/$(echo "$s" | tr / _).o"
    "$cxx" "${flags[@]}" -c "$src/$s" -o "$o" &
    pids+=($!)
    objs+=("$o")
  done
  for p in "${pids[@]}"; do wait "$p"; done
  "$cxx" -fsanitize=fuzzer,address,undefined "${objs[@]}" -o "$bin"
  rm -f "${objs[@]}"
  echo "$key" > "$stamp"
fi

# New inputs go to the working corpus; the seeds in the repository stay as they are.
mkdir -p "$out/corpus"
# A fixed seed by default, so a test run explores the same way each time;
# QV_FUZZ_SEED=0 lets libFuzzer pick one.
seed="${QV_FUZZ_SEED:-1}"
echo "[fuzz] running for ${seconds}s (seed $seed)"
exec "$bin" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$out/" -dict="$src/tests/fuzz/json.dict" \
  "$out/corpus" "$src/tests/fuzz/corpus"
