#!/usr/bin/env bash
# Installs what the tests need (Debian, as root), builds a normal and a
# sanitizer configuration from scratch and runs the whole suite in both.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make ninja-build ccache libgtest-dev libgmock-dev libbenchmark-dev dosfstools mtools util-linux jq groff-base man-db)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
for config in normal sanitize; do
  dir=build-test-$config
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [[ $config == sanitize ]] && flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOS_SANITIZE=ON)
  cmake -B "$dir" -S . "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # Many tests wait on child processes and syncs: run more of them than cores.
  (cd "$dir" && ctest --output-on-failure -j"$((jobs * 2))")
done
echo "all tests passed in both configurations"
