#!/usr/bin/env bash
# A short fuzzing run: builds the libFuzzer targets of tests/fuzz with clang 16,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/ (or
# $PELKO_FUZZ_BUILD_DIR), then runs each target for SECONDS (default 30).
#   scripts/fuzz.sh [SECONDS] [TARGET...]     targets: settings profiles clip_meta ...
# New inputs collect in <build>/fuzz-corpus/<target>/ (the seeds in
# tests/fuzz/corpus/ stay as they are); a crashing input lands in
# <build>/fuzz-findings/<target>/ and the run ends with a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELKO_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-30}
shift $(( $# > 0 ? 1 : 0 ))
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2; }

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DPELKO_FUZZ=ON >/dev/null
cmake --build "$build" --target pelko_fuzzers -j"${PELKO_JOBS:-$(nproc)}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$root/tests/fuzz/corpus" && ls)
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t" findings="$build/fuzz-findings/$t"
  mkdir -p "$corpus" "$findings"
  echo "== $t: $seconds s"
  # -timeout: an input that takes 10 s is a hang worth keeping.
  if ! "$build/tests/fuzz/pelko_fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "$root/tests/fuzz/corpus/$t" 2>"$build/fuzz-$t.log"; then
    failed+=("$t")
    tail -n 40 "$build/fuzz-$t.log"
  else
    grep -E '^(Done|stat::number_of_executed_units)' "$build/fuzz-$t.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/fuzz-findings/, logs in $build/fuzz-<target>.log)" >&2
  exit 1
fi
echo "no faults found in ${#targets[@]} targets"
