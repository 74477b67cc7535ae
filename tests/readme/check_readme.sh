#!/usr/bin/env bash
# Runs every ```sh block of README.md, in order, in a scratch folder with the
# built programs first on PATH, then checks what the examples left on the
# images; and runs demo.sh on the same programs.
#
#   tests/readme/check_readme.sh BUILD SOURCE
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_readme: $*" >&2; exit 1; }

awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$source_dir/README.md" >"$scratch/examples.sh"
[[ -s $scratch/examples.sh ]] || fail "README.md holds no \`\`\`sh block"

# An ordinary user's PATH: the examples name what lives in an sbin folder in full.
user_path=$(tr ':' '\n' <<<"$PATH" | grep -v 'sbin' | paste -sd: -)
export PATH="$build/bin:$user_path" HOME=$scratch MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
unset "${!DOS_@}" _POSIX_OPTION_ORDER
if ! (cd "$scratch" && bash -euo pipefail -x examples.sh) >"$scratch/out" 2>&1; then
  cat "$scratch/out"
  fail "a README example failed (the trace above ends at it)"
fi

cd "$scratch"
listing=$(mdir -i disk.img -/ -b ::)
for path in ::/ARCHIVE/NEW/NOTES.TXT ::/PROJECTS/2026/DECEMBER/ '::/ARCHIVE/My Documents/Letters 2026/'; do
  grep -qxF "$path" <<<"$listing" || fail "disk.img lacks $path after the examples: $listing"
done
! grep -q '^::/WORK/OLD' <<<"$listing" || fail "WORK/OLD is still there after the move"
check() {
  local image=$1 findings
  findings=$(/usr/sbin/fsck.fat -n "$image" 2>&1) || fail "fsck.fat -n $image: $findings"
  [[ $(wc -l <<<"$findings") -le 2 ]] || fail "fsck.fat -n $image reports: $findings"
}
check disk.img
check floppy.img
for part in 2048:6144 8192:8192; do
  dd if=two.img of=part.img bs=512 skip="${part%:*}" count="${part#*:}" status=none
  check part.img
done
mdir -i two.img@@$((2048 * 512)) -b ::/ONE >/dev/null || fail "partition 1 lacks ONE"
mdir -i two.img@@$((8192 * 512)) -b ::/TWO >/dev/null || fail "partition 2 lacks TWO"

# The demo of the README's first command, on the programs of this build.
DOS_BIN_DIR=$build/bin bash "$source_dir/demo.sh" >"$scratch/demo.out" 2>&1 || { cat "$scratch/demo.out"; fail "demo.sh failed"; }
grep -q 'fsck.fat -n:' "$scratch/demo.out" || fail "demo.sh did not reach its end"
echo "README examples and demo.sh ran"
