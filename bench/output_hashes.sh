#!/usr/bin/env bash
# The SHA-256 of every file the headless runs write, over a fixed set of sources and targets: run before and
# after a change that must keep every output bit for bit, and compare the two lists.
#
#   output_hashes.sh APP WORK     makes WORK/sources once (kept, so later runs read the same audio), runs the
#                                 exports into WORK/out (emptied first) and prints "sha256  path" sorted by path
set -euo pipefail
app=$(realpath "$1")
work=$2
src=$work/sources
if [ ! -f "$src/done" ]; then
  rm -rf "$src"
  mkdir -p "$src"
  syn=(sox -R -q -n)
  # Music-like material: pink noise under a few tones, with a swell, so every stage of the chain has work.
  "${syn[@]}" -r 44100 -c 2 -b 24 "$src/mix.wav" synth 300 pinknoise synth 300 sine mix 55 synth 300 sine mix 440 \
    tremolo 0.2 40 vol 0.35 fade 0.5 300 2
  "${syn[@]}" -r 44100 -c 2 -b 24 "$src/short.wav" synth 40 pinknoise synth 40 sine mix 220 vol 0.3 fade 0.1 40 1
  "${syn[@]}" -r 48000 -c 2 -b 24 "$src/at48.wav" synth 40 brownnoise synth 40 sine mix 880 vol 0.4 fade 0.1 40 1
  "${syn[@]}" -r 44100 -c 1 -b 16 "$src/mono.wav" synth 40 pinknoise vol 0.3 fade 0.1 40 1
  "${syn[@]}" -r 44100 -c 2 -b 24 "$src/reference.wav" synth 30 pinknoise synth 30 sine mix 100 vol 0.7 fade 0.1 30 1
  for i in 1 2 3; do
    "${syn[@]}" -r 44100 -c 2 -b 24 "$src/song$i.wav" synth 30 pinknoise synth 30 sine mix $((i * 150)) \
      vol "0.$((i + 1))" fade 0.1 30 1
  done
  touch "$src/done"
fi
out=$work/out
rm -rf "$out"
mkdir -p "$out"
run() {
  local name=$1
  shift
  "$app" --headless "$@" >"$out/$name.log" 2>&1 || { echo "output_hashes: $name failed:"; tail -5 "$out/$name.log"; exit 1; }
}
run mix export "$src/mix.wav" "$out/mix" --profile streaming
run club export "$src/short.wav" "$out/club" --profile club
run vinyl export "$src/short.wav" "$out/vinyl" --profile vinyl
run moves export "$src/short.wav" "$out/moves" --profile streaming --loudness -11 --low 2 --mid -1.5 --high 1
run ref export "$src/short.wav" "$out/ref" --profile streaming --reference "$src/reference.wav"
run ref-mode export "$src/short.wav" "$out/ref-mode" --reference "$src/reference.wav" --reference-mode --amount 60
run at48 export "$src/at48.wav" "$out/at48" --profile streaming
run mono export "$src/mono.wav" "$out/mono" --profile club
run mp3 export "$src/short.wav" "$out/mp3" --profile streaming --mp3
run release release "$out/release" --profile streaming --jobs 2 --mp3 -- "$src/song1.wav" "$src/song2.wav" \
  "$src/song3.wav"
cd "$out"
find . -type f ! -name '*.log' -print0 | sort -z | xargs -0 sha256sum
