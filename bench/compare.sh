#!/usr/bin/env bash
# Our tools against mtools on the same images and the same work, timed in one
# hyperfine run per pair, with images on a disk-backed directory ($DISK_DIR,
# default /var/tmp) and in memory ($BENCH_DIR, default /dev/shm). Where a sync
# reaches a disk, mtools's run is followed by one fdatasync of the image
# (`sync -d`), so that both sides end with the work durable. The syncs and
# writes of each program are counted with strace -c, its peak memory with
# /usr/bin/time. Usage: bench/compare.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
for p in hyperfine mtools dosfstools strace time; do
  dpkg -s "$p" >/dev/null 2>&1 || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
done
cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=Release -DDOS_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target dosstat relok sprout >/dev/null
bin=$(cd "$build/bin" && pwd)

shm=$(mktemp -d "${BENCH_DIR:-/dev/shm}/dosbench.XXXXXX")
disk=$(mktemp -d "${DISK_DIR:-/var/tmp}/dosbench.XXXXXX")
trap 'rm -rf "$shm" "$disk"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$shm/mtoolsrc
use_image() { echo "drive x: file=\"$1\"" >"$MTOOLSRC"; export DOS_DRIVE_C=$1; }

# What one run of a command costs in syscalls that reach the disk, and its
# peak resident memory; PREPARE ("" for none) runs before each of the two runs.
costs() {
  local label=$1 prepare=$2; shift 2
  eval "$prepare"
  strace -f -c -o "$shm/strace" -e trace=fdatasync,fsync,pwrite64,pwritev,write "$@" >/dev/null 2>&1 || true
  local syncs writes rss
  syncs=$(awk '$NF=="fdatasync"||$NF=="fsync" {s+=$4} END {print s+0}' "$shm/strace")
  writes=$(awk '$NF=="pwrite64"||$NF=="pwritev" {s+=$4} END {print s+0}' "$shm/strace")
  eval "$prepare"
  rss=$({ /usr/bin/time -f %M "$@" >/dev/null 2>"$shm/time" || true; } && tail -1 "$shm/time")
  echo "$label: $syncs syncs, $writes image writes, peak RSS $rss KiB"
}

# ------------------------------------------------ status of every path
# A 50,000-entry tree: 500 directories of 99 files each under TREE.
tree_image() {
  local image=$1 dirs=$2
  /sbin/mkfs.fat -C -F 16 "$image" 262144 >/dev/null
  rm -rf "$shm/src" && mkdir -p "$shm/src/TREE"
  for d in $(seq 1 "$dirs"); do
    mkdir "$shm/src/TREE/D$d"
    for f in $(seq 1 99); do echo "$d $f" >"$shm/src/TREE/D$d/F$f.TXT"; done
  done
  use_image "$image"
  mcopy -s -Q "$shm/src/TREE" x:/
  mdir -/ -b x: | sed 's|^X:|C:|; s|/$||' >"$shm/paths-$dirs"
}
tree_image "$shm/tree.img" 500
echo "status: 256 MiB FAT16, $(wc -l <"$shm/paths-500") paths"
printf '#!/bin/sh\nexec %s +from=- <%s\n' "$bin/dosstat" "$shm/paths-500" >"$shm/dosstat.sh"
chmod +x "$shm/dosstat.sh"
hyperfine -N --warmup 2 --runs 10 -n "dosstat +from=-, every path" "$shm/dosstat.sh" -n "mdir -/ -a" "mdir -/ -a x:"
costs "dosstat, 50,000 paths" "" "$shm/dosstat.sh"

# dosstat +glob '**/*.c' over the same tree against mdir -/ -b.
for d in 1 7 42; do mcopy -Q "$shm/src/TREE/D$d/F1.TXT" "x:/TREE/D$d/HELLO.C"; done
echo
hyperfine -N --warmup 2 --runs 10 \
  -n "dosstat +glob **/*.c" "$bin/dosstat +glob C:/TREE/**/*.c" \
  -n "mdir -/ -b" "mdir -/ -b x:"

# ------------------------------------------------ relok against mmove
# The same move on a 32 MiB image and on a 1 GiB image whose source and
# target parents hold 2,000 entries each.
move_base() {
  local base=$1 size_kb=$2 entries=$3
  /sbin/mkfs.fat -C -F 16 "$base" "$size_kb" >/dev/null
  use_image "$base"
  mmd x:/SRC x:/DST x:/SRC/MOVEME x:/SRC/MOVEME/INNER
  if ((entries > 0)); then
    rm -rf "$shm/fill" && mkdir -p "$shm/fill/SRC" "$shm/fill/DST"
    for i in $(seq 1 "$entries"); do : >"$shm/fill/SRC/S$i.TXT"; : >"$shm/fill/DST/T$i.TXT"; done
    mcopy -s -Q "$shm/fill/SRC" "$shm/fill/DST" x:/
  fi
}
move_base "$shm/small-base.img" 32768 0
move_base "$shm/large-base.img" 1048576 2000

move_bench() {
  local where=$1 name=$2 dir
  dir=$([[ $where == disk ]] && echo "$disk" || echo "$shm")
  local base=$dir/$name-base.img img=$dir/$name.img
  [[ -f $base ]] || cp "$shm/$name-base.img" "$base"
  use_image "$img"
  echo
  echo "move on $name, $where:"
  if [[ $where == disk ]]; then
    hyperfine -N --warmup 3 --runs 30 --prepare "cp $base $img" \
      -n relok "$bin/relok C:/SRC/MOVEME C:/DST/MOVED" \
      -n "mmove + sync -d" "sh -c 'mmove x:/SRC/MOVEME x:/DST/MOVED && sync -d $img'"
    # Scratch images: no sync on either side.
    DOS_SYNC=0 hyperfine -N --warmup 3 --runs 30 --prepare "cp $base $img" \
      -n "relok, DOS_SYNC=0" "$bin/relok C:/SRC/MOVEME C:/DST/MOVED" \
      -n mmove "mmove x:/SRC/MOVEME x:/DST/MOVED"
  else
    hyperfine -N --warmup 3 --runs 30 --prepare "cp $base $img" \
      -n relok "$bin/relok C:/SRC/MOVEME C:/DST/MOVED" \
      -n mmove "mmove x:/SRC/MOVEME x:/DST/MOVED"
  fi
  costs "relok on $name, $where" "cp $base $img" "$bin/relok" C:/SRC/MOVEME C:/DST/MOVED
  for tool in relok mmove; do
    cp "$base" "$img"
    if [[ $tool == relok ]]; then cmd=("$bin/relok" C:/SRC/MOVEME C:/DST/MOVED); else cmd=(mmove x:/SRC/MOVEME x:/DST/MOVED); fi
    # -y names each descriptor's file, so only reads of the image count.
    strace -f -y -e trace=pread64,read -o "$shm/trace" "${cmd[@]}"
    bytes=$(grep -F "<$img>" "$shm/trace" | awk -F'= ' '{s+=$NF} END {print s+0}')
    echo "$tool reads $bytes bytes of the image"
  done
}
for where in shm disk; do
  move_bench "$where" small
  move_bench "$where" large
done

# ------------------------------------------------ sprout -p against mmd
# 1,000 directories in one call: ten parents of 99 each.
ours=() theirs=()
for t in $(seq 0 9); do
  theirs+=("x:/T$t")
  for s in $(seq 0 98); do ours+=("C:/T$t/S$s"); theirs+=("x:/T$t/S$s"); done
done
/sbin/mkfs.fat -C -F 16 "$shm/sprout-base.img" 32768 >/dev/null
for where in shm disk; do
  dir=$([[ $where == disk ]] && echo "$disk" || echo "$shm")
  base=$dir/sprout-base.img img=$dir/sprout.img
  [[ -f $base ]] || cp "$shm/sprout-base.img" "$base"
  use_image "$img"
  printf '#!/bin/sh\nexec %s -p %s\n' "$bin/sprout" "${ours[*]}" >"$dir/sprout.sh"
  printf '#!/bin/sh\nexec mmd %s\n' "${theirs[*]}" >"$dir/mmd.sh"
  printf '#!/bin/sh\nmmd %s && exec sync -d %s\n' "${theirs[*]}" "$img" >"$dir/mmd-sync.sh"
  chmod +x "$dir/sprout.sh" "$dir/mmd.sh" "$dir/mmd-sync.sh"
  echo
  echo "1,000 directories in one call, $where:"
  if [[ $where == disk ]]; then
    hyperfine -N --warmup 1 --runs 10 --prepare "cp $base $img" \
      -n "sprout -p" "$dir/sprout.sh" -n "mmd + sync -d" "$dir/mmd-sync.sh" -n mmd "$dir/mmd.sh"
  else
    hyperfine -N --warmup 1 --runs 10 --prepare "cp $base $img" -n "sprout -p" "$dir/sprout.sh" -n mmd "$dir/mmd.sh"
  fi
  costs "sprout -p, 1,000 directories, $where" "cp $base $img" "$dir/sprout.sh"
done
