#!/usr/bin/env bash
# Times the histogram files and counting alone, as users run them: whole
# processes, each after 3 s of quiet, medians of the runs.
#
#   bench/hist.sh [--runs N] [--checks LIST] [--tiles WxHxN]
#
#   --runs N        timed runs of each command (5)
#   --checks LIST   comma-separated, of: count, collection, record, split
#                   (all four)
#   --tiles WxHxN   the split check's collection (1200x800x200)
#
# count       -count against the full run (file to file, -output) on the
#             raw 8-bit pixmap of 6000 x 4000, in the default build and the
#             builds capped at avx2 and generic; the goal: -count at most
#             0.5 times the full run.
# collection  -count -stack over a collection of 1 GB (14 copies of that
#             pixmap, one stream) from its file and through a pipe, against
#             -count on one image: the goal is the same peak memory.  cat
#             is the floor.
# record      reading a histogram file: equalize -rhist on a record of all
#             65536 levels, against a record of one level and a run without
#             -rhist, on a 16-bit graymap of one pixel; the goal: at most
#             5 ms more for the levels (their map included).  The parse
#             alone is stages_bench's histogram_record.
# split       a collection of N pixmaps counted, added up and remapped: by
#             xargs -P2 on this machine, and by GNU parallel on two hosts
#             that are folders here (ssh a local command, files moved by
#             rsync, uncompressed, as between hosts on a fast network), as
#             the README's first recipe runs; and with the tiles
#             lying on the hosts already, half on each, as its second runs
#             (a run a host a step, only the counts moved).  The goal:
#             parallel at most 1.3 times xargs.
#
# EQUALIZE_BENCH_DIR names the directory for the images (default
# /tmp/equalize-bench); the images are kept there, the rest removed.
set -euo pipefail
export LC_ALL=C
unset EQUALIZE_THREADS
top=$(cd "$(dirname "$0")/.." && pwd)
runs=5 checks=count,collection,record,split tiles=1200x800x200
usage() { sed -n '/^#   bench/,/^#   --tiles/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
	case $1 in
	--runs) runs=${2:?}; shift ;;
	--checks) checks=${2:?}; shift ;;
	--tiles) tiles=${2:?}; shift ;;
	*) usage ;;
	esac
	shift
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[[ $tiles =~ ^[1-9][0-9]*x[1-9][0-9]*x[1-9][0-9]*$ ]] || usage
work=${EQUALIZE_BENCH_DIR:-/tmp/equalize-bench}
. "$top/bench/common.sh"

count_check() {
	image ppm8.ppm ppm 6000 4000 255
	echo "count: -count against the full run, raw 8-bit pixmap 6000x4000, file to file; medians of $runs runs after quiet"
	where
	printf '%-44s %9s %10s\n' command seconds "peak MiB"
	local b
	for b in default avx2 generic; do
		compare "$b: full run" "'${bin[$b]}' -output '$scratch/o.ppm' '$work/ppm8.ppm'" \
			"$b: -count" "'${bin[$b]}' -count '$work/ppm8.ppm'"
		printf '%-44s %9s  (goal: at most 0.5)\n' "$b: -count / full run" \
			"$(ratio "${med[$b: -count]}" "${med[$b: full run]}")"
	done
	rm -f "$scratch/o.ppm"
	echo
}

collection_check() {
	image ppm8.ppm ppm 6000 4000 255
	local c=$scratch/collection.ppm i
	for ((i = 0; i < 14; i++)); do cat "$work/ppm8.ppm"; done >"$c"
	echo "collection: -count -stack over 14 raw 8-bit pixmaps 6000x4000 ($(($(stat -c %s "$c") / 1000000)) MB), one stream; medians of $runs runs after quiet"
	where
	printf '%-44s %9s %10s\n' command seconds "peak MiB"
	compare "one image: -count" "'$eq' -count '$work/ppm8.ppm'" \
		"collection from its file: -count -stack" "'$eq' -count -stack '$c'" \
		"collection through a pipe: -count -stack" "cat '$c' | '$eq' -count -stack" \
		"floor: cat collection | cat" "cat '$c' | cat"
	printf '(goal: the collection at the peak memory of one image)\n\n'
	rm -f "$c"
}

record_check() {
	local h=$scratch/all.hist h1=$scratch/one.hist one=$scratch/one.pgm
	printf 'P5 1 1 65535\n\001\002' >"$one"
	awk 'BEGIN { print "equalize-histogram 1\nmaxval 65535\ngray no\nalpha no";
		print "counted " 65536 * 1000 "\nlevels 65536";
		for (i = 0; i < 65536; i++) print i, 1000 }' >"$h"
	printf 'equalize-histogram 1\nmaxval 65535\ngray no\nalpha no\ncounted 1\nlevels 1\n258 1\n' >"$h1"
	echo "record: reading a histogram record of 65536 levels ($(stat -c %s "$h") bytes), remapping a 16-bit graymap of one pixel; medians of $runs runs after quiet"
	where
	printf '%-44s %9s %10s\n' command seconds "peak MiB"
	compare "without -rhist" "'$eq' -output '$scratch/o.pgm' '$one'" \
		"-rhist (1 level)" "'$eq' -rhist '$h1' -output '$scratch/o.pgm' '$one'" \
		"-rhist (65536 levels)" "'$eq' -rhist '$h' -output '$scratch/o.pgm' '$one'"
	printf '%-44s %9.4f  (goal: at most 0.005 s)\n\n' "65536 levels - 1 level" \
		"$(awk "BEGIN {print ${med[-rhist (65536 levels)]} - ${med[-rhist (1 level)]}}")"
}

split_check() {
	command -v parallel >/dev/null && command -v rsync >/dev/null ||
		{ echo "split: no GNU parallel or rsync: skipped"; return; }
	local w h n d=$scratch/split i
	IFS=x read -r w h n <<<"$tiles"
	mkdir -p "$d/tiles" "$d/bin"
	"$make" ppm "$w" "$h" 255 >"$d/tile.ppm"
	for ((i = 1; i <= n; i++)); do cp "$d/tile.ppm" "$d/tiles/$(printf 't%04d' "$i").ppm"; done
	rm "$d/tile.ppm"
	# ssh HOST COMMAND: the command in the host's folder.
	cat >"$d/bin/ssh" <<-EOF
		#!/bin/sh
		while [ \$# -gt 0 ]; do case \$1 in -*) shift ;; *) break ;; esac; done
		host=\$1; shift
		[ "\${1-}" = -- ] && shift
		if [ "\$host" = shared ]; then cd "$d"; else mkdir -p "$d/hosts/\$host" && cd "$d/hosts/\$host"; fi || exit 255
		exec sh -c "\$*"
	EOF
	chmod +x "$d/bin/ssh"
	# The hosts that hold their own tiles: half each.
	mkdir -p "$d/hosts/o1/tiles" "$d/hosts/o2/tiles"
	for ((i = 1; i <= n; i++)); do
		cp "$d/tiles/$(printf 't%04d' "$i").ppm" "$d/hosts/o$((i * 2 > n ? 2 : 1))/tiles/"
	done
	printf '1/h1\n1/h2\n' >"$d/hosts.txt"
	printf '1/o1\n1/o2\n' >"$d/own.txt"
	local env="cd '$d' && export PATH='$d/bin:$(dirname "$eq")':\$PATH PARALLEL_HOME='$d/.parallel' PARALLEL='--ssh $d/bin/ssh' PARALLEL_RSYNC_OPTS=-rlDR"
	local xargs_run="$env && rm -rf out tiles/*.hist && mkdir out &&
		printf '%s\n' tiles/*.ppm | xargs -P2 -n1 sh -c 'exec equalize -count -whist \"\$1.hist\" \"\$1\"' x &&
		cat tiles/*.ppm.hist > all.hist &&
		printf '%s\n' tiles/*.ppm | xargs -P2 -n1 sh -c 'exec equalize -rhist all.hist -output \"out/\${1##*/}\" \"\$1\"' x"
	local recipe="$env && rm -rf out tiles/*.hist && mkdir out &&
		parallel --sshloginfile hosts.txt --halt now,fail=1 --transferfile {} --return {}.hist --cleanup \
			equalize -count -whist {}.hist {} ::: tiles/*.ppm &&
		cat tiles/*.ppm.hist > all.hist &&
		parallel --sshloginfile hosts.txt --halt now,fail=1 --transferfile {} --transferfile all.hist \
			--return out/{/} --cleanup 'mkdir -p out && equalize -rhist all.hist -output out/{/} {}' ::: tiles/*.ppm"
	local own="$env && rm -rf hosts/o1/out hosts/o2/out &&
		parallel --nonall --sshloginfile own.txt --halt now,fail=1 \
			'cat tiles/*.ppm | equalize -count -stack -whist -' > all.hist &&
		parallel --nonall --sshloginfile own.txt --halt now,fail=1 --basefile all.hist --cleanup \
			'mkdir -p out && for f in tiles/*.ppm; do equalize -rhist all.hist -output \"out/\${f##*/}\" \"\$f\" || exit; done'"
	echo "split: $n raw 8-bit pixmaps ${w}x${h} counted, added up and remapped; medians of $runs runs after quiet"
	where
	printf '%-44s %9s %10s\n' command seconds "peak MiB"
	compare "xargs -P2 here" "$xargs_run" \
		"parallel, two hosts, tiles copied" "$recipe" \
		"parallel, two hosts, tiles lying there" "$own"
	printf '%-44s %9s  (goal: at most 1.3)\n' "tiles copied / xargs" \
		"$(ratio "${med[parallel, two hosts, tiles copied]}" "${med[xargs -P2 here]}")"
	printf '%-44s %9s  (goal: at most 1.3)\n\n' "tiles lying there / xargs" \
		"$(ratio "${med[parallel, two hosts, tiles lying there]}" "${med[xargs -P2 here]}")"
}

for c in ${checks//,/ }; do
	case $c in
	count) count_check ;;
	collection) collection_check ;;
	record) record_check ;;
	split) split_check ;;
	*) usage ;;
	esac
done
