#!/usr/bin/env bash
# Our tools against mtools on the same images and the same work, timed in one
# hyperfine run each. Images live in /dev/shm (or $BENCH_DIR) so that neither
# side pays for the disk. Usage: bench/compare.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
for p in hyperfine mtools dosfstools strace; do
  dpkg -s "$p" >/dev/null 2>&1 || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
done
cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=Release -DDOS_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target dosstat relok sprout >/dev/null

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

# dosstat +glob '**/*.c' over the same tree against mdir -/ -b.
for d in 1 7 42; do mcopy -Q "$work/src/TREE/D$d/F1.TXT" "x:/TREE/D$d/HELLO.C"; done
echo
hyperfine --warmup 2 --runs 10 \
  -n "dosstat +glob **/*.c" "$build/bin/dosstat +glob 'C:/TREE/**/*.c' >/dev/null" \
  -n "mdir -/ -b" "mdir -/ -b x: >/dev/null"

# relok against mmove, the same move on a 32 MiB image and on a 1 GiB image
# whose source and target parents hold 2,000 entries each.
move_bench() {
  local size_kb=$1 entries=$2 name=$3
  local base=$work/$name-base.img img=$work/$name.img
  /sbin/mkfs.fat -C -F 16 "$base" "$size_kb" >/dev/null
  echo "drive x: file=\"$base\"" >"$MTOOLSRC"
  mmd x:/SRC x:/DST x:/SRC/MOVEME x:/SRC/MOVEME/INNER
  if ((entries > 0)); then
    rm -rf "$work/fill" && mkdir -p "$work/fill/SRC" "$work/fill/DST"
    for i in $(seq 1 "$entries"); do : >"$work/fill/SRC/S$i.TXT"; : >"$work/fill/DST/T$i.TXT"; done
    mcopy -s -Q "$work/fill/SRC" "$work/fill/DST" x:/
  fi
  echo "drive x: file=\"$img\"" >"$MTOOLSRC"
  export DOS_DRIVE_C=$img
  echo
  echo "move on $name ($size_kb KiB, $entries entries in each parent):"
  hyperfine -N --warmup 3 --runs 30 --prepare "cp $base $img" \
    -n relok "$build/bin/relok C:/SRC/MOVEME C:/DST/MOVED" \
    -n mmove "mmove x:/SRC/MOVEME x:/DST/MOVED"
  for tool in relok mmove; do
    cp "$base" "$img"
    if [[ $tool == relok ]]; then cmd=("$build/bin/relok" C:/SRC/MOVEME C:/DST/MOVED); else cmd=(mmove x:/SRC/MOVEME x:/DST/MOVED); fi
    # -y names each descriptor's file, so only reads of the image count.
    strace -f -y -e trace=pread64,read -o "$work/trace" "${cmd[@]}"
    bytes=$(grep -F "<$img>" "$work/trace" | awk -F'= ' '{s+=$NF} END {print s+0}')
    echo "$tool reads $bytes bytes of the image"
  done
}
move_bench 32768 0 small
move_bench 1048576 2000 large

# What relok's syncs cost where a sync reaches a disk.
if [[ -d /var/tmp ]]; then
  disk=$(mktemp -d /var/tmp/dosbench.XXXXXX)
  cp "$work/small-base.img" "$disk/base.img"
  export DOS_DRIVE_C=$disk/w.img
  echo
  echo "relok on a disk-backed image (syncs included):"
  hyperfine -N --warmup 3 --runs 30 --prepare "cp $disk/base.img $disk/w.img" \
    -n "relok, disk" "$build/bin/relok C:/SRC/MOVEME C:/DST/MOVED"
  rm -rf "$disk"
fi

# sprout -p making 1,000 directories in one call against mmd making the same.
base=$work/sprout-base.img
/sbin/mkfs.fat -C -F 16 "$base" 32768 >/dev/null
img=$work/sprout.img
echo "drive x: file=\"$img\"" >"$MTOOLSRC"
export DOS_DRIVE_C=$img
ours=() theirs=()
for t in $(seq 0 9); do
  theirs+=("x:/T$t")
  for s in $(seq 0 98); do ours+=("C:/T$t/S$s"); theirs+=("x:/T$t/S$s"); done
done
printf '#!/bin/sh\nexec %s -p %s\n' "$build/bin/sprout" "${ours[*]}" >"$work/sprout.sh"
printf '#!/bin/sh\nexec mmd %s\n' "${theirs[*]}" >"$work/mmd.sh"
chmod +x "$work/sprout.sh" "$work/mmd.sh"
echo
echo "1,000 directories in one call:"
hyperfine -N --warmup 1 --runs 10 --prepare "cp $base $img" -n "sprout -p" "$work/sprout.sh" -n mmd "$work/mmd.sh"
