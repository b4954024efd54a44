# Figures of interleaved pairs of runs, for the benchmark scripts (sourced).

median_of() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
max_of() { printf '%s\n' "$@" | sort -g | tail -1; }

# Prints "ratio NAME: median M (min A, max B; pairs: r1 r2 ...)", each ratio being one pair's
# first time over its second: a pair ran back to back, so a slow phase of the machine weighs on
# both sides of its ratio alike. Takes the names of two arrays of times.
pair_ratios() {
  local name=$1
  local -n first=$2 second=$3
  local ratios=() i
  for i in "${!first[@]}"; do
    ratios+=("$(awk -v a="${first[$i]}" -v b="${second[$i]}" 'BEGIN { printf "%.3f", a / b }')")
  done
  local sorted
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
  echo "ratio $name: median $(median_of "${ratios[@]}") (min $(head -1 <<<"$sorted"), max $(tail -1 <<<"$sorted"); pairs: ${ratios[*]})"
}
