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
#   --workloads LIST  comma-separated, of: ppm8, pgm8, ppm16, plain, pbm,
#                     pipe8 (all)
#   --peers LIST      comma-separated, of: graphicsmagick, imagemagick,
#                     pillow, opencv, libvips (all that are installed)
#   --threads N       run equalize with EQUALIZE_THREADS=N (otherwise the
#                     variable is unset, even if set where the script runs,
#                     and equalize takes its own default)
#   --growth          only the growth check (below), instead of the tables
#   --xargs           only the xargs check (below), instead of the tables
#   --mem96           only the memory check (below), instead of the tables
#   --stream          only the stream check (below), instead of the tables
#   --pam             only the PAM check (below), instead of the tables
#                     (the five checks may be given together)
#   --frames WxHxN    the stream check's frames (1920x1080x48); 640x480x200
#                     shows frames smaller than the single image's threshold
#   --equalize PATH   time this program instead of building the worktree's
#                     three builds (below)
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
# The pipe8 workload is the ppm8 image read from a pipe, each run the whole
# pipeline: cat img | equalize > out, cat img | gm convert pnm:- -equalize
# out, the same with ImageMagick, vips hist_equal stdin out, and Pillow and
# OpenCV reading sys.stdin.buffer.  Equalize's peak memory is its own, not
# cat's.
#
# The tables time three builds of the worktree side by side, in the same
# rotation as the peers: the default build (the best vector set the
# processor has), and the builds capped with -DEQUALIZE_VECTORS=avx2 and
# =generic, which stand in for processors without AVX-512 and for ARM; each
# has its ratio lines.  The checks below time the default build.  Above
# every table stands the processor and the vector set each build runs (the
# second line of its --version): figures from different forms or
# processors do not compare.
#
# The floor is only moving the bytes: cat img > out for a file workload,
# cat img | cat > out for the pipe, timed in turn with the tools and in the
# same patterns, and shown as its own line.
#
# Memory that a process gets fresh from the system costs far more on a
# virtual machine whose host has taken it back than memory another process
# has just given up.  Three patterns, each in its own table:
#   peer   each timed run follows another tool's run at once, and meets the
#          memory that tool left (as when a user runs one tool after another;
#          the floor is never the tool run before);
#   quiet  each timed run follows 3 s with nothing running;
#   batch  each timed run follows an untimed run of the same tool (as when a
#          tool is run over a batch of images).
# A tool slower than 5 s is timed once in each pattern.  Failures show n/a.
# The ratio line is the fastest peer's median over equalize's median (above
# 1, equalize is faster), and beside it equalize's median over the floor's
# (how far equalize is from only moving the bytes).
#
# The growth check times equalize alone (after quiet, as above) on raw 8-bit
# graymaps of 10000 x 10000 and 20000 x 20000 (a 400 MB file), and prints the
# time ratio and each peak memory.
#
# The xargs check equalises 8 different raw 8-bit pixmaps of 3000 x 2000
# (the bands of one 3000 x 16000 picture), each to its own file, as a user
# runs a batch on this machine's two cores:
#   printf '%s\n' xargs-*.ppm | xargs -P2 -n1 sh -c 'exec equalize "$1" >"$1.out"' equalize
# timed as a whole, once with EQUALIZE_THREADS unset (or --threads N) and
# once with EQUALIZE_THREADS=1, in the chosen patterns (peer: each follows a
# run of the other setting at once), and prints both medians, the largest
# equalize process's peak memory, and the ratio of the two (the goal: the
# default no more than 1.10 times one thread's time).
#
# The memory check (--mem96) times equalize alone (after quiet) on raw 8-bit
# pixmaps of 6000 x 4000 and 12000 x 8000 (96 MP, a 288 MB file), each read
# from its file, and prints each peak memory against the goal: the same
# whatever the size, and at most 24 MiB.
#
# The stream check (--stream) equalises 48 frames of 1920 x 1080 (raw 8-bit
# pixmaps, 299 MB, the bands of one tall picture; --frames sets another size
# and number) as one stream:
#   cat frames | equalize -each, -smooth 8, -stack; equalize -stack frames
# against the floor, cat frames | cat, and, when installed, gm convert
# ppm:- -equalize ppm:- and ffmpeg -vf histeq through the same pipe, in the
# chosen patterns (peer: each after another tool's run, which for equalize
# is the floor's; quiet; batch), and prints each median and peak memory,
# and the ratios the goals are set in.
#
# The PAM check (--pam) times equalize alone (after quiet) on the raw 8-bit
# pixmap of 6000 x 4000 and on an RGB_ALPHA PAM image of its very pixels,
# an opacity after each (a transparent band down the left side), and prints
# the time ratio of the two and each peak memory: the goals are at most 1.3
# times the pixmap's time, and no more peak memory.
set -euo pipefail
export LC_ALL=C
unset EQUALIZE_THREADS
top=$(cd "$(dirname "$0")/.." && pwd)

runs=5 patterns=peer,quiet,batch wanted=ppm8,pgm8,ppm16,plain,pbm,pipe8
peers=graphicsmagick,imagemagick,pillow,opencv,libvips eq="" threads=""
frames=1920x1080x48
checks=()
usage() { sed -n '/^#   bench/,/^#   --equalize/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
	case $1 in
	--runs) runs=${2:?}; shift ;;
	--patterns) patterns=${2:?}; shift ;;
	--cold) patterns=peer ;;
	--workloads) wanted=${2:?}; shift ;;
	--peers) peers=${2:?}; shift ;;
	--threads) threads=${2:?}; shift ;;
	--growth) checks+=(growth) ;;
	--xargs) checks+=(xargs) ;;
	--mem96) checks+=(mem96) ;;
	--stream) checks+=(stream) ;;
	--pam) checks+=(pam) ;;
	--frames) frames=${2:?}; shift ;;
	--equalize) eq=${2:?}; shift ;;
	[0-9]*) runs=$1 ;;
	*) usage ;;
	esac
	shift
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[ -z "$threads" ] || [[ $threads =~ ^[1-9][0-9]*$ ]] || usage
[[ $frames =~ ^[1-9][0-9]*x[1-9][0-9]*x[1-9][0-9]*$ ]] || usage
for p in ${patterns//,/ }; do
	case $p in peer | quiet | batch) ;; *) usage ;; esac
done
# Each check once, in the order given.
declare -A seen=()
for c in "${checks[@]}"; do seen[$c]=1; done
checks=()
for c in growth xargs mem96 stream pam; do [ -n "${seen[$c]:-}" ] && checks+=("$c"); done
tables=1
[ ${#checks[@]} -gt 0 ] && tables=0
work=${EQUALIZE_BENCH_DIR:-/tmp/equalize-bench}
mkdir -p "$work"

# The builds timed, by tool name: equalize is the default one.
declare -A eqbin=()
builds=(equalize)
if [ -z "$eq" ]; then
	cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DEQUALIZE_BENCH=ON \
		-DEQUALIZE_TESTS=OFF >/dev/null
	cmake --build "$top/build-bench" -j2 >/dev/null
	eq=$top/build-bench/equalize
	for cap in avx2 generic; do
		cmake -S "$top" -B "$top/build-bench-$cap" -DCMAKE_BUILD_TYPE=Release \
			-DEQUALIZE_VECTORS=$cap -DEQUALIZE_TESTS=OFF >/dev/null
		cmake --build "$top/build-bench-$cap" -j2 --target equalize >/dev/null
		eqbin[equalize-$cap]=$top/build-bench-$cap/equalize
		builds+=("equalize-$cap")
	done
else
	cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DEQUALIZE_BENCH=ON \
		-DEQUALIZE_TESTS=OFF >/dev/null
	cmake --build "$top/build-bench" -j2 --target makeimage >/dev/null
	eq=$(realpath "$eq")
fi
make=$top/build-bench/bench/makeimage
eqbin[equalize]=$eq

# Which vector form each build runs and on which processor, said above
# every table: figures from different forms or processors do not compare.
set_of() {
	local v
	v=$("$1" --version 2>/dev/null | sed -n 2p)
	echo "${v:-"vectors: unknown (--version gave no second line)"}"
}
vectors=$(set_of "$eq")
processor=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
processor="${processor:-an unknown processor} ($(grep -o -w -E 'avx2|avx512f' /proc/cpuinfo 2>/dev/null |
	sort -u | tr '\n' ' ' | sed 's/ $//'))"
where() { printf 'equalize %s, on %s\n' "$vectors" "$processor"; }
where_builds() {
	local b
	printf 'on %s:' "$processor"
	for b in "${builds[@]}"; do printf ' %s %s;' "$b" "$(set_of "${eqbin[$b]}")"; done
	echo
}

# key, name, kind, width, height, maxval, file, how it is read (file or
# pipe), and the rough seconds of a run of each tool on this kind of machine
# (equalize, graphicsmagick, imagemagick, pillow, opencv, libvips, floor)
# for the expected duration.
all_workloads=(
	"ppm8|raw 8-bit pixmap 6000x4000|ppm|6000|4000|255|ppm8.ppm|file|1 .5 1 .5 1.3 .3 .05"
	"pgm8|raw 8-bit graymap 6000x4000|pgm|6000|4000|255|pgm8.pgm|file|.8 .5 1.3 .3 1 .2 .03"
	"ppm16|raw 16-bit pixmap 4000x3000|ppm|4000|3000|65535|ppm16.ppm|file|.5 .3 .6 17 .3 .3 .05"
	"plain|plain graymap 3000x2000|plainpgm|3000|2000|255|plain.pgm|file|.15 .5 .6 .3 .7 .3 .03"
	"pbm|raw bitmap 10000x10000|pbm|10000|10000|1|pbm.pbm|file|1.2 1.2 2.5 .3 1.5 .7 .03"
	"pipe8|raw 8-bit pixmap 6000x4000 (pipe)|ppm|6000|4000|255|ppm8.ppm|pipe|.4 .7 1.1 .6 1.4 .4 .1"
)
# The checks' workloads, with the rough seconds of equalize alone.
growth_workloads=(
	"g10|raw 8-bit graymap 10000x10000|pgm|10000|10000|255|growth10k.pgm|file|2"
	"g20|raw 8-bit graymap 20000x20000|pgm|20000|20000|255|growth20k.pgm|file|10"
)
mem96_workloads=(
	"m24|raw 8-bit pixmap 6000x4000|ppm|6000|4000|255|ppm8.ppm|file|.4"
	"m96|raw 8-bit pixmap 12000x8000|ppm|12000|8000|255|mem96.ppm|file|1.6"
)
# The PAM check: the same pixels with an opacity after each.
pam_workloads=(
	"m24|raw 8-bit pixmap 6000x4000|ppm|6000|4000|255|ppm8.ppm|file|.4"
	"rgba|8-bit RGB_ALPHA PAM 6000x4000|pam|6000|4000|255|rgba8.pam|file|.5"
)
# The xargs check's images: the bands of one tall picture, each its own
# 3000 x 2000 pixmap.
xargs_n=8 xargs_w=3000 xargs_h=2000
xargs_files=()
for ((i = 1; i <= xargs_n; i++)); do xargs_files+=("$work/xargs-$i.ppm"); done
# The stream check's frames, one after another in one file.
IFS=x read -r stream_w stream_h stream_n <<<"$frames"
stream_file=$work/stream-$frames.ppm

workloads=()
if [ "$tables" -eq 1 ]; then
	for k in ${wanted//,/ }; do
		found=""
		for w in "${all_workloads[@]}"; do
			[ "${w%%|*}" = "$k" ] && { workloads+=("$w"); found=1; }
		done
		[ -n "$found" ] || usage
	done
fi
# Every image file needed, once.
images=("${workloads[@]}")
# One run of the stream check: prints "seconds peak-KiB" (the tool's own,
# not cat's), or "fail".
stream_one() {
	local tool=$1 out=$work/out-stream.ppm t=$work/time.txt start end
	local -a cmd
	case $tool in
	floor) cmd=(cat) ;;
	each) cmd=("$eq" -each) ;;
	smooth8) cmd=("$eq" -smooth 8) ;;
	stack-pipe) cmd=("$eq" -stack) ;;
	stack-file) cmd=("$eq" -stack "$stream_file") ;;
	graphicsmagick) cmd=(gm convert ppm:- -equalize ppm:-) ;;
	ffmpeg) cmd=(ffmpeg -v error -f image2pipe -c:v ppm -i - -vf histeq=strength=1
		-f image2pipe -c:v ppm -) ;;
	esac
	if [ -n "$threads" ]; then
		local -x EQUALIZE_THREADS=$threads
	fi
	rm -f "$out"
	start=$EPOCHREALTIME
	if [ "$tool" = stack-file ]; then
		/usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >"$out" 2>/dev/null || { echo fail; return; }
	else
		# shellcheck disable=SC2002
		cat "$stream_file" | /usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >"$out" 2>/dev/null ||
			{ echo fail; return; }
	fi
	end=$EPOCHREALTIME
	[ -s "$out" ] || { echo fail; return; }
	rm -f "$out"
	echo "$(awk "BEGIN {printf \"%.4f\", $end - $start}") $(tail -n 1 "$t")"
}

stream_check() {
	local p i j tool r s m last
	local -a st=(floor each smooth8 stack-file stack-pipe)
	command -v gm >/dev/null && st+=(graphicsmagick)
	command -v ffmpeg >/dev/null && st+=(ffmpeg)
	printf 'stream check: %d frames of %dx%d through a pipe, medians of %d runs\n' \
		"$stream_n" "$stream_w" "$stream_h" "$runs"
	where
	for p in ${patterns//,/ }; do
		echo
		describe "$p"
		printf '%-16s %9s %10s\n' run seconds "peak MiB"
		local -A tt=() tm=() med=()
		last=""
		for ((i = 0; i < runs; i++)); do
			for ((j = 0; j < ${#st[@]}; j++)); do
				tool=${st[(i + j) % ${#st[@]}]}
				[ "${tt[$tool]:-}" = fail ] && continue
				case $p in
				quiet) sleep 3 ;;
				batch) stream_one "$tool" >/dev/null ;;
				peer) [ "$last" = "$tool" ] && stream_one floor >/dev/null ;;
				esac
				r=$(stream_one "$tool")
				last=$tool
				[ "$r" = fail ] && { tt[$tool]=fail; continue; }
				tt[$tool]+="${r% *} "
				tm[$tool]+="${r#* } "
			done
		done
		for tool in "${st[@]}"; do
			if [ "${tt[$tool]:-fail}" = fail ]; then
				printf '%-16s %9s %10s\n' "$tool" n/a -
				continue
			fi
			read -r s m <<<"$(summary "${tt[$tool]}" "${tm[$tool]}")"
			med[$tool]=$s
			printf '%-16s %9.3f %10.1f\n' "$tool" "$s" "$m"
		done
		ratio() {
			[ -n "${med[$1]:-}" ] && [ -n "${med[$2]:-}" ] &&
				printf '%-32s %6.2f  (goal: %s)\n' "$1 / $2" \
					"$(awk "BEGIN {print ${med[$1]} / ${med[$2]}}")" "$3"
			return 0
		}
		ratio each floor "at most 2.5"
		ratio smooth8 each "at most 1.1"
		ratio stack-file each "at most 2"
		ratio stack-pipe each "at most 3"
		ratio graphicsmagick each "at least 5"
		ratio ffmpeg each "at least 5"
	done
	rm -f "$work/out-stream.ppm"
	echo
}

for c in "${checks[@]}"; do
	case $c in
	growth) images+=("${growth_workloads[@]}") ;;
	mem96) images+=("${mem96_workloads[@]}") ;;
	pam) images+=("${pam_workloads[@]}") ;;
	esac
done

py=/usr/bin/python3
# Both read standard input when the input is "-".
pillow='import sys
from PIL import Image, ImageOps
src = sys.stdin.buffer if sys.argv[1] == "-" else sys.argv[1]
ImageOps.equalize(Image.open(src)).save(sys.argv[2])'
opencv='import sys, cv2, numpy
if sys.argv[1] == "-":
    data = numpy.frombuffer(sys.stdin.buffer.read(), numpy.uint8)
    img = cv2.imdecode(data, cv2.IMREAD_UNCHANGED)
else:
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
tools=(equalize floor)
if [ "$tables" -eq 1 ]; then
	tools=("${builds[@]}" floor)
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
	{
		declare -A planned=()
		for w in "${images[@]}"; do
			IFS='|' read -r _ _ kind width height _ file _ _ <<<"$w"
			if ! [ -s "$work/$file" ] && [ -z "${planned[$file]:-}" ]; then
				planned[$file]=1
				depth=1
				[ "$kind" = ppm ] && depth=3
				[ "$kind" = pam ] && depth=4
				echo make $((width * height * depth))
			fi
		done
		for w in "${workloads[@]}"; do
			IFS='|' read -r _ _ _ _ _ _ _ _ est <<<"$w"
			read -r -a secs <<<"$est"
			for t in "${tools[@]}"; do
				case $t in
				equalize*) s=${secs[0]} ;; graphicsmagick) s=${secs[1]} ;;
				imagemagick) s=${secs[2]} ;; pillow) s=${secs[3]} ;;
				opencv) s=${secs[4]} ;; libvips) s=${secs[5]} ;;
				floor) s=${secs[6]} ;;
				esac
				for p in ${patterns//,/ }; do echo "$p $s"; done
			done
		done
		for c in "${checks[@]}"; do
			case $c in
			growth | mem96 | pam)
				declare -n ws=${c}_workloads
				for w in "${ws[@]}"; do echo "quiet ${w##*|}"; done
				unset -n ws
				;;
			stream)
				[ -s "$stream_file" ] || echo make $((stream_w * stream_h * stream_n * 3))
				for p in ${patterns//,/ }; do echo "$p 8"; done
				;;
			xargs)
				for f in "${xargs_files[@]}"; do
					[ -s "$f" ] || { echo make $((xargs_w * xargs_h * xargs_n * 3)); break; }
				done
				for p in ${patterns//,/ }; do echo "$p .5"; echo "$p .5"; done
				;;
			esac
		done
	} | awk -v runs="$runs" '
		$1 == "make" { t += $2 * 35e-9; next }
		{ n = $2 > 5 ? 1 : runs
		  if ($1 == "quiet") t += n * ($2 + 3)
		  else if ($1 == "batch") t += n * 2 * $2
		  else t += n * $2 + ($2 > 5 ? $2 : 0) }
		END { printf "%d", t / 60 + 0.99 }'
)
if [ "$tables" -eq 1 ]; then
	printf 'runs: %d of each tool per workload and pattern; expected duration about %d min\n' \
		"$runs" "$expected"
else
	printf 'checks: %s; runs: %d of each; expected duration about %d min\n' \
		"${checks[*]}" "$runs" "$expected"
fi
printf 'equalize: %s (EQUALIZE_THREADS %s)\n\n' "$eq" \
	"$([ -n "$threads" ] && echo "=$threads" || echo "unset: the program's default")"

# Image $5 of the $3 pixmaps of $1 x $2 that the pixmap $4, made $3 times
# as tall, is cut into: the images of a batch or of a stream, made at once
# and alike but for their rows.
band_of() {
	local w=$1 h=$2 n=$3 tall=$4 i=$5
	local band=$((w * h * 3))
	local raster=$(($(stat -c %s "$tall") - band * n))
	printf 'P6\n%d %d\n255\n' "$w" "$h"
	dd if="$tall" iflag=skip_bytes,count_bytes skip=$((raster + i * band)) \
		count="$band" bs=1M status=none
}

for w in "${images[@]}"; do
	IFS='|' read -r _ _ kind width height maxval file _ _ <<<"$w"
	if ! [ -s "$work/$file" ]; then
		"$make" "$kind" "$width" "$height" "$maxval" >"$work/$file.part"
		mv "$work/$file.part" "$work/$file"
	fi
done
if [ -n "${seen[xargs]:-}" ]; then
	missing=""
	for f in "${xargs_files[@]}"; do [ -s "$f" ] || missing=1; done
	if [ -n "$missing" ]; then
		tall=$work/xargs-tall.ppm
		"$make" ppm "$xargs_w" $((xargs_h * xargs_n)) 255 >"$tall"
		for ((i = 0; i < xargs_n; i++)); do
			band_of "$xargs_w" "$xargs_h" "$xargs_n" "$tall" "$i" \
				>"${xargs_files[i]}.part"
			mv "${xargs_files[i]}.part" "${xargs_files[i]}"
		done
		rm -f "$tall"
	fi
fi

if [ -n "${seen[stream]:-}" ] && ! [ -s "$stream_file" ]; then
	tall=$work/stream-tall.ppm
	"$make" ppm "$stream_w" $((stream_h * stream_n)) 255 >"$tall"
	for ((i = 0; i < stream_n; i++)); do
		band_of "$stream_w" "$stream_h" "$stream_n" "$tall" "$i"
	done >"$stream_file.part"
	mv "$stream_file.part" "$stream_file"
	rm -f "$tall"
fi

# One run: prints "seconds peak-KiB", or "fail", and leaves the type of
# what it wrote in $work/type.txt.  With "pipe", the input comes from cat
# through a pipe and the whole pipeline is timed; the peak memory is the
# tool's own.  The output is removed at once: outputs left lying about
# filled the system's cache (about 1 GB on the machines at hand), which
# then dropped parts of the inputs, so that later runs, the floor's too,
# read them from the disk, and their writing back ran beside the runs.
run_one() {
	local tool=$1 in=$2 out=$3 how=${4:-file}
	# Each peer's name for its standard input.
	local src=$in magick=$in vips=$in dest=/dev/null cmd
	[ "$how" = pipe ] && src=- magick=pnm:- vips=stdin
	case $tool in
	equalize*) cmd=("${eqbin[$tool]}") dest=$out ;;
	floor) cmd=(cat) dest=$out ;;
	graphicsmagick) cmd=(gm convert "$magick" -equalize "$out") ;;
	imagemagick) cmd=("$im" "$magick" -equalize "$out") ;;
	pillow) cmd=("$py" -c "$pillow" "$src" "$out") ;;
	opencv) cmd=("$py" -c "$opencv" "$src" "$out") ;;
	libvips) cmd=(vips hist_equal "$vips" "$out") ;;
	esac
	case $tool in equalize* | floor) [ "$how" = pipe ] || cmd+=("$in") ;; esac
	if [[ $tool == equalize* ]] && [ -n "$threads" ]; then
		local -x EQUALIZE_THREADS=$threads
	fi
	# Wall time from the shell's clock (finer than time's), peak memory
	# from time.
	local t=$work/time.txt start end
	rm -f "$out"
	start=$EPOCHREALTIME
	if [ "$how" = pipe ]; then
		# A real pipe, not a file on standard input, which a tool could
		# read in place.
		# shellcheck disable=SC2002
		cat "$in" | /usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >"$dest" 2>/dev/null ||
			{ echo fail; return; }
	else
		/usr/bin/time -f '%M' -o "$t" "${cmd[@]}" >"$dest" 2>/dev/null || { echo fail; return; }
	fi
	end=$EPOCHREALTIME
	[ -s "$out" ] || { echo fail; return; }
	filetype "$out" >"$work/type.txt"
	rm -f "$out"
	echo "$(awk "BEGIN {printf \"%.4f\", $end - $start}") $(tail -n 1 "$t")"
}

# The output's type: its magic number, and its maxval unless a bitmap.
filetype() {
	head -c 512 "$1" | tr -c '[:print:]\n' ' ' | awk '
		{ sub(/#.*/, ""); for (i = 1; i <= NF; i++) t[++n] = $i }
		END { if (t[1] == "P1" || t[1] == "P4") print t[1]; else print t[1] "/" t[4] }'
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# The median and the largest of a list of "seconds peak-KiB" pairs, as
# "seconds peak-MiB".
summary() {
	local s m
	s=$(tr ' ' '\n' <<<"$1" | grep . | median)
	m=$(tr ' ' '\n' <<<"$2" | grep . | sort -n | tail -n 1)
	echo "$s $(awk "BEGIN {print $m / 1024}")"
}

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
	local name file how in i j k tool label r s m b best="" bestname="" floors=""
	local -A eqs=()
	IFS='|' read -r _ name _ _ _ _ file how _ <<<"$w"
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
			batch) run_one "$tool" "$in" "$out" "$how" >/dev/null ;;
			quiet) sleep 3 ;;
			peer)
				# Another tool runs first when the last run was
				# this tool's, the floor's, or there was none: the
				# first tool before it in the order that is not
				# the floor and has neither failed nor proved slow.
				if [ "$last" = "$tool" ] || [ -z "$last" ] || [ "$last" = floor ]; then
					last=""
					for ((k = 1; k < ntools; k++)); do
						local other=${tools[(i + j - k + 2 * ntools) % ntools]}
						[ "$other" = floor ] && continue
						[ "${times[$other]:-}" = fail ] && continue
						[ -n "${slow[$other]:-}" ] && continue
						r=$(run_one "$other" "$in" "$work/out-$other-$file" "$how")
						[ "$r" = fail ] && { times[$other]=fail; continue; }
						last=$other
						break
					done
					if [ -z "$last" ]; then
						times[$tool]=nopeer
						continue
					fi
				fi
				;;
			esac
			r=$(run_one "$tool" "$in" "$out" "$how")
			last=$tool
			[ "$r" = fail ] && { times[$tool]=fail; continue; }
			times[$tool]+="${r% *} "
			mems[$tool]+="${r#* } "
			types[$tool]=$(cat "$work/type.txt")
			awk "BEGIN {exit !(${r% *} > 5)}" && slow[$tool]=1
		done
	done
	for tool in "${tools[@]}"; do
		label=$tool
		if [ "$tool" = floor ]; then
			label="floor (cat)"
			[ "$how" = pipe ] && label="floor (cat|cat)"
		fi
		if [ "${times[$tool]:-fail}" = fail ] || [ "${times[$tool]}" = nopeer ]; then
			printf '%-34s %-17s %9s %10s  %s\n' "$name" "$label" "n/a" "-" "-"
			continue
		fi
		read -r s m <<<"$(summary "${times[$tool]}" "${mems[$tool]}")"
		printf '%-34s %-17s %9.3f %10.1f  %s\n' "$name" "$label" "$s" "$m" "${types[$tool]}"
		case $tool in
		equalize*) eqs[$tool]=$s ;;
		floor) floors=$s ;;
		*)
			if [ -z "$best" ] || awk "BEGIN {exit !($s < $best)}"; then
				best=$s bestname=$tool
			fi
			;;
		esac
	done
	for b in "${builds[@]}"; do
		local e=${eqs[$b]:-} peer_ratio="n/a" floor_ratio="n/a"
		[ -n "$best" ] && [ -n "$e" ] && peer_ratio=$(awk "BEGIN {printf \"%.2f\", $best / $e}")
		[ -n "$floors" ] && [ -n "$e" ] && floor_ratio=$(awk "BEGIN {printf \"%.2f\", $e / $floors}")
		printf '%-34s %-17s %9s  fastest peer (%s) / %s;  %s  %s / floor\n' "$name" ratio \
			"$peer_ratio" "${bestname:-none}" "$b" "$floor_ratio" "$b"
	done
	echo
}

# Times equalize alone, after quiet, on each workload named, and prints the
# time and peak memory of each, the time ratio of the last to the first
# (with the note given), and the peak memory against the goal (MiB), if one
# is given.
alone_check() {
	local note=$1 goal=$2
	shift 2
	local -a ws=("$@")
	local -A at=() am=()
	local i w key name file r s m first="" final="" top_m=0
	for ((i = 0; i < runs; i++)); do
		for w in "${ws[@]}"; do
			IFS='|' read -r key _ _ _ _ _ file _ _ <<<"$w"
			[ "${at[$key]:-}" = fail ] && continue
			[ -n "${at[$key]:-}" ] && awk "BEGIN {exit !(${at[$key]%% *} > 5)}" && continue
			sleep 3
			r=$(run_one equalize "$work/$file" "$work/out-equalize-$file")
			[ "$r" = fail ] && { at[$key]=fail; continue; }
			at[$key]+="${r% *} "
			am[$key]+="${r#* } "
		done
	done
	printf '%-34s %9s %10s\n' workload seconds "peak MiB"
	for w in "${ws[@]}"; do
		IFS='|' read -r key name _ _ _ _ file _ _ <<<"$w"
		rm -f "$work/out-equalize-$file"
		if [ "${at[$key]:-fail}" = fail ]; then
			printf '%-34s %9s %10s\n' "$name" n/a -
			s=fail
		else
			read -r s m <<<"$(summary "${at[$key]}" "${am[$key]}")"
			printf '%-34s %9.3f %10.1f\n' "$name" "$s" "$m"
			awk "BEGIN {exit !($m > $top_m)}" && top_m=$m
		fi
		[ -z "$first" ] && first=$s
		final=$s
	done
	if [ "$first" != fail ] && [ "$final" != fail ]; then
		printf '%-34s %9.2f  (%s)\n' "time ratio" "$(awk "BEGIN {print $final / $first}")" "$note"
	fi
	if [ -n "$goal" ]; then
		printf '%-34s %9s %10.1f  (goal: at most %s MiB, whatever the size: %s)\n' \
			"largest peak" "" "$top_m" "$goal" \
			"$(awk "BEGIN {print ($top_m <= $goal) ? \"met\" : \"missed\"}")"
	fi
	echo
}

# One xargs batch with EQUALIZE_THREADS as given (empty: unset): prints
# "seconds peak-KiB" (the largest equalize process's), or "fail".
xargs_one() {
	local n=$1 f t=$work/time.txt start end
	if [ -n "$n" ]; then
		local -x EQUALIZE_THREADS=$n
	fi
	rm -f "${xargs_files[@]/%/.out}"
	start=$EPOCHREALTIME
	# The inner shell only sends each output to its own file.
	# shellcheck disable=SC2016
	printf '%s\n' "${xargs_files[@]}" |
		/usr/bin/time -f '%M' -o "$t" xargs -P2 -n1 sh -c 'exec "$0" "$1" >"$1.out"' "$eq" \
			2>/dev/null || { echo fail; return; }
	end=$EPOCHREALTIME
	for f in "${xargs_files[@]}"; do [ -s "$f.out" ] || { echo fail; return; }; done
	echo "$(awk "BEGIN {printf \"%.4f\", $end - $start}") $(tail -n 1 "$t")"
}

xargs_check() {
	local p i j n r s m last label dflt
	local -a settings=("$threads" 1)
	dflt=${threads:+EQUALIZE_THREADS=$threads}
	dflt=${dflt:-default}
	printf 'xargs check: %d raw 8-bit pixmaps %dx%d, xargs -P2, one equalize each to its own file\n' \
		"$xargs_n" "$xargs_w" "$xargs_h"
	where
	printf 'medians of %d runs of the whole batch; peak memory is the largest equalize process\n\n' "$runs"
	printf '%-8s %-22s %9s %10s\n' pattern threads seconds "peak MiB"
	local -A xt=() xm=()
	for p in ${patterns//,/ }; do
		xt=() xm=() last=""
		for ((i = 0; i < runs; i++)); do
			for ((j = 0; j < 2; j++)); do
				n=$(((i + j) % 2))
				[ "${xt[$n]:-}" = fail ] && continue
				case $p in
				quiet) sleep 3 ;;
				batch) xargs_one "${settings[n]}" >/dev/null ;;
				peer)
					# Each follows a run of the other setting.
					[ "$last" = "$((1 - n))" ] ||
						xargs_one "${settings[1 - n]}" >/dev/null
					;;
				esac
				r=$(xargs_one "${settings[n]}")
				last=$n
				[ "$r" = fail ] && { xt[$n]=fail; continue; }
				xt[$n]+="${r% *} "
				xm[$n]+="${r#* } "
			done
		done
		for n in 0 1; do
			label=$dflt
			[ "$n" -eq 1 ] && label=EQUALIZE_THREADS=1
			if [ "${xt[$n]:-fail}" = fail ]; then
				printf '%-8s %-22s %9s %10s\n' "$p" "$label" n/a -
				xt[$n]=fail
				continue
			fi
			read -r s m <<<"$(summary "${xt[$n]}" "${xm[$n]}")"
			printf '%-8s %-22s %9.3f %10.1f\n' "$p" "$label" "$s" "$m"
			xt[$n]=$s
		done
		if [ "${xt[0]}" != fail ] && [ "${xt[1]}" != fail ]; then
			printf '%-8s %-22s %9.2f  %s / one thread (goal: at most 1.10)\n' "$p" ratio \
				"$(awk "BEGIN {print ${xt[0]} / ${xt[1]}}")" "$dflt"
		fi
	done
	rm -f "${xargs_files[@]/%/.out}"
	echo
}

for c in "${checks[@]}"; do
	case $c in
	growth)
		printf 'growth check: equalize alone, medians of %d runs, each after 3 s of quiet\n' "$runs"
		where
		echo
		alone_check "20000x20000 / 10000x10000; 4 times the pixels" "" "${growth_workloads[@]}"
		;;
	mem96)
		printf 'memory check: equalize alone, each reading its file, medians of %d runs, each after 3 s of quiet\n' "$runs"
		where
		echo
		alone_check "12000x8000 / 6000x4000; 4 times the pixels" 24 "${mem96_workloads[@]}"
		;;
	pam)
		printf 'PAM check: equalize alone, each reading its file, medians of %d runs, each after 3 s of quiet\n' "$runs"
		where
		echo
		alone_check "PAM / PPM of the same pixels; goals: at most 1.3, and no more peak memory" "" \
			"${pam_workloads[@]}"
		;;
	xargs) xargs_check ;;
	stream) stream_check ;;
	esac
done
[ "$tables" -eq 1 ] || exit 0

for p in ${patterns//,/ }; do
	describe "$p"
	where_builds
	printf 'medians of %d runs; peak memory is the largest of the runs; out is the type (and maxval) written\n\n' "$runs"
	printf '%-34s %-17s %9s %10s  %s\n' workload tool seconds "peak MiB" out
	for w in "${workloads[@]}"; do
		bench_workload "$p" "$w"
	done
done
