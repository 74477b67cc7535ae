#!/usr/bin/env bash
# Installs what the tests need (Debian, as root), builds a normal and a
# sanitizer configuration and runs the whole suite in both. Prints one line
# for each build and for each test program in each configuration, every
# failure in full, and a last summary line.
set -euo pipefail
cd "$(dirname "$0")"
started=$SECONDS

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

# One line per test program from a ctest log: tests are named PROGRAM.TEST.
summarize() {
  local config=$1 log=$2
  awk -v config="$config" '
    match($0, /Test +#[0-9]+: [^ ]+ /) {
      split(substr($0, RSTART, RLENGTH), f, " ")
      name = f[3]; program = name; sub(/\..*/, "", program)
      if (!(program in count)) order[++n] = program
      count[program]++
      if ($0 ~ / Passed +[0-9.]+ sec/) { t = $0; sub(/.*Passed +/, "", t); time[program] += t + 0 }
      else if ($0 ~ / Skipped +[0-9.]+ sec/) skipped[program]++
      else bad[program]++
    }
    END {
      for (i = 1; i <= n; i++) {
        p = order[i]
        printf "%-9s %-20s %4d tests  %s  %7.1f s of test time%s\n", config, p, count[p],
               bad[p] ? sprintf("%d FAILED", bad[p]) : "passed  ", time[p],
               skipped[p] ? sprintf(" (%d sampled out)", skipped[p]) : ""
      }
    }' "$log"
}

# The failed tests with everything they printed.
failures() {
  awk '
    /^ *Start +[0-9]+:/ || /Test +#[0-9]+: / { show = 0 }
    /Test +#[0-9]+: / && !/ (Passed|Skipped) +[0-9.]+ sec/ { show = 1 }
    /^[0-9]+% tests passed/ { show = 0 }
    show' "$1"
}

for config in normal sanitize; do
  dir=build-test-$config
  flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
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

  env=()
  # Sanitizers look for faults in the code that the cases of a fault sweep
  # share: there a sample of them runs (every one in the normal configuration).
  [[ $config == sanitize ]] && env=(DOS_TEST_SWEEP_STRIDE=5)
  log=$dir/ctest.log
  # Many tests wait on child processes and syncs: run more of them than cores.
  if (cd "$dir" && env "${env[@]}" ctest --output-on-failure -j"$((jobs * 2))" >ctest.log 2>&1); then
    :
  else
    failed=1
  fi
  summarize "$config" "$log"
  failures "$log"
  count=$(grep -cE 'Test +#[0-9]+: ' "$log" || true)
  total=$((total + count))
  if ! grep -qE '^100% tests passed' "$log"; then
    failed=1
    grep -E '^[0-9]+% tests passed|^No tests were found' "$log" || tail -5 "$log"
  fi
done

elapsed=$((SECONDS - started))
if ((failed)); then
  echo "FAILED: see the failures above ($total tests run in $((elapsed / 60)) min $((elapsed % 60)) s)"
  exit 1
fi
echo "all $total tests passed in both configurations in $((elapsed / 60)) min $((elapsed % 60)) s"
