#!/usr/bin/env bash
# Times equalize against the other equalisers installed here, on images
# made on the spot (the same bytes every time), and prints medians, peak
# memory and ratios.
#
#   bench/run.sh [options] [runs]
#
#   --runs N          timed runs of each tool per workload and pattern (5)
#   --patterns LIST   comma-separated, of: peer, quiet, batch (all three)
#   --cold            the same as --patterns peer (the old name)
#   --workloads LIST  comma-separated, of: ppm8, pgm8, ppm16, plain, pbm (all)
#   --peers LIST      comma-separated, of: graphicsmagick, imagemagick,
#                     pillow, opencv, libvips (all that are installed)
#   --growth          only the growth check (below), instead of the tables
#   --equalize PATH   time this program instead of building the worktree's
#
# The environment variable EQUALIZE_BENCH_DIR names the directory for the
# images and outputs (/tmp/equalize-bench); the images are kept there and
# made again only when missing.
#
# Peers, when installed (Debian's graphicsmagick, imagemagick, python3-pil,
# python3-opencv, libvips-tools, with --no-install-recommends): gm convert
# -equalize, ImageMagick's convert -equalize, Pillow's ImageOps.equalize,
# OpenCV's equalizeHist (on the value channel for colour), vips hist_equal
# (each band on its own, on both cores).  Each run is the whole process,
# reading a file and writing a file of the same type; the "out" column shows
# the type and maxval each wrote (vips writes a bitmap too, though with
# libvips 8.14 an all-white one; the peers write a plain input raw).  Known
# n/a: Pillow on the plain graymap (its reader rejects it) and the bitmap
# (ImageOps.equalize refuses mode 1), OpenCV on 16 bits (equalizeHist takes
# 8 bits), and ImageMagick on the bitmap (Debian's policy.xml caps its pixel
# cache below 100 MP).  Pillow writes the 16-bit pixmap with maxval 255.
# The tools take turns, the order turning by one each round, so that drift
# on the machine hits them alike.
#
# Memory that a process gets fresh from the system costs far more on a
# virtual machine whose host has taken it back than memory another process
# has just given up.  Three patterns, each in its own table:
#   peer   each timed run follows another tool's run at once, and meets the
#          memory that tool left (as when a user runs one tool after another);
#   quiet  each timed run follows 3 s with nothing running;
#   batch  each timed run follows an untimed run of the same tool (as when a
#          tool is run over a batch of images).
# A tool slower than 5 s is timed once in each pattern.  Failures show n/a.
# The ratio line is the fastest peer's median over equalize's median (above
# 1, equalize is faster).
#
# The growth check times equalize alone (after quiet, as above) on raw 8-bit
# graymaps of 10000 x 10000 and 20000 x 20000 (a 400 MB file), and prints the
# time ratio and each peak memory.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)

runs=5 patterns=peer,quiet,batch wanted=ppm8,pgm8,ppm16,plain,pbm
peers=graphicsmagick,imagemagick,pillow,opencv,libvips growth=0 eq=""
usage() { sed -n '/^#   bench/,/^#   --equalize/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
	case $1 in
	--runs) runs=${2:?}; shift ;;
	--patterns) patterns=${2:?}; shift ;;
	--cold) patterns=peer ;;
	--workloads) wanted=${2:?}; shift ;;
	--peers) peers=${2:?}; shift ;;
	--growth) growth=1 ;;
	--equalize) eq=${2:?}; shift ;;
	[0-9]*) runs=$1 ;;
	*) usage ;;
	esac
	shift
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
for p in ${patterns//,/ }; do
	case $p in peer | quiet | batch) ;; *) usage ;; esac
done
work=${EQUALIZE_BENCH_DIR:-/tmp/equalize-bench}
mkdir -p "$work"

if [ -z "$eq" ]; then
	cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DEQUALIZE_BENCH=ON \
		-DEQUALIZE_TESTS=OFF >/dev/null
	cmake --build "$top/build-bench" -j2 >/dev/null
	eq=$top/build-bench/equalize
else
	cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DEQUALIZE_BENCH=ON \
		-DEQUALIZE_TESTS=OFF >/dev/null
	cmake --build "$top/build-bench" -j2 --target makeimage >/dev/null
	eq=$(realpath "$eq")
fi
make=$top/build-bench/bench/makeimage

# key, name, kind, width, height, maxval, file, and the rough seconds of a
# run of each tool on this kind of machine (equalize, graphicsmagick,
# imagemagick, pillow, opencv, libvips) for the expected duration.
all_workloads=(
	"ppm8|raw 8-bit pixmap 6000x4000|ppm|6000|4000|255|ppm8.ppm|1 .5 1 .5 1.3 .3"
	"pgm8|raw 8-bit graymap 6000x4000|pgm|6000|4000|255|pgm8.pgm|.8 .5 1.3 .3 1 .2"
	"ppm16|raw 16-bit pixmap 4000x3000|ppm|4000|3000|65535|ppm16.ppm|.5 .3 .6 17 .3 .3"
	"plain|plain graymap 3000x2000|plainpgm|3000|2000|255|plain.pgm|.15 .5 .6 .3 .7 .3"
	"pbm|raw bitmap 10000x10000|pbm|10000|10000|1|pbm.pbm|1.2 1.2 2.5 .3 1.5 .7"
)
growth_workloads=(
	"g10|raw 8-bit graymap 10000x10000|pgm|10000|10000|255|growth10k.pgm|2"
	"g20|raw 8-bit graymap 20000x20000|pgm|20000|20000|255|growth20k.pgm|10"
)
workloads=()
if [ "$growth" -eq 1 ]; then
	workloads=("${growth_workloads[@]}")
else
	for k in ${wanted//,/ }; do
		found=""
		for w in "${all_workloads[@]}"; do
			[ "${w%%|*}" = "$k" ] && { workloads+=("$w"); found=1; }
		done
		[ -n "$found" ] || usage
	done
fi

py=/usr/bin/python3
pillow='import sys
from PIL import Image, ImageOps
ImageOps.equalize(Image.open(sys.argv[1])).save(sys.argv[2])'
opencv='import sys, cv2
img = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
if img.ndim == 2:
    out = cv2.equalizeHist(img)
else:
    hsv = cv2.cvtColor(img, cv2.COLOR_BGR2HSV)
    hsv[:, :, 2] = cv2.equalizeHist(hsv[:, :, 2])
    out = cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)
cv2.imwrite(sys.argv[2], out)'

# ImageMagick's own program, not a stand-in that may come first in PATH.
im=""
for c in /usr/bin/convert-im6.q16 /usr/bin/convert /usr/bin/magick; do
	[ -x "$c" ] && "$c" -version 2>/dev/null | grep -q ImageMagick && { im=$c; break; }
done
tools=(equalize)
if [ "$growth" -eq 0 ]; then
	for p in ${peers//,/ }; do
		case $p in
		graphicsmagick) command -v gm >/dev/null && tools+=("$p") ;;
		imagemagick) [ -n "$im" ] && tools+=("$p") ;;
		pillow) $py -c 'import PIL' 2>/dev/null && tools+=("$p") ;;
		opencv) $py -c 'import cv2' 2>/dev/null && tools+=("$p") ;;
		libvips) command -v vips >/dev/null && tools+=("$p") ;;
		*) usage ;;
		esac
	done
fi
ntools=${#tools[@]}

# The expected duration, from the rough seconds above, and about 35 ns a
# sample to make an image that is missing.
expected=$(
	for w in "${workloads[@]}"; do
		IFS='|' read -r _ _ kind width height _ file est <<<"$w"
		if ! [ -s "$work/$file" ]; then
			depth=1
			[ "$kind" = ppm ] && depth=3
			echo make $((width * height * depth))
		fi
		read -r -a secs <<<"$est"
		for t in "${tools[@]}"; do
			case $t in
			equalize) s=${secs[0]} ;; graphicsmagick) s=${secs[1]} ;;
			imagemagick) s=${secs[2]} ;; pillow) s=${secs[3]} ;;
			opencv) s=${secs[4]} ;; libvips) s=${secs[5]} ;;
			esac
			if [ "$growth" -eq 1 ]; then
				echo "quiet $s"
			else
				for p in ${patterns//,/ }; do echo "$p $s"; done
			fi
		done
	done | awk -v runs="$runs" '
		$1 == "make" { t += $2 * 35e-9; next }
		{ n = $2 > 5 ? 1 : runs
		  if ($1 == "quiet") t += n * ($2 + 3)
		  else if ($1 == "batch") t += n * 2 * $2
		  else t += n * $2 + ($2 > 5 ? $2 : 0) }
		END { printf "%d", t / 60 + 0.99 }'
)
if [ "$growth" -eq 1 ]; then
	printf 'growth check, runs: %d of each size, after 3 s of quiet; expected duration about %d min\n\n' \
		"$runs" "$expected"
else
	printf 'runs: %d of each tool per workload and pattern; expected duration about %d min\n' \
		"$runs" "$expected"
	printf 'equalize: %s\n\n' "$eq"
fi
for w in "${workloads[@]}"; do
	IFS='|' read -r _ _ kind width height maxval file _ <<<"$w"
	if ! [ -s "$work/$file" ]; then
		"$make" "$kind" "$width" "$height" "$maxval" >"$work/$file.part"
		mv "$work/$file.part" "$work/$file"
	fi
done

# One run: prints "seconds peak-KiB", or "fail".
run_one() {
	local tool=$1 in=$2 out=$3
	local cmd
	case $tool in
	equalize) cmd=("$eq" "$in") ;;
	graphicsmagick) cmd=(gm convert "$in" -equalize "$out") ;;
	imagemagick) cmd=("$im" "$in" -equalize "$out") ;;
	pillow) cmd=("$py" -c "$pillow" "$in" "$out") ;;
	opencv) cmd=("$py" -c "$opencv" "$in" "$out") ;;
	libvips) cmd=(vips hist_equal "$in" "$out") ;;
	esac
	# Wall time from the shell's clock (finer than time's), peak memory
	# from time.
	local t=$work/time.txt start end
	rm -f "$out"
	start=$EPOCHREALTIME
	if [ "$tool" = equalize ]; then
		/usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >"$out" 2>/dev/null || { echo fail; return; }
	else
		/usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >/dev/null 2>&1 || { echo fail; return; }
	fi
	end=$EPOCHREALTIME
	[ -s "$out" ] || { echo fail; return; }
	echo "$(awk "BEGIN {printf \"%.4f\", $end - $start}") $(tail -n 1 "$t")"
}

# The output's type: its magic number, and its maxval unless a bitmap.
filetype() {
	head -c 512 "$1" | tr -c '[:print:]\n' ' ' | awk '
		{ sub(/#.*/, ""); for (i = 1; i <= NF; i++) t[++n] = $i }
		END { if (t[1] == "P1" || t[1] == "P4") print t[1]; else print t[1] "/" t[4] }'
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

describe() {
	case $1 in
	peer) echo "after a peer: each timed run follows another tool's run at once" ;;
	quiet) echo "after quiet: each timed run follows 3 s with nothing running" ;;
	batch) echo "batch: each timed run follows an untimed run of the same tool" ;;
	esac
}

# Times every tool on one workload in one pattern and prints its rows.
bench_workload() {
	local pattern=$1 w=$2
	local name file in i j k tool r s m best="" bestname="" eqs=""
	IFS='|' read -r _ name _ _ _ _ file _ <<<"$w"
	in=$work/$file
	local -A times=() mems=() slow=() types=()
	# The tool that ran last, whose memory the next run meets.
	local last=""
	for ((i = 0; i < runs; i++)); do
		for ((j = 0; j < ntools; j++)); do
			tool=${tools[(i + j) % ntools]}
			[ -n "${slow[$tool]:-}" ] && continue
			case ${times[$tool]:-} in fail | nopeer) continue ;; esac
			local out=$work/out-$tool-$file
			case $pattern in
			batch) run_one "$tool" "$in" "$out" >/dev/null ;;
			quiet) sleep 3 ;;
			peer)
				# Another tool runs first when the last run was
				# this tool's or there was none: the first tool
				# before it in the order that has neither failed
				# nor proved slow.
				if [ "$last" = "$tool" ] || [ -z "$last" ]; then
					for ((k = 1; k < ntools; k++)); do
						local other=${tools[(i + j - k + 2 * ntools) % ntools]}
						[ "${times[$other]:-}" = fail ] && continue
						[ -n "${slow[$other]:-}" ] && continue
						r=$(run_one "$other" "$in" "$work/out-$other-$file")
						[ "$r" = fail ] && { times[$other]=fail; continue; }
						last=$other
						break
					done
					if [ "$last" = "$tool" ] || [ -z "$last" ]; then
						times[$tool]=nopeer
						continue
					fi
				fi
				;;
			esac
			r=$(run_one "$tool" "$in" "$out")
			last=$tool
			[ "$r" = fail ] && { times[$tool]=fail; continue; }
			times[$tool]+="${r% *} "
			mems[$tool]+="${r#* } "
			types[$tool]=$(filetype "$out")
			awk "BEGIN {exit !(${r% *} > 5)}" && slow[$tool]=1
		done
	done
	for tool in "${tools[@]}"; do
		if [ "${times[$tool]:-fail}" = fail ] || [ "${times[$tool]}" = nopeer ]; then
			printf '%-30s %-15s %9s %10s  %s\n' "$name" "$tool" "n/a" "-" "-"
			continue
		fi
		s=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)
		m=$(tr ' ' '\n' <<<"${mems[$tool]}" | grep . | sort -n | tail -n 1)
		printf '%-30s %-15s %9.3f %10.1f  %s\n' "$name" "$tool" "$s" \
			"$(awk "BEGIN {print $m / 1024}")" "${types[$tool]}"
		if [ "$tool" = equalize ]; then
			eqs=$s
		elif [ -z "$best" ] || awk "BEGIN {exit !($s < $best)}"; then
			best=$s bestname=$tool
		fi
	done
	if [ -n "$best" ] && [ -n "$eqs" ]; then
		printf '%-30s %-15s %9.2f  fastest peer (%s) / equalize\n' "$name" ratio \
			"$(awk "BEGIN {print $best / $eqs}")" "$bestname"
	else
		printf '%-30s %-15s %9s\n' "$name" ratio "n/a"
	fi
	echo
}

if [ "$growth" -eq 1 ]; then
	declare -A gt=() gm=()
	for ((i = 0; i < runs; i++)); do
		for w in "${workloads[@]}"; do
			IFS='|' read -r key _ _ _ _ _ file _ <<<"$w"
			[ "${gt[$key]:-}" = fail ] && continue
			[ -n "${gt[$key]:-}" ] && awk "BEGIN {exit !(${gt[$key]%% *} > 5)}" && continue
			sleep 3
			r=$(run_one equalize "$work/$file" "$work/out-equalize-$file")
			[ "$r" = fail ] && { gt[$key]=fail; continue; }
			gt[$key]+="${r% *} "
			gm[$key]+="${r#* } "
		done
	done
	rm -f "$work"/out-equalize-growth*
	printf '%-32s %9s %10s\n' workload seconds "peak MiB"
	for w in "${workloads[@]}"; do
		IFS='|' read -r key name _ _ _ _ _ _ <<<"$w"
		if [ "${gt[$key]:-fail}" = fail ]; then
			printf '%-32s %9s %10s\n' "$name" n/a -
			continue
		fi
		s=$(tr ' ' '\n' <<<"${gt[$key]}" | grep . | median)
		m=$(tr ' ' '\n' <<<"${gm[$key]}" | grep . | sort -n | tail -n 1)
		printf '%-32s %9.3f %10.1f\n' "$name" "$s" "$(awk "BEGIN {print $m / 1024}")"
		gt[$key]=$s
	done
	if [ "${gt[g10]}" != fail ] && [ "${gt[g20]}" != fail ]; then
		printf '%-32s %9.2f  (20000x20000 / 10000x10000; 4 times the pixels)\n' \
			"time ratio" "$(awk "BEGIN {print ${gt[g20]} / ${gt[g10]}}")"
	fi
	exit 0
fi

for p in ${patterns//,/ }; do
	describe "$p"
	printf 'medians of %d runs; peak memory is the largest of the runs; out is the type (and maxval) written\n\n' "$runs"
	printf '%-30s %-15s %9s %10s  %s\n' workload tool seconds "peak MiB" out
	for w in "${workloads[@]}"; do
		bench_workload "$p" "$w"
	done
done
