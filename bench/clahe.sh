#!/usr/bin/env bash
# Times local contrast (-clahe) against its goals, as users run it: whole
# processes from file to file, each after a quiet moment, medians of the
# runs, in the default build and the builds capped at avx2 and generic,
# taking turns, with the processor and the vector sets above the figures:
#
#   - -clahe on the 8-bit graymap of 6000 x 4000, against OpenCV's
#     createCLAHE(3.0, (8, 8)).apply alone, timed warm inside Python
#     without the import or any I/O (python3-opencv); the goal: no slower.
#     The global map and cat, the floor of only moving the bytes,
#     beside it;
#   - against scikit-image's equalize_adapthist as a whole process,
#     reading and writing the graymap (python3-skimage); the goal: at
#     least 10 times as fast;
#   - -clahe on the 8-bit pixmap of 6000 x 4000 against the whole image's
#     map on it; the goals: at most 2 times its time and its peak memory;
#   - -clahe on 16-bit images, from a file and through a pipe; the goal:
#     at most 64 MiB.
#
#   bench/clahe.sh [--runs N] [--quiet S]
#
#   --runs N    timed runs of each command (5)
#   --quiet S   seconds of quiet before each run (3); 0 runs each right
#               after the one before, another tool or another build
#
# The images (bench/makeimage, the same bytes every time) are kept in
# EQUALIZE_BENCH_DIR (/tmp/equalize-bench), the rest removed.  The peers
# are run only where installed (apt-get install --no-install-recommends
# python3-opencv python3-skimage).
set -euo pipefail
export LC_ALL=C
unset EQUALIZE_THREADS
top=$(cd "$(dirname "$0")/.." && pwd)
runs=5
usage() { sed -n '/^#   bench/,/^#   --quiet/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
opt_quiet=3
while [ $# -gt 0 ]; do
	case $1 in
	--runs) runs=${2:?}; shift ;;
	--quiet) opt_quiet=${2:?}; shift ;;
	*) usage ;;
	esac
	shift
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[[ $opt_quiet =~ ^[0-9]+$ ]] || usage
work=${EQUALIZE_BENCH_DIR:-/tmp/equalize-bench}
. "$top/bench/common.sh"
quiet=$opt_quiet

image clahe-g8.pgm pgm 6000 4000 255
image clahe-c8.ppm ppm 6000 4000 255
image clahe-g16.pgm pgm 6000 4000 65535
image clahe-c16.ppm ppm 3000 2000 65535
g8=$work/clahe-g8.pgm c8=$work/clahe-c8.ppm

# Debian's Python, which the packages install into, before any other.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
have_cv=$("$py" -c 'import cv2' 2>/dev/null && echo yes || echo no)
have_sk=$("$py" -c 'import skimage' 2>/dev/null && echo yes || echo no)

cat >"$scratch/adapthist.py" <<'PY'
import sys
import numpy as np
from skimage import exposure
data = open(sys.argv[1], 'rb').read()
head = data.split(maxsplit=4)
w, h = int(head[1]), int(head[2])
img = np.frombuffer(data[len(data) - w * h:], dtype=np.uint8).reshape(h, w)
out = exposure.equalize_adapthist(img, kernel_size=(h // 8, w // 8), clip_limit=0.01)
with open(sys.argv[2], 'wb') as f:
    f.write(b'P5\n%d %d\n255\n' % (w, h))
    f.write((out * 255 + 0.5).astype(np.uint8).tobytes())
PY

cat >"$scratch/opencv.py" <<'PY'
import sys
import time
import numpy as np
import cv2
data = open(sys.argv[1], 'rb').read()
head = data.split(maxsplit=4)
w, h = int(head[1]), int(head[2])
img = np.frombuffer(data[len(data) - w * h:], dtype=np.uint8).reshape(h, w)
clahe = cv2.createCLAHE(3.0, (8, 8))
clahe.apply(img)  # warm
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    clahe.apply(img)
    times.append(time.perf_counter() - t)
times.sort()
print('%.4f' % times[len(times) // 2])
PY

echo "graymap: -clahe on the 8-bit graymap 6000x4000, file to file; medians of $runs runs, $quiet s of quiet before each"
where
args=()
for b in default avx2 generic; do
	args+=("$b: -clahe" "'${bin[$b]}' -clahe -output '$scratch/o.pgm' '$g8'"
		"$b: global map" "'${bin[$b]}' -output '$scratch/o.pgm' '$g8'")
done
compare "${args[@]}" "cat" "cat '$g8' > '$scratch/o.pgm'"
if [ "$have_cv" = yes ]; then
	cv=$("$py" "$scratch/opencv.py" "$g8" "$((2 * runs + 1))")
	echo "OpenCV createCLAHE(3.0, (8, 8)).apply alone, warm, no I/O: $cv s (median of $((2 * runs + 1)))"
	for b in default avx2 generic; do
		echo "  $b: -clahe over OpenCV's call: $(ratio "${med[$b: -clahe]}" "$cv") (goal: at most 1)"
	done
else
	echo "OpenCV: not installed (python3-opencv)"
fi
if [ "$have_sk" = yes ]; then
	sk=$(timed "'$py' '$scratch/adapthist.py' '$g8' '$scratch/o-sk.pgm'")
	echo "scikit-image equalize_adapthist, whole process: ${sk% *} s, $((${sk#* } / 1024)) MiB (one run)"
	for b in default avx2 generic; do
		echo "  $b: scikit-image over -clahe: $(ratio "${sk% *}" "${med[$b: -clahe]}") (goal: at least 10)"
	done
else
	echo "scikit-image: not installed (python3-skimage)"
fi

echo
echo "pixmap: -clahe on the 8-bit pixmap 6000x4000 against the global map, file to file"
args=()
for b in default avx2 generic; do
	args+=("$b: -clahe" "'${bin[$b]}' -clahe -output '$scratch/o.ppm' '$c8'"
		"$b: global map" "'${bin[$b]}' -output '$scratch/o.ppm' '$c8'")
done
compare "${args[@]}"
for b in default avx2 generic; do
	echo "  $b: time $(ratio "${med[$b: -clahe]}" "${med[$b: global map]}") (goal: at most 2)," \
		"peak memory $(ratio "${peak[$b: -clahe]}" "${peak[$b: global map]}") (goal: at most 2)"
done

echo
echo "16 bits: -clahe on the graymap 6000x4000 and the pixmap 3000x2000; the goal: at most 64 MiB"
compare "graymap, from the file" "'$eq' -clahe -output '$scratch/o.pgm' '$work/clahe-g16.pgm'" \
	"graymap, through a pipe" "cat '$work/clahe-g16.pgm' | '$eq' -clahe -output '$scratch/o.pgm'" \
	"pixmap, from the file" "'$eq' -clahe -output '$scratch/o.ppm' '$work/clahe-c16.ppm'" \
	"global map, graymap from the file" "'$eq' -output '$scratch/o.pgm' '$work/clahe-g16.pgm'"
