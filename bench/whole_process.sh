#!/usr/bin/env bash
# Whole-process timings on the generated 5-minute 44.1 kHz stereo mix: the headless export (default rows and
# containers, six files) of each program given, and ffmpeg's two-pass loudnorm to one 24-bit WAV at the same
# target (-14 LUFS, -1 dBTP), run interleaved so that a shared machine's load falls on all of them alike.
# Prints, per command, the minimum and median wall time and the median CPU time (user + system), with the
# machine's load before and after.
#
#   whole_process.sh WORK RUNS APP...     WORK keeps the generated mix between runs
set -euo pipefail
work=$1
runs=$2
shift 2
apps=()
for app in "$@"; do apps+=("$(realpath "$app")"); done
mix=$work/mix.wav
mkdir -p "$work"
if [ ! -f "$mix" ]; then
  sox -R -q -n -r 44100 -c 2 -b 24 "$mix" synth 300 pinknoise synth 300 sine mix 55 synth 300 sine mix 440 \
    tremolo 0.2 40 vol 0.35 fade 0.5 300 2
fi

loudnorm() {
  local measured
  measured=$(ffmpeg -hide_banner -nostats -i "$mix" -af loudnorm=I=-14:TP=-1:print_format=json -f null - 2>&1 |
    sed -n '/^{/,/^}/p')
  local field
  field() { echo "$measured" | sed -n "s/.*\"$1\" : \"\\(.*\\)\".*/\\1/p"; }
  ffmpeg -hide_banner -nostats -loglevel error -y -i "$mix" -af "loudnorm=I=-14:TP=-1:measured_I=$(field input_i):\
measured_TP=$(field input_tp):measured_LRA=$(field input_lra):measured_thresh=$(field input_thresh):\
offset=$(field target_offset):linear=true" -ar 44100 -c:a pcm_s24le "$work/loudnorm.wav"
}

# Runs "$@" and appends "wall cpu" in seconds (CPU: user + system, children included) to the file named by $1.
timed() {
  local out=$1 TIMEFORMAT='%R %U %S' measured
  shift
  measured=$( { time "$@" >/dev/null 2>&1; } 2>&1)
  echo "$measured" | awk '{ print $1, $2 + $3 }' >>"$out"
}

export_with() {
  rm -rf "$work/out"
  "$1" --headless export "$mix" "$work/out" >/dev/null
}

echo "load before: $(uptime)"
rm -f "$work"/times.*
for ((r = 0; r < runs; r++)); do
  for i in "${!apps[@]}"; do timed "$work/times.app$i" export_with "${apps[$i]}"; done
  timed "$work/times.loudnorm" loudnorm
done
echo "load after:  $(uptime)"

# min and median wall, median CPU (the median of an even count is the lower middle).
summary() {
  local walls cpus n
  walls=($(awk '{ print $1 }' "$2" | sort -n))
  cpus=($(awk '{ print $2 }' "$2" | sort -n))
  n=${#walls[@]}
  printf "%-50s min %6.2f s  median %6.2f s  median CPU %6.2f s  (%d runs)\n" "$1" "${walls[0]}" \
    "${walls[$(((n - 1) / 2))]}" "${cpus[$(((n - 1) / 2))]}" "$n"
}
for i in "${!apps[@]}"; do summary "${apps[$i]} --headless export" "$work/times.app$i"; done
summary "ffmpeg two-pass loudnorm" "$work/times.loudnorm"
