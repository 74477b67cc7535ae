#!/usr/bin/env bash
# Our tools against mtools on the same images and the same work, timed in one
# hyperfine run each. Images live in /dev/shm (or $BENCH_DIR) so that neither
# side pays for the disk. Usage: bench/compare.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
for p in hyperfine mtools dosfstools; do
  dpkg -s "$p" >/dev/null 2>&1 || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
done
cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=Release -DDOS_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target dosstat >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/dosbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$work/mtoolsrc

# A 10,000-entry tree: 100 directories of 99 files each under TREE.
image=$work/tree.img
/sbin/mkfs.fat -C -F 16 "$image" 65536 >/dev/null
echo "drive x: file=\"$image\"" >"$MTOOLSRC"
mkdir -p "$work/src/TREE"
for d in $(seq 1 100); do
  mkdir "$work/src/TREE/D$d"
  for f in $(seq 1 99); do echo "$d $f" >"$work/src/TREE/D$d/F$f.TXT"; done
done
mcopy -s -Q "$work/src/TREE" x:/
mdir -/ -b x: | sed 's|^X:|C:|; s|/$||' >"$work/paths"
echo "image: 32 MiB FAT16, $(wc -l <"$work/paths") paths"

export DOS_DRIVE_C=$image
hyperfine --warmup 2 --runs 10 --export-markdown "$work/status.md" \
  -n "dosstat, every path" "$build/bin/dosstat \$(cat $work/paths) >/dev/null" \
  -n "mdir -/" "mdir -/ x: >/dev/null"
cat "$work/status.md"
