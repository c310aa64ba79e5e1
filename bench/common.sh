# The benchmark scripts' common part, sourced by them after they have set
# `top` (the worktree), `runs` and `work` (the images' directory): the
# default build and the two capped ones, the processor they ran on, timed
# whole processes after a quiet moment, and commands compared in turn.
# It makes `scratch`, a directory in `work` removed on exit, and sets
# bin[default], bin[avx2] and bin[generic], `eq` (the default) and `make`
# (bench/makeimage).

mkdir -p "$work"
scratch=$(mktemp -d "$work/bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The default build and the two capped ones, as bench/run.sh builds them.
declare -A bin=()
cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DEQUALIZE_BENCH=ON \
	-DEQUALIZE_TESTS=OFF >/dev/null
cmake --build "$top/build-bench" -j2 >/dev/null
bin[default]=$top/build-bench/equalize
for cap in avx2 generic; do
	cmake -S "$top" -B "$top/build-bench-$cap" -DCMAKE_BUILD_TYPE=Release \
		-DEQUALIZE_VECTORS=$cap -DEQUALIZE_TESTS=OFF >/dev/null
	cmake --build "$top/build-bench-$cap" -j2 --target equalize >/dev/null
	bin[$cap]=$top/build-bench-$cap/equalize
done
eq=${bin[default]}
make=$top/build-bench/bench/makeimage
processor=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

# The processor, its vector sets, and each build's.
where() {
	local b
	printf 'on %s (%s):' "${processor:-an unknown processor}" \
		"$(grep -o -w -E 'avx2|avx512f' /proc/cpuinfo | sort -u | tr '\n' ' ' | sed 's/ $//')"
	for b in default avx2 generic; do
		printf ' %s %s;' "$b" "$("${bin[$b]}" --version | sed -n 2p)"
	done
	echo
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# One timed run of a shell command after `quiet` seconds (3) of quiet:
# "seconds peak-KiB", the peak being the largest process's (GNU time's %M
# of the shell, which takes its children's largest).
quiet=3
timed() {
	local t=$scratch/time.txt start end
	sleep "$quiet"
	start=$EPOCHREALTIME
	/usr/bin/time -f '%M' -o "$t" sh -c "$1" >/dev/null 2>"$scratch/err" ||
		{ cat "$scratch/err" >&2; echo fail; return; }
	end=$EPOCHREALTIME
	echo "$(awk "BEGIN {printf \"%.4f\", $end - $start}") $(tail -n 1 "$t")"
}

# Times each labelled command in turn, the order turning each round, and
# prints the label, the median seconds and the largest peak in MiB, and
# sets med[label] and peak[label] (KiB).
declare -A med=() peak=()
compare() {
	local -a labels=() cmds=()
	while [ $# -gt 0 ]; do labels+=("$1"); cmds+=("$2"); shift 2; done
	local n=${#labels[@]} i j k r
	local -A ts=() ms=()
	for ((i = 0; i < runs; i++)); do
		for ((j = 0; j < n; j++)); do
			k=$(((i + j) % n))
			r=$(timed "${cmds[k]}")
			[ "$r" = fail ] && { echo "FAIL: ${labels[k]}" >&2; exit 1; }
			ts[$k]+="${r% *}"$'\n'
			ms[$k]+="${r#* }"$'\n'
		done
	done
	for ((k = 0; k < n; k++)); do
		med[${labels[k]}]=$(printf '%s' "${ts[$k]}" | median)
		peak[${labels[k]}]=$(printf '%s' "${ms[$k]}" | sort -n | tail -n 1)
		printf '%-44s %9.4f %10.1f\n' "${labels[k]}" "${med[${labels[k]}]}" \
			"$(awk "BEGIN {print ${peak[${labels[k]}]} / 1024}")"
	done
}
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }

# An image of bench/makeimage in `work`, made when missing.
image() {
	[ -s "$work/$1" ] || { "$make" "${@:2}" >"$work/$1.part" && mv "$work/$1.part" "$work/$1"; }
}
