#!/usr/bin/env bash
# Builds the fuzz configuration (clang-14, libFuzzer, address and undefined
# behaviour sanitizers) and runs every fuzz target for SECONDS each, one after
# the other, starting from its seeds (its kept crashes left out). A target that finds something is
# started again for the rest of its time, so one run can keep several
# findings. Prints executions, edges and findings per target.
#
#   tests/fuzz/run_fuzzers.sh [SECONDS] [TARGET...]
#
# FUZZ_BUILD   build folder            (default: build-fuzz beside the repository)
# FUZZ_CORPUS  corpora and findings    (default: /tmp/fuzz-corpus; never inside the work tree)
# FUZZ_JOBS    parallel compile jobs   (default: 2)
# FUZZ_NO_BUILD=1  runs the targets already in FUZZ_BUILD
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(status_fuzz stream_fuzz expand_fuzz mkdir_fuzz relocate_fuzz pattern_fuzz)
build=${FUZZ_BUILD:-$(dirname "$repo")/build-fuzz}
corpus_root=${FUZZ_CORPUS:-/tmp/fuzz-corpus}
case "$(realpath -m "$corpus_root")/" in
"$repo"/*) echo "run_fuzzers: FUZZ_CORPUS must lie outside the work tree" >&2; exit 2 ;;
esac

if [[ -z ${FUZZ_NO_BUILD:-} ]]; then
  for tool in clang-14 clang++-14; do
    command -v "$tool" >/dev/null || { echo "run_fuzzers: $tool missing (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 2; }
  done
  CC=clang-14 CXX=clang++-14 cmake -B "$build" -S "$repo" -DDOS_FUZZ=ON -DDOS_SANITIZE=ON -DDOS_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${FUZZ_JOBS:-2}" --target "${targets[@]}" >/dev/null
fi

# These targets keep runs the machine stops from leak detection themselves;
# libFuzzer's second look at every such run would only cost time.
declare -A options=([mkdir_fuzz]=-detect_leaks=0 [relocate_fuzz]=-detect_leaks=0)

printf '%-14s %12s %8s %7s  %s\n' target executions edges exec/s findings
for target in "${targets[@]}"; do
  corpus=$corpus_root/$target
  findings=$corpus_root/$target-findings
  mkdir -p "$corpus" "$findings"
  # Kept crashes are replayed by the test suite; started from, they would
  # stop the fuzzer at once until they are fixed.
  find "$repo/tests/fuzz/seeds/$target" -type f ! -name 'crash-*' -exec cp -n -t "$corpus" {} +
  log=$corpus_root/$target.log
  : >"$log"
  executions=0 edges=0 start=$(date +%s) restarts=0
  while :; do
    left=$((start + seconds - $(date +%s)))
    ((left > 0 && restarts < 20)) || break
    # Standard streams closed: relok and sprout report every refusal there.
    status=0
    "$build/bin/$target" "$corpus" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$findings/" ${options[$target]:-} >"$log.run" 2>&1 || status=$?
    cat "$log.run" >>"$log"
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log.run" | tail -1 | grep -o '[0-9]*$' || true)
    executions=$((executions + ${runs:-0}))
    cov=$(grep -o 'cov: [0-9]*' "$log.run" | tail -1 | grep -o '[0-9]*$' || true)
    edges=${cov:-$edges}
    ((status == 0)) && break
    # A finding in the starting corpus would only be found again.
    grep -q INITED "$log.run" || break
    restarts=$((restarts + 1))
  done
  rm -f "$log.run"
  elapsed=$(($(date +%s) - start))
  found=$(find "$findings" -type f | wc -l)
  printf '%-14s %12d %8d %7d  %d in %s\n' "$target" "$executions" "$edges" $((executions / (elapsed ? elapsed : 1))) \
    "$found" "$findings"
done
