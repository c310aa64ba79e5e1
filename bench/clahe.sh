#!/usr/bin/env bash
# Times local contrast (-clahe) against its goals, on the benchmark
# images (bench/makeimage, the same bytes every time), and prints medians
# and peak memory, with the processor and the vector set above them:
#
#   - equalize -clahe on the 8-bit graymap of 6000 x 4000, as a whole
#     process from file to file, against OpenCV's createCLAHE(3.0, (8, 8))
#     .apply alone, timed warm inside Python without the import or any I/O
#     (python3-opencv), and against scikit-image's equalize_adapthist as a
#     whole process, reading and writing the graymap (python3-skimage);
#   - -clahe on the 8-bit pixmap of 6000 x 4000 against the whole image's
#     map on it (goal: at most 2 times), and its peak memory against the
#     global run's (goal: at most 2 times);
#   - the peak memory of -clahe on 16-bit images, from a file and through a
#     pipe (goal: at most 64 MiB).
#
#   bench/clahe.sh [BUILD] [RUNS]    (default: build, 5)
#
# BUILD is a build directory of the worktree with bench/makeimage built
# (cmake -DEQUALIZE_BENCH=ON); the images go to EQUALIZE_BENCH_DIR
# (/tmp/equalize-bench), kept there and made again only when missing.
# The peers are run only where installed (apt-get install
# --no-install-recommends python3-opencv python3-skimage).  Runs take
# turns, so that drift on the machine hits them alike.
set -euo pipefail
export LC_ALL=C
unset EQUALIZE_THREADS
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
eq=$build/equalize
dir=${EQUALIZE_BENCH_DIR:-/tmp/equalize-bench}
mkdir -p "$dir"
cd "$dir"

make_image() {
	[ -s "$1" ] || "$build/bench/makeimage" "${@:2}" > "$1"
}
make_image clahe-g8.pgm pgm 6000 4000 255
make_image clahe-c8.ppm ppm 6000 4000 255
make_image clahe-g16.pgm pgm 6000 4000 65535
make_image clahe-c16.ppm ppm 3000 2000 65535

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
echo "equalize: $("$eq" --version | tail -1)"

# The median of the numbers on standard input.
median() {
	sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Seconds and peak KiB of one run of a command, as "s kib".
timed() {
	/usr/bin/time -f '%e %M' -o "$dir/clahe-time.out" "$@" > /dev/null 2>&1
	cat "$dir/clahe-time.out"
}

declare -A secs peaks
record() {
	local name=$1
	shift
	local t
	t=$(timed "$@")
	secs[$name]+="${t% *} "
	peaks[$name]=${t#* }
}

# Debian's Python, which the packages install into, before any other.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
have_cv=$("$py" -c 'import cv2' 2>/dev/null && echo yes || echo no)
have_sk=$("$py" -c 'import skimage' 2>/dev/null && echo yes || echo no)

cat > "$dir/clahe-adapthist.py" <<'EOF'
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
EOF

cat > "$dir/clahe-opencv.py" <<'EOF'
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
print('%.3f' % times[len(times) // 2])
EOF

for ((i = 0; i < runs; i++)); do
	record clahe-g8 "$eq" -clahe -output clahe-out.pgm clahe-g8.pgm
	record global-c8 "$eq" -output clahe-out.ppm clahe-c8.ppm
	record clahe-c8 "$eq" -clahe -output clahe-out.ppm clahe-c8.ppm
	record global-g8 "$eq" -output clahe-out.pgm clahe-g8.pgm
done
record clahe-g16-file "$eq" -clahe -output clahe-out.pgm clahe-g16.pgm
record clahe-c16-file "$eq" -clahe -output clahe-out.ppm clahe-c16.ppm
pipe_peak=$( (cat clahe-g16.pgm | /usr/bin/time -f '%M' "$eq" -clahe -output clahe-out.pgm) 2>&1 | tail -1)

show() {
	printf '%-44s %8s s  %8s KiB\n' "$1" "$(echo "${secs[$2]}" | tr ' ' '\n' | grep . | median)" "${peaks[$2]}"
}
show "equalize -clahe, 8-bit graymap 6000x4000" clahe-g8
show "equalize (global), 8-bit graymap" global-g8
show "equalize -clahe, 8-bit pixmap 6000x4000" clahe-c8
show "equalize (global), 8-bit pixmap" global-c8
show "equalize -clahe, 16-bit graymap, from a file" clahe-g16-file
show "equalize -clahe, 16-bit pixmap 3000x2000, file" clahe-c16-file
printf '%-44s %8s    %8s KiB\n' "equalize -clahe, 16-bit graymap, from a pipe" "" "$pipe_peak"

if [ "$have_cv" = yes ]; then
	echo "OpenCV createCLAHE(3.0, (8, 8)).apply alone, warm: $("$py" "$dir/clahe-opencv.py" clahe-g8.pgm "$runs") s (median of $runs)"
else
	echo "OpenCV: not installed (python3-opencv)"
fi
if [ "$have_sk" = yes ]; then
	t=$(timed "$py" "$dir/clahe-adapthist.py" clahe-g8.pgm clahe-out-sk.pgm)
	echo "scikit-image equalize_adapthist, whole process: ${t% *} s, ${t#* } KiB (one run)"
else
	echo "scikit-image: not installed (python3-skimage)"
fi
awk -v a="$(echo "${secs[clahe-c8]}" | tr ' ' '\n' | grep . | median)" \
    -v b="$(echo "${secs[global-c8]}" | tr ' ' '\n' | grep . | median)" \
    'BEGIN { printf "pixmap: -clahe over global: %.2f (goal: at most 2)\n", a / b }'
