#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer (build/fuzz), then runs each for FUZZ_SECONDS.
# A crash, a sanitizer report, a failed check, a hang or an allocation beyond
# 2 GB fails the target; libFuzzer keeps its input under build/fuzz/crashes/<target>/.
# Every reader is linear in its input (64 KB at most here, well under a
# millisecond each), so one input that takes 2 s counts as a hang: a scan
# that is quadratic in a header's length takes several on the seed headers.
# Inputs that add coverage go to build/fuzz/corpus/<target>/; the checked-in
# seeds in tests/fuzz/corpus/<target>/ are only read.
set -eu
cd "$(dirname "$0")/.."
venv=${1:-.venv}
seconds=${FUZZ_SECONDS:-60}
build=build/fuzz

# clang, then the compiler-rt (libFuzzer, sanitizers) and libomp packages of its version.
tools/ensure_debian.sh clang
llvm=$(clang -dumpversion | cut -d. -f1)
tools/ensure_debian.sh "libclang-rt-$llvm-dev" "libomp-$llvm-dev"

"$venv/bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$venv/bin/ninja" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVIL_BUILD_PYTHON=OFF -DKAVIL_BUILD_TESTS=OFF -DKAVIL_SANITIZE=ON -DKAVIL_FUZZ=ON >/dev/null
"$venv/bin/cmake" --build "$build" --target kavil_fuzzers

targets=${FUZZ_TARGETS:-$(for f in tests/fuzz/*.cpp; do basename "$f" .cpp; done)}
export UBSAN_OPTIONS=print_stacktrace=1
failed=()
printf '%-20s %12s  %s\n' target 'execs/s' result
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/crashes/$t" "$build/logs"
  log="$build/logs/$t.log"
  status=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=2 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t/" "$build/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    printf '%-20s %12s  clean\n' "$t" "${rate:-?}"
  else
    printf '%-20s %12s  FAILED (exit %s), input kept in %s\n' "$t" "${rate:-?}" "$status" "$build/crashes/$t/"
    grep -m 20 -E 'ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written' "$log" || tail -20 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]} (logs in $build/logs/)"
  exit 1
fi
