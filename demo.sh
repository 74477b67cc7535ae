#!/usr/bin/env bash
# Builds the programs, makes a small FAT16 image on the spot with mkfs.fat and
# mtools, and shows what the tools answer on it. DOS_BIN_DIR names programs
# already built instead (the test suite runs the demo so).
set -euo pipefail
cd "$(dirname "$0")"

bin=${DOS_BIN_DIR:-}
if [[ -z $bin ]]; then
  missing=()
  for p in cmake g++ make dosfstools mtools; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
  cmake -B build-demo -S . -DDOS_TESTS=OFF >/dev/null
  cmake --build build-demo -j"$(nproc)" --target dosstat relok sprout >/dev/null
  bin=build-demo/bin
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image=$work/demo.img
/sbin/mkfs.fat -C -F 16 -n DEMO "$image" 16384 >/dev/null
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$work/mtoolsrc
echo "drive x: file=\"$image\"" >"$MTOOLSRC"
mmd x:/WORK x:/WORK/OLD x:/ARCHIVE
printf 'hello from the demo\r\n' >"$work/hello.txt"
mcopy "$work/hello.txt" x:/WORK/OLD/HELLO.TXT
mcopy "$work/hello.txt" x:/RUN.EXE
head -c 20000 /dev/zero >"$work/big.dat"
mcopy "$work/big.dat" x:/WORK/BIG.DAT

export DOS_DRIVE_C=$image
run() { echo "\$ $*"; "$@" || true; echo; }

echo "A 16 MiB FAT16 image made by mkfs.fat and filled by mtools:"
mdir -/ -b x:
echo
run $bin/dosstat 'C:\' C:/WORK 'C:\WORK\OLD\hello.txt' c:/run.exe C:/WORK/BIG.DAT C:/WORK/OLD/.. C:/MISSING
echo "Make a nested tree with sprout -p (parents as needed), and show a failure going on:"
run $bin/sprout -p C:/ARCHIVE/2026/DECEMBER 'C:\PROJECTS\SPROUT\DEMO' C:/RUN.EXE/X
echo "Move C:\\WORK\\OLD, with everything below it, to C:\\ARCHIVE\\NEW:"
run $bin/relok 'C:\WORK\OLD' 'C:\ARCHIVE\NEW'
run $bin/relok C:/ARCHIVE C:/ARCHIVE/NEW/INSIDE
echo "The tree after the move (mdir -/):"
mdir -/ -b x:
echo
run $bin/dosstat C:/ARCHIVE/NEW C:/ARCHIVE/NEW/..
echo "fsck.fat -n:"
/sbin/fsck.fat -n "$image" | tail -1
