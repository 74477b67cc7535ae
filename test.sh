#!/usr/bin/env bash
# Installs what the tests need (Debian, as root), builds a normal and a
# sanitizer configuration and runs the whole suite in both. Prints one line
# for each build and for each test program in each configuration, every
# failure in full, and a last summary line.
set -euo pipefail
cd "$(dirname "$0")"
started=$SECONDS
export LC_NUMERIC=C  # the summary lines format decimal seconds

packages=(cmake g++ ninja-build ccache libgtest-dev libgmock-dev libbenchmark-dev dosfstools mtools util-linux fdisk jq
          groff-base man-db)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
# The test sources compile alike in both configurations: the cache builds
# them once (tests/CMakeLists.txt).
export CCACHE_DIR=$PWD/build-test-ccache CCACHE_NOHASHDIR=1
failed=0
total=0

# Each test program runs whole, split into shards that run side by side:
# one process a shard, not one a test (a sanitized process costs 0.1 s to
# start and end). Heavy programs get more shards and start first; the
# tests of other kinds (not GoogleTest programs) run through ctest.
declare -A shards=([maker_tests]=3 [mover_tests]=6 [hostile_tests]=3 [platform_tests]=2)
# The programs that make large sparse images and sync: memory costs nothing.
declare -A in_memory=([mover_tests]=1 [hostile_tests]=1)

run_shard() {  # DIR PROGRAM INDEX COUNT TMPDIR
  local dir=$1 program=$2 index=$3 count=$4 tmp=$5
  TMPDIR=$tmp GTEST_TOTAL_SHARDS=$count GTEST_SHARD_INDEX=$index timeout 1800 "$dir/bin/$program" \
    >"$dir/shards/$program.$index.log" 2>&1
  echo $? >"$dir/shards/$program.$index.status"
}
export -f run_shard

# PROGRAM.TEST names from ctest: the GoogleTest programs, heavy ones first,
# and the patterns of the other tests.
gtest_programs() {
  local dir=$1
  (cd "$dir" && ctest -N) | sed -nE 's/^ *Test +#[0-9]+: ([^.]+)\..*/\1/p' | sort -u | while read -r program; do
    [[ -x $dir/bin/$program ]] && echo "${shards[$program]:-1} $program"
  done | sort -rn | awk '{print $2}'
}

# "PROGRAM TESTS FAILED SECONDS SKIPPED" lines, one line each, as printed.
report() {
  local config=$1 program count bad seconds skipped
  while read -r program count bad seconds skipped; do
    printf '%-9s %-20s %4d tests  %s  %7.1f s of test time%s\n' "$config" "$program" "$count" \
      "$( ((bad)) && echo "$bad FAILED" || echo "passed  ")" "$seconds" \
      "$( ((skipped)) && echo " ($skipped sampled out)")"
  done
}

# One line a GoogleTest program from its shards' logs; failed tests in full.
summarize_shards() {
  local config=$1 dir=$2 program=$3 failed_here=0 log status
  awk -v program="$program" '
    /^\[==========\] [0-9]+ tests? from .* ran\./ { ran += $2; t = $0; sub(/.*\(/, "", t); ms += t + 0 }
    /^\[  SKIPPED \] [0-9]+ tests?,/ { skipped += $4 }
    /^\[  FAILED  \] [0-9]+ tests?,/ { failed += $4 }
    END { print program, ran + 0, failed + 0, ms / 1000, skipped + 0 }' "$dir"/shards/"$program".*.log | report "$config"
  for log in "$dir"/shards/"$program".*.log; do
    status=$(cat "${log%.log}.status")
    ((status == 0)) && continue
    failed_here=1
    if grep -q '^\[  FAILED  \] [0-9]* tests\?,' "$log"; then
      # Each failed test from its RUN line to its FAILED line.
      awk '/^\[ RUN      \]/ { buffer = "" } { buffer = buffer $0 "\n" }
           /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { printf "%s", buffer; buffer = "" }' "$log"
    else
      cat "$log"
      echo "$program: shard ${log%.log}: exit status $status"
    fi
  done
  return $failed_here
}

# One line per test program from a ctest log: tests are named PROGRAM.TEST.
summarize_ctest() {
  local config=$1 log=$2
  awk '
    match($0, /Test +#[0-9]+: [^ ]+ /) {
      split(substr($0, RSTART, RLENGTH), f, " ")
      name = f[3]; program = name; sub(/\..*/, "", program)
      if (!(program in count)) order[++n] = program
      count[program]++
      if ($0 ~ /Passed +[0-9.]+ sec/) { t = $0; sub(/.*Passed +/, "", t); time[program] += t + 0 }
      else bad[program]++
    }
    END { for (i = 1; i <= n; i++) print order[i], count[order[i]], bad[order[i]] + 0, time[order[i]] + 0, 0 }' "$log" |
    report "$config"
  # The failed tests with everything they printed.
  awk '
    /^ *Start +[0-9]+:/ || /Test +#[0-9]+: / { show = 0 }
    /Test +#[0-9]+: / && !/Passed +[0-9.]+ sec/ { show = 1 }
    /^[0-9]+% tests passed/ { show = 0 }
    show' "$log"
}

for config in normal sanitize; do
  dir=build-test-$config
  flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DDOS_TESTS=ON)
  [[ $config == sanitize ]] && flags+=(-DDOS_SANITIZE=ON)
  build_started=$SECONDS
  if [[ -f $dir/CMakeCache.txt && ! -f $dir/build.ninja ]]; then rm -rf "$dir"; fi
  mkdir -p "$dir"
  if ! { cmake -B "$dir" -S . "${flags[@]}" && cmake --build "$dir" -j"$jobs"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    echo "$config: the build failed (log above, also in $dir/build.log)"
    exit 1
  fi
  printf '%-9s %-20s built in %d s\n' "$config" build $((SECONDS - build_started))

  # Sanitizers look for faults in the code that the cases of a fault sweep
  # share: there a sample of them runs (every one in the normal configuration).
  stride=1
  [[ $config == sanitize ]] && stride=5
  rm -rf "$dir/shards" && mkdir -p "$dir/shards"
  mapfile -t programs < <(gtest_programs "$dir")
  for program in "${programs[@]}"; do
    count=${shards[$program]:-1} tmp=${TMPDIR:-/tmp}
    [[ -n ${in_memory[$program]:-} && -d /dev/shm ]] && tmp=/dev/shm
    for ((index = 0; index < count; index++)); do echo "$dir $program $index $count $tmp"; done
  done | DOS_TEST_SWEEP_STRIDE=$stride xargs -P "$((jobs * 2))" -L1 bash -c 'run_shard "$@"' run_shard
  for program in "${programs[@]}"; do
    summarize_shards "$config" "$dir" "$program" || failed=1
  done
  others=$(printf '%s|' "${programs[@]}")
  if ! (cd "$dir" && ctest -E "^(${others%|})\\." --output-on-failure -j"$((jobs * 2))" >ctest.log 2>&1); then
    failed=1
  fi
  summarize_ctest "$config" "$dir/ctest.log"
  total=$((total + $(cat "$dir"/shards/*.log | grep -E '^\[==========\] [0-9]+ tests? from .* ran\.' |
    awk '{n += $2} END {print n + 0}') + $(grep -cE 'Test +#[0-9]+: ' "$dir/ctest.log" || true)))
done

elapsed=$((SECONDS - started))
if ((failed)); then
  echo "FAILED: see the failures above ($total tests run in $((elapsed / 60)) min $((elapsed % 60)) s)"
  exit 1
fi
echo "all $total tests passed in both configurations in $((elapsed / 60)) min $((elapsed % 60)) s"
