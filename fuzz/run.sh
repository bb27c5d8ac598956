#!/usr/bin/env bash
# Runs every fuzz target of BUILD for SECONDS each, JOBS of them at a time,
# on the corpora that seeds.sh wrote (and that the runs grow). Prints, per
# target, the executions run and the crashes found, and fails when any
# target found one. Crashing inputs are kept in BUILD/artifacts/<target>/,
# the output of each run in BUILD/logs/<target>.log. A target with a
# dictionary in fuzz/dict/ gets it.
#
#   fuzz/run.sh BUILD SECONDS JOBS [TARGET...]    (all targets by default)
set -euo pipefail

build=$1
seconds=$2
jobs=$3
shift 3
targets=(bmp gif jpeg png tiff webp resample drop width)
[ $# -eq 0 ] || targets=("$@")

mkdir -p "$build/logs"
here=$(cd "$(dirname "$0")" && pwd)
export here
# The job's memory budget as imaging/limits.cpp reckons it (the smaller of
# 1 GiB and a quarter of physical memory), in MiB, and 512 MiB more.
mem_mib=$(( $(sed -n 's/^MemTotal: *\([0-9]*\) kB/\1/p' /proc/meminfo) / 1024 ))
budget_mib=$(( mem_mib / 4 < 1024 ? mem_mib / 4 : 1024 ))
rss_limit_mb=$(( budget_mib + 512 ))
export rss_limit_mb
run_one() {
  local build=$1 seconds=$2 target=$3
  local artifacts=$build/artifacts/$target
  mkdir -p "$artifacts" "$build/corpus/$target"
  local dict=()
  [ -f "$here/dict/$target.dict" ] && dict=(-dict="$here/dict/$target.dict")
  # A bomb is a finding: an input that takes over 5 s, or makes the run
  # hold more than a job may (the memory budget, plus room for the
  # sanitizers' shadow and quarantine), ends the run like a crash, and so
  # does a leak. A single allocation over the limit does too.
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb="$rss_limit_mb" \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "$build/corpus/$target" \
    >"$build/logs/$target.log" 2>&1 || true
}
export -f run_one

started=$(date +%s)
# The artifacts of earlier runs stay; only those of this run are counted.
stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$build" "$seconds" {}

failed=0
printf '%-10s %14s %8s  %s\n' target executions crashes "corpus"
for target in "${targets[@]}"; do
  log=$build/logs/$target.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
  crashes=$(find "$build/artifacts/$target" -type f -newer "$stamp" | wc -l)
  units=$(find "$build/corpus/$target" -type f | wc -l)
  printf '%-10s %14s %8s  %s\n' "$target" "${execs:-?}" "$crashes" "$units"
  if [ -z "$execs" ]; then
    failed=1
    echo "           did not run; see $log"
  elif [ "$crashes" -gt 0 ]; then
    failed=1
    find "$build/artifacts/$target" -type f -newer "$stamp" -printf '           %p\n'
  fi
done
echo "fuzzing took $(( $(date +%s) - started )) s"
exit $failed
