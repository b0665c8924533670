#!/usr/bin/env bash
# Builds the libFuzzer target for the Intel HEX parser (fuzz preset, clang) and
# fuzzes it for a bounded time on a scratch copy of the seed corpus, so the
# checked-in seeds stay as they are.
#   tools/fuzz.sh [seconds]           default 60
# ORV_FUZZ_BUILD_DIR overrides the preset's build directory, ORV_FUZZ_WORK_DIR
# the scratch directory (corpus growth and crash artifacts land there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build_dir=${ORV_FUZZ_BUILD_DIR:-$root/build/fuzz}
work_dir=${ORV_FUZZ_WORK_DIR:-$root/fuzz-corpus-work}

cd "$root"
tools/deps.sh native fuzz
cmake --preset fuzz -B "$build_dir"
cmake --build "$build_dir" --target orv_fuzz_intel_hex

mkdir -p "$work_dir/corpus" "$work_dir/artifacts"
cp -n firmware/fuzz/corpus/* "$work_dir/corpus/"

"$build_dir/firmware/orv_fuzz_intel_hex" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict=firmware/fuzz/intel_hex.dict -print_final_stats=1 \
  -artifact_prefix="$work_dir/artifacts/" \
  "$work_dir/corpus"
