#!/usr/bin/env bash
# Our tools against mtools on the same images and the same work, as a scaling
# series: FAT16 volumes of 32 MiB / 1k entries, 256 MiB / 10k, 1 GiB / 50k and
# 2047 MiB / 100k, each once with short names only and once with long names
# everywhere (bench/make_tree_image lays the trees out in one pass). On each:
#   move     relok vs mmove: image in /dev/shm ($BENCH_DIR); on disk
#            ($DISK_DIR, default /var/tmp) against mmove + one `sync -d` of the
#            image, for the same durability; on disk with DOS_SYNC=0 against
#            mmove alone; on disk with the image dropped from the page cache
#            (fdatasync + POSIX_FADV_DONTNEED) before every run.
#   sprout   sprout -p of 100, 1,000 and 10,000 directories vs one mmd call,
#            in /dev/shm and on disk (mmd + sync -d).
#   status   dosstat +from=- of every path vs mdir -/ -a.
#   glob     dosstat +glob 'C:/**/*' vs mdir -/ -b.
# Each pair is timed in one hyperfine run; each side is run once more under
# strace (bytes its read calls take from the image, syncs) and once under
# /usr/bin/time (peak RSS; on a cold cache also the bytes read from the disk).
# The hyperfine output goes by as it runs; one markdown table ends it. A pair
# whose one side fails is a row with that side's last words; the other side is
# still timed alone.
#
# With --fat32 the series is one of sparse FAT32 volumes made by
# `mkfs.fat -F 32`: 33 MiB (512-byte clusters) / 10k, 1 GiB / 10k and 100k,
# 8 GiB / 100k and 32 GiB / 100k, each checked by fsck.fat and by mdir, which
# must list every path, before it is measured; the same work on each.
#
# Usage: bench/compare.sh [--quick] [--fat32] [--only=MIB] [build-dir]
#   --quick     the 32 MiB and 256 MiB volumes only (with --fat32: 33 MiB and
#               32 GiB), 3 runs a pair
#   --fat32     the FAT32 series instead of the FAT16 one
#   --only=MIB  the volumes of that size only (e.g. --only=2047); with --quick,
#               3 runs a pair
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
fat32=0
only=
build=build-bench
for arg; do
  case $arg in
    --quick) quick=1 ;;
    --fat32) fat32=1 ;;
    --only=*) only=${arg#--only=} ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) build=$arg ;;
  esac
done

for p in hyperfine mtools dosfstools strace time python3 cmake g++ libbenchmark-dev libgtest-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
done
cmake -B "$build" -S . -DCMAKE_BUILD_TYPE=Release -DDOS_TESTS=OFF -DDOS_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dosstat relok sprout make_tree_image >/dev/null
bin=$(cd "$build/bin" && pwd)

shm=$(mktemp -d "${BENCH_DIR:-/dev/shm}/dosbench.XXXXXX")
disk=$(mktemp -d "${DISK_DIR:-/var/tmp}/dosbench.XXXXXX")
trap 'rm -rf "$shm" "$disk"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=$shm/mtoolsrc
use_image() { echo "drive x: file=\"$1\"" >"$MTOOLSRC"; export DOS_DRIVE_C=$1; }
rows=$shm/rows.tsv
: >"$rows"

# MiB, folders of 99 files each, and mkfs.fat's options.
if ((fat32)); then
  series=("33 100 -F 32 -s 1" "1024 100 -F 32" "1024 1000 -F 32" "8192 1000 -F 32" "32768 1000 -F 32")
  ((quick)) && [[ -z $only ]] && series=("${series[0]}" "${series[4]}")
else
  series=("32 10 -F 16" "256 100 -F 16" "1024 500 -F 16" "2047 1000 -F 16")
  ((quick)) && [[ -z $only ]] && series=("${series[@]:0:2}")
fi
if [[ -n $only ]]; then
  chosen=()
  for volume in "${series[@]}"; do [[ ${volume%% *} == "$only" ]] && chosen+=("$volume"); done
  ((${#chosen[@]})) || { echo "compare.sh: no volume of $only MiB in the series" >&2; exit 2; }
  series=("${chosen[@]}")
fi
if ((quick)); then
  warmup=1 runs=3
else
  warmup=3 runs=20
fi

# Writes back and drops the image's pages, so that the next run reads it from the disk.
cat >"$shm/cold.sh" <<'EOF'
#!/bin/sh
exec python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fdatasync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$1"
EOF
chmod +x "$shm/cold.sh"

# A script that runs its arguments as one command line (the shell words of
# hyperfine -N cannot hold a redirection or an &&).
script() {
  local file=$1
  shift
  printf '#!/bin/sh\n%s\n' "$*" >"$file"
  chmod +x "$file"
}

# One side's costs: "STATUS BYTES SYNCS RSS DISK", or the status and the last
# message of a failed run.
side_costs() {
  local prepare=$1 command=$2 image argv status bytes syncs rss disk_bytes
  image=$(realpath "$DOS_DRIVE_C")
  eval "argv=($command)"
  eval "$prepare"
  status=0
  # Only the calls traced stop the program (seccomp): mmd makes millions of others.
  strace --seccomp-bpf -f -qq -y -o "$shm/trace" -e trace=read,pread64,readv,preadv,fdatasync,fsync,syncfs,sync \
    "${argv[@]}" >"$shm/stdout" 2>"$shm/stderr" || status=$?
  if ((status)); then
    # Our programs print their last words on standard output, as DOS programs do.
    local message
    message=$(tr -d '\r' <"$shm/stderr" | grep -v '^$' | tail -1 || true)
    [[ -n $message ]] || message=$(tr -d '\r' <"$shm/stdout" | grep -v '^$' | tail -1 || true)
    echo "$status $message"
    return
  fi
  bytes=$(grep -F "<$image>" "$shm/trace" | grep -E 'read' | sed -nE 's/.*= ([0-9]+)$/\1/p' |
    awk '{s += $1} END {printf "%.0f\n", s}')
  syncs=$(grep -cE '(fdatasync|fsync|syncfs|sync)\(.*= 0$' "$shm/trace" || true)
  eval "$prepare"
  /usr/bin/time -o "$shm/time" -f '%M %I' "${argv[@]}" >/dev/null 2>&1 || true
  read -r rss disk_bytes <"$shm/time"
  echo "0 $bytes $syncs $rss $((disk_bytes * 512))"
}

# pair WORK WHERE PREPARE OURS THEIRS [RUNS]: one table row. PREPARE is one
# command (hyperfine -N runs it without a shell) or "".

pair() {
  local work=$1 where=$2 prepare=$3 ours=$4 theirs=$5 n=${6:-$runs}
  local our_costs their_costs
  our_costs=$(side_costs "$prepare" "$ours")
  their_costs=$(side_costs "$prepare" "$theirs")
  echo
  echo "== $volume, $names: $work, $where"
  local prepare_option=()
  [[ -n $prepare ]] && prepare_option=(--prepare "$prepare")
  if [[ ${our_costs%% *} != 0 || ${their_costs%% *} != 0 ]]; then
    echo "   a side failed: ours: $our_costs; mtools: $their_costs"
    # The side that ran is timed alone; "-" for the other.
    local alone=(- -) side=0 costs command
    for costs in "$our_costs" "$their_costs"; do
      command=$([[ $side == 0 ]] && echo "$ours" || echo "$theirs")
      if [[ ${costs%% *} == 0 ]]; then
        hyperfine -N --style basic --warmup "$warmup" --runs "$n" "${prepare_option[@]}" \
          --export-json "$shm/times.json" "$command"
        alone[side]=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' \
          "$shm/times.json")
      fi
      side=$((side + 1))
    done
    printf '%s\t%s\t%s\t%s\tfail\t%s\t%s\t%s\n' "$volume" "$names" "$work" "$where" "$our_costs" "$their_costs" \
      "${alone[*]}" >>"$rows"
    return
  fi
  hyperfine -N --style basic --warmup "$warmup" --runs "$n" "${prepare_option[@]}" --export-json "$shm/times.json" \
    -n ours "$ours" -n mtools "$theirs"
  local times
  times=$(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["mean"], r[1]["mean"])' "$shm/times.json")
  printf '%s\t%s\t%s\t%s\tok\t%s\t%s\t%s\n' "$volume" "$names" "$work" "$where" "$times" "$our_costs" \
    "$their_costs" >>"$rows"
}

# ------------------------------------------------ the series
for entry in "${series[@]}"; do
  read -r mib folders mkfs_options <<<"$entry"
  for names in short long; do
    volume="$mib MiB / $((folders * 100 / 1000))k"
    if ((fat32)); then
      volume="FAT32 $( ((mib >= 1024)) && echo "$((mib / 1024)) GiB" || echo "$mib MiB") / $((folders * 100 / 1000))k"
    fi
    base=$shm/base.img
    rm -f "$base"
    # shellcheck disable=SC2086 # the options are words
    /sbin/mkfs.fat -C $mkfs_options "$base" $((mib * 1024)) >/dev/null
    start=$SECONDS
    "$bin/make_tree_image" "$base" "$folders" $([[ $names == long ]] && echo --long) --paths "$shm/paths" >/dev/null
    /sbin/fsck.fat -n "$base" >/dev/null || { echo "fsck.fat finds faults in the generated $volume image" >&2; exit 1; }
    if ((fat32)); then
      use_image "$base"
      listed=$(mdir -/ -b x: | wc -l)
      [[ $listed == $(wc -l <"$shm/paths") ]] ||
        { echo "mdir lists $listed entries of the generated $volume image, not every path" >&2; exit 1; }
    fi
    cp --sparse=always "$base" "$disk/base.img"
    echo
    echo "######## $volume entries, $names names (made and checked in $((SECONDS - start)) s)"

    if [[ $names == long ]]; then
      from="/Source parent/Directory to move" to="/Target parent/Moved directory"
      new="New folders" parent="Parent folder " child="Sub folder "
    else
      from=/SRC/MOVEME to=/DST/MOVED new=NEW parent=P child=S
    fi
    relok="$bin/relok 'C:$from' 'C:$to'"
    mmove="mmove 'x:$from' 'x:$to'"

    # moves
    for where in shm disk disk-nosync disk-cold; do
      dir=$([[ $where == shm ]] && echo "$shm" || echo "$disk")
      img=$dir/work.img
      use_image "$img"
      script "$dir/copy.sh" "exec cp --sparse=always $dir/base.img $img"
      script "$dir/copy-cold.sh" "cp --sparse=always $dir/base.img $img && exec $shm/cold.sh $img"
      prepare=$dir/copy.sh
      script "$dir/mmove-sync.sh" "$mmove && exec sync -d $img"
      case $where in
        shm) pair "move (relok vs mmove)" shm "$prepare" "$relok" "$mmove" ;;
        disk) pair "move (relok vs mmove + sync -d)" disk "$prepare" "$relok" "$dir/mmove-sync.sh" ;;
        disk-nosync)
          DOS_SYNC=0 pair "move, DOS_SYNC=0 (relok vs mmove)" disk "$prepare" "$relok" "$mmove" ;;
        disk-cold)
          pair "move, cold cache (relok vs mmove + sync -d)" disk "$dir/copy-cold.sh" "$relok" \
            "$dir/mmove-sync.sh" ;;
      esac
    done

    # sprout -p of K directories: K/100 parents of 99 each, under one new folder.
    for k in 100 1000 10000; do
      ours=() theirs=("x:/$new")
      for ((t = 1; t <= k / 100; t++)); do
        theirs+=("x:/$new/$parent$t")
        for ((s = 1; s <= 99; s++)); do
          ours+=("C:/$new/$parent$t/$child$s")
          theirs+=("x:/$new/$parent$t/$child$s")
        done
      done
      # 10,000 directories take long with mmd: fewer runs.
      n=$([[ $k == 10000 ]] && echo $(((runs + 3) / 4)) || echo "$runs")
      for where in shm disk; do
        dir=$([[ $where == shm ]] && echo "$shm" || echo "$disk")
        img=$dir/work.img
        use_image "$img"
        script "$dir/sprout.sh" "exec $bin/sprout -p $(printf '%q ' "${ours[@]}")"
        script "$dir/mmd.sh" "exec mmd $(printf '%q ' "${theirs[@]}")"
        script "$dir/mmd-sync.sh" "mmd $(printf '%q ' "${theirs[@]}") && exec sync -d $img"
        script "$dir/copy.sh" "exec cp --sparse=always $dir/base.img $img"
        if [[ $where == shm ]]; then
          pair "sprout -p, $k directories (vs mmd)" shm "$dir/copy.sh" "$dir/sprout.sh" "$dir/mmd.sh" "$n"
        else
          pair "sprout -p, $k directories (vs mmd + sync -d)" disk "$dir/copy.sh" "$dir/sprout.sh" \
            "$dir/mmd-sync.sh" "$n"
        fi
      done
    done

    # status of every path, and the glob of every entry: read only.
    use_image "$shm/base.img"
    script "$shm/dosstat.sh" "exec $bin/dosstat +from=- <$shm/paths"
    pair "status of $(wc -l <"$shm/paths") paths (dosstat +from=- vs mdir -/ -a)" shm "" "$shm/dosstat.sh" \
      "mdir -/ -a x:"
    pair "every entry (dosstat +glob 'C:/**/*' vs mdir -/ -b)" shm "" "$bin/dosstat +glob 'C:/**/*'" "mdir -/ -b x:"
    rm -f "$disk/base.img" "$disk/work.img" "$shm/work.img"
  done
done

# ------------------------------------------------ the table
echo
python3 - "$rows" <<'EOF'
import sys

def ms(seconds):
    v = float(seconds) * 1000
    return f"{v:.1f} ms" if v < 100 else f"{v:.0f} ms"

def num(text):
    return f"{int(text):,}"

print("| volume / entries | names | work | image | ours | mtools | ratio | bytes read, ours / mtools "
      "| syncs | peak RSS KiB |")
print("|---|---|---|---|---|---|---|---|---|---|")
for line in open(sys.argv[1], newline="\n"):
    f = line.rstrip("\n").split("\t")
    volume, names, work, where, state = f[:5]
    if state == "fail":
        # The side that failed has no figures; the other keeps its costs.
        sides = [c.split() if c.startswith("0 ") else None for c in f[5:7]]
        def cost(i):
            return " / ".join("–" if c is None else num(c[i]) if i != 2 else c[i] for c in sides)
        shown = ["" if c.startswith("0 ") else f"fails (exit {c.partition(' ')[0]}: {c.partition(' ')[2]})"
                 for c in f[5:7]]
        # The side that ran, timed alone.
        alone = f[7].split() if len(f) > 7 else ["-", "-"]
        shown = [ms(t) if t != "-" and not s else s for t, s in zip(alone, shown)]
        print(f"| {volume} | {names} | {work} | {where} | {shown[0]} | {shown[1]} | – | {cost(1)} | {cost(2)} "
              f"| {cost(3)} |")
        continue
    ours_t, theirs_t = f[5].split()
    o, t = f[6].split(), f[7].split()
    read = f"{num(o[1])} / {num(t[1])}"
    if "cold" in work:
        read += f" (disk {num(o[4])} / {num(t[4])})"
    print(f"| {volume} | {names} | {work} | {where} | {ms(ours_t)} | {ms(theirs_t)} "
          f"| {float(ours_t) / float(theirs_t):.2f} | {read} | {o[2]} / {t[2]} | {num(o[3])} / {num(t[3])} |")
EOF
echo
echo "ratio: ours / mtools, mean of hyperfine's runs; bytes read: what the read calls took from the image" \
  "(strace), and on a cold cache what was read from the disk (/usr/bin/time %I); syncs: fdatasync and fsync" \
  "calls; peak RSS: /usr/bin/time %M (for mtools + sync -d, the larger of the two)."
