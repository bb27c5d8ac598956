#!/usr/bin/env bash
# Runs the benchmarks against a build made with -DORNAVEL_BENCH=ON:
#
#   bash bench/run.sh BUILD_FOLDER
#
# One section per harness; add a harness as one more function and one more
# line at the bottom. Timings on a shared machine vary from run to run, which
# is why each comparison runs its sides one right after the other.
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_FOLDER}
here=$(cd "$(dirname "$0")" && pwd)
# Debian's interpreter, the one python3-pil belongs to (another python3 may
# come first on PATH).
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

section() { printf '\n=== %s ===\n' "$1"; }

# The Lanczos-3 resampler against Pillow's Image.resize(..., LANCZOS) on the
# same pixels, source by source: each of ours right before Pillow's.
resampler() {
  section "Lanczos-3 resampler"
  local sources=(rgb8_4000x3000 rgba8_4000x3000 rgb16_4000x3000 rgb8_800x600)
  mkdir -p "$work/resample/sources"
  "$build/bench/resample_bench" --write-sources="$work/resample/sources"
  for source in "${sources[@]}"; do
    "$build/bench/resample_bench" --benchmark_filter="/$source/" --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true \
      --benchmark_out="$work/resample/ours-$source.json" --benchmark_out_format=json
    "$python" "$here/pillow_resample.py" "$work/resample/sources" "$work/resample/pillow-$source.json" "$source"
  done
  echo
  "$python" "$here/compare_resample.py" "$work/resample"
}

# The whole resize job, one process per file, beside Pillow, libvips,
# ImageMagick and a plain decode, all taking turns on the same files (made in
# bench/corpus/ on first use).
whole_job() {
  section "Whole resize job"
  "$python" "$here/job_compare.py" "$build/bench" --runs "${JOB_RUNS:-7}"
}

# Hostile inputs, class by class, beside Pillow and libvips, and beside the
# same driver built from an earlier commit when ORNAVEL_BEFORE_JOB names it.
hostile() {
  section "Hostile inputs"
  "$python" "$here/hostile_compare.py" "$build/bench" --runs "${HOSTILE_RUNS:-1}"
}

# One drop of 34 files through the batch scheduler, beside the same jobs one
# by one, Pillow's loop, libvips file by file and xargs -P of each, on all
# cores and then on two (pinned with taskset).
batch() {
  section "Batch of many files"
  "$python" "$here/batch_compare.py" "$build/bench" --runs "${BATCH_RUNS:-3}"
  if [ "$(nproc)" -gt 2 ]; then
    echo
    taskset -c 0,1 "$python" "$here/batch_compare.py" "$build/bench" --runs "${BATCH_RUNS:-3}"
  fi
}

resampler
whole_job
hostile
batch
