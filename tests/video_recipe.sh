#!/bin/sh
# The README's video recipe, run as it stands on a clip made here: two
# seconds at 12 frames a second with a tone.  What comes out must keep the
# frame count, the rate and the sound, in H.264 of the pixel format that
# browsers play.  Skipped (77) where ffmpeg, or its H.264 and AAC encoders,
# are not installed.
#
#   video_recipe.sh README EQUALIZE
set -eu
readme=$1 program=$2
case $program in /*) ;; *) program=$PWD/$program ;; esac
case $readme in /*) ;; *) readme=$PWD/$readme ;; esac

for tool in ffmpeg ffprobe; do
	command -v "$tool" >/dev/null 2>&1 || { echo "no $tool: skipped"; exit 77; }
done
encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
for enc in libx264 aac; do
	printf '%s\n' "$encoders" | grep -q " $enc " || { echo "no $enc encoder: skipped"; exit 77; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The recipe calls "equalize": the program under test, by that name.
mkdir "$dir/bin"
printf '#!/bin/sh\nexec "%s" "$@"\n' "$program" >"$dir/bin/equalize"
chmod +x "$dir/bin/equalize"

# The shell block that begins with the rate's ffprobe.
awk '/^```sh$/ { inside = 1; block = ""; next }
	/^```$/ { if (inside && block ~ /^rate=\$\(ffprobe/) { printf "%s", block; exit } inside = 0; next }
	inside { block = block $0 "\n" }' "$readme" >"$dir/recipe.sh"
grep -q 'equalize -smooth' "$dir/recipe.sh" || { echo "FAIL: no video recipe in $readme"; exit 1; }

cd "$dir"
ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=12:duration=2 \
	-f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac \
	-shortest in.mp4
PATH="$dir/bin:$PATH" sh -eu recipe.sh

probe() { ffprobe -v error -select_streams "$1" -count_frames -show_entries "stream=$2" -of csv=p=0 out.mp4; }
video=$(probe v:0 codec_name,pix_fmt,avg_frame_rate,nb_read_frames)
audio=$(probe a:0 codec_name)
echo "video: $video; audio: $audio"
[ "$video" = "h264,yuv420p,12/1,24" ] || { echo "FAIL: wanted h264,yuv420p,12/1,24"; exit 1; }
[ "$audio" = "aac" ] || { echo "FAIL: wanted an aac audio stream"; exit 1; }
