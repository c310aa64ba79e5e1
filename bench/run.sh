#!/usr/bin/env bash
# Times equalize against the other equalisers installed here, on images
# made on the spot (the same bytes every time), and prints medians, ratios
# and peak memory.
#
#   bench/run.sh [runs] [--cold]     (default 5 runs of each tool per workload)
#
# Peers, when installed: GraphicsMagick (gm), ImageMagick (convert),
# Pillow and OpenCV (Debian's python3-pil, python3-opencv).  Each run is
# the whole process, reading a file and writing a file; the tools take
# turns so that drift on the machine hits them alike.
#
# Memory that a process gets fresh from the system costs far more on a
# virtual machine whose host has taken it back (here about 1 ms a MiB)
# than memory another process has just given up.  By default each timed
# run follows an untimed run of the same tool, as when a tool is run over
# a batch of images; with --cold there is no such run, and each tool meets
# the memory the previous one left.  A tool slower than 5 s is timed once.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
runs=5 cold=0
for a in "$@"; do
	case $a in
	--cold) cold=1 ;;
	*) runs=$a ;;
	esac
done
work=${EQUALIZE_BENCH_DIR:-/tmp/equalize-bench}
mkdir -p "$work"

cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DEQUALIZE_BENCH=ON \
	-DEQUALIZE_TESTS=OFF >/dev/null
cmake --build "$top/build-bench" -j2 >/dev/null
eq=$top/build-bench/equalize
make=$top/build-bench/bench/makeimage

# name, kind, width, height, maxval, file
workloads=(
	"raw 8-bit pixmap 6000x4000|ppm|6000|4000|255|ppm8.ppm"
	"raw 8-bit graymap 6000x4000|pgm|6000|4000|255|pgm8.pgm"
	"raw 16-bit pixmap 4000x3000|ppm|4000|3000|65535|ppm16.ppm"
	"plain graymap 3000x2000|plainpgm|3000|2000|255|plain.pgm"
)
for w in "${workloads[@]}"; do
	IFS='|' read -r _ kind width height maxval file <<<"$w"
	[ -s "$work/$file" ] || "$make" "$kind" "$width" "$height" "$maxval" >"$work/$file"
done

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

tools=(equalize)
command -v gm >/dev/null && tools+=(graphicsmagick)
convert -version 2>/dev/null | grep -q ImageMagick && tools+=(imagemagick)
$py -c 'import PIL' 2>/dev/null && tools+=(pillow)
$py -c 'import cv2' 2>/dev/null && tools+=(opencv)

# One timed run: prints "seconds peak-KiB", or "fail".
run_one() {
	local tool=$1 in=$2 out=$3
	local cmd
	case $tool in
	equalize) cmd=("$eq" "$in") ;;
	graphicsmagick) cmd=(gm convert "$in" -equalize "$out") ;;
	imagemagick) cmd=(convert "$in" -equalize "$out") ;;
	pillow) cmd=("$py" -c "$pillow" "$in" "$out") ;;
	opencv) cmd=("$py" -c "$opencv" "$in" "$out") ;;
	esac
	# Wall time from the shell's clock (finer than time's), peak memory
	# from time.
	local t=$work/time.txt start end
	start=$EPOCHREALTIME
	if [ "$tool" = equalize ]; then
		/usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >"$out" 2>/dev/null || { echo fail; return; }
	else
		/usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >/dev/null 2>&1 || { echo fail; return; }
	fi
	end=$EPOCHREALTIME
	echo "$(awk "BEGIN {printf \"%.4f\", $end - $start}") $(tail -n 1 "$t")"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

if [ "$cold" -eq 1 ]; then mode="cold: no run before each timed run"; else mode="warm: an untimed run before each timed run"; fi
printf '%d runs each (%s), medians; ratio = fastest peer / equalize\n\n' "$runs" "$mode"
printf '%-30s %-15s %9s %10s\n' workload tool seconds "peak MiB"
for w in "${workloads[@]}"; do
	IFS='|' read -r name _ _ _ _ file <<<"$w"
	in=$work/$file
	declare -A times=() mems=()
	declare -A slow=()
	for ((i = 0; i < runs; i++)); do
		for tool in "${tools[@]}"; do
			[ -n "${slow[$tool]:-}" ] && continue
			[ "${times[$tool]:-}" = fail ] && continue
			[ "$cold" -eq 1 ] || run_one "$tool" "$in" "$work/out-$tool-$file" >/dev/null
			r=$(run_one "$tool" "$in" "$work/out-$tool-$file")
			[ "$r" = fail ] && { times[$tool]=fail; continue; }
			times[$tool]+="${r% *} "
			mems[$tool]+="${r#* } "
			awk "BEGIN {exit !(${r% *} > 5)}" && slow[$tool]=1
		done
	done
	best=""
	for tool in "${tools[@]}"; do
		if [ "${times[$tool]}" = fail ] || [ -z "${times[$tool]:-}" ]; then
			printf '%-30s %-15s %9s %10s\n' "$name" "$tool" "n/a" "-"
			continue
		fi
		s=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)
		m=$(tr ' ' '\n' <<<"${mems[$tool]}" | grep . | sort -n | tail -n 1)
		printf '%-30s %-15s %9.3f %10.1f\n' "$name" "$tool" "$s" "$(awk "BEGIN {print $m / 1024}")"
		if [ "$tool" = equalize ]; then
			eqs=$s
		elif [ -z "$best" ] || awk "BEGIN {exit !($s < $best)}"; then
			best=$s bestname=$tool
		fi
	done
	if [ -n "$best" ]; then
		printf '%-30s %-15s %9s  %.2f x faster than %s\n' "$name" ratio "" \
			"$(awk "BEGIN {print $best / $eqs}")" "$bestname"
	fi
	unset times mems slow
	echo
done
