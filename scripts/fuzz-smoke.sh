#!/usr/bin/env bash
# Builds every libFuzzer target (clang, build-fuzz/) and runs each for a few
# seconds on its seed corpus (fuzz/corpus/<target>/, when there is one), so
# that no target stops building or crashes unnoticed. Fails on the first
# build error, and after all runs when any target crashed, leaked or timed
# out; the failing input is kept and named.
#   FUZZ_SECONDS  run time per target (default 3)
#   FUZZ_BUILD    the build folder (default build-fuzz)
#   JOBS          parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-3}
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DAMBREL_FUZZ=ON -DAMBREL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz-smoke: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ambrel-fuzz-smoke.XXXXXX")
failed=()
for t in "${targets[@]}"; do
  out="$work/$t"
  mkdir -p "$out/new"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/" -print_final_stats=0)
  dict="fuzz/${t#fuzz_}.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  corpora=("$out/new")
  [ -d "fuzz/corpus/$t" ] && corpora+=("fuzz/corpus/$t")
  # New inputs go to the scratch folder, never into the seed corpus.
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$build/fuzz/$t" "${args[@]}" "${corpora[@]}" >"$out/log" 2>&1; then
    echo "fuzz-smoke: $t ok"
  else
    echo "fuzz-smoke: $t FAILED" >&2
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$out/log" | head -20 >&2 || true
    failed+=("$t")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz-smoke: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]} (logs and inputs in $work)" >&2
  exit 1
fi
rm -rf "$work"
echo "fuzz-smoke: ${#targets[@]} targets ran ${seconds}s each"
