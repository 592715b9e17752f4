#!/usr/bin/env bash
# The application's own self-test, end to end: the real window under a display of its own (xvfb-run), the
# in-page run driving it, the process's exit code and its "autotest:" lines checked.
#
#   selftest.sh fixtures DIR            generates the self-test's audio and image files into DIR
#   selftest.sh leg NAME APP DIR OUT    runs one leg of the self-test with the files of DIR, its output in OUT
#
# Legs (listed once, in legs beside this script, for the test run and ./dev e2e): full (everything),
# full-again (the full leg once more into the full leg's folder: OUT's name with "full-again" read as
# "full"), the selector legs alone with the rest skipped as asked (close-main, probe, match, sound, release,
# list, panic-load, panic-make, panic-scan, panic-export), force-fail and force-invalid (both must exit 1)
# and unasked-skip (the probe leg alone without asking to skip the rest: must exit 2).
#
# OUT is never emptied here: a run clears what it exported itself, so a leg run twice into the same folder
# proves that it does. Each run's logs are kept under the leg's name.
set -euo pipefail

# A local zone with an offset from UTC: the log's clock check cannot tell local time from UTC at offset 0.
SELFTEST_TZ=${MORVA_SELFTEST_TZ:-Europe/Berlin}
LEG_SECONDS=${MORVA_SELFTEST_SECONDS:-1500}

fixtures() {
  local d=$1
  rm -rf "$d"
  mkdir -p "$d/tracks" "$d/folder" "$d/probe" "$d/album" "$d/album-flac" "$d/album-long" "$d/out"
  local synth=(sox -q -n -r 44100 -c 2)
  # The make and the export must run long enough for the checks made while they run: the first track and
  # the album last a minute and a half.
  # Pink noise with a falling fade: music-like loudness and a spectrum that is not flat.
  "${synth[@]}" -b 24 "$d/tracks/01 Main.wav" synth 90 pinknoise vol 0.25 fade 0.05 90 0.5
  "${synth[@]}" -b 24 "$d/short.wav" synth 6 pinknoise vol 0.3 fade 0.05 6 0.3
  "${synth[@]}" -b 24 "$d/reference.wav" synth 12 brownnoise vol 0.45 fade 0.05 12 0.3
  "${synth[@]}" -b 24 "$d/reference-loud.wav" synth 12 pinknoise vol 0.8 fade 0.05 12 0.3
  "${synth[@]}" -b 24 "$d/clips.wav" synth 8 square 110 vol 1.0
  "${synth[@]}" -b 16 "$d/16bit.wav" synth 8 pinknoise vol 0.3 fade 0.05 8 0.3
  "${synth[@]}" -b 24 "$d/folder/a.wav" synth 5 pinknoise vol 0.3
  "${synth[@]}" -b 24 "$d/folder/b.aiff" synth 5 brownnoise vol 0.3
  "${synth[@]}" -b 24 "$d/probe/real.flac" synth 5 pinknoise vol 0.3
  printf 'a text file named like a WAV\n' >"$d/probe/broken.wav"
  local i
  for i in 1 2 3; do
    "${synth[@]}" -b 24 "$d/album/0$i Song $i.wav" synth 90 pinknoise vol "0.$((i + 1))" fade 0.05 90 0.3
    "${synth[@]}" -b 24 "$d/album-flac/0$i Song $i.flac" synth 10 pinknoise vol 0.3 fade 0.05 10 0.3
  done
  mkdir -p "$d/list"
  for i in $(seq -w 1 40); do "${synth[@]}" -b 16 "$d/list/$i Short.wav" synth 1 pinknoise vol 0.2; done
  "${synth[@]}" -b 24 "$d/album-long/01 Long.wav" synth 240 pinknoise vol 0.3 fade 0.05 240 1
  # A WAV whose header declares more audio than it holds: listed by the header probe, its read fails.
  "${synth[@]}" -b 24 "$d/broken-full.wav" synth 6 pinknoise vol 0.3
  head -c 200000 "$d/broken-full.wav" >"$d/broken.wav"
  rm "$d/broken-full.wav"
  printf 'this is not audio, nor an image\n' >"$d/bad.wav"
  python3 - "$d" <<'PY'
import struct, sys, zlib
def png(path, w, h):
    rows = []
    for y in range(h):
        row = bytearray(b"\x00")
        for x in range(w):
            row += bytes((x * 255 // w, y * 255 // h, 128))
        rows.append(bytes(row))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    body = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    body += chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b"")
    open(path, "wb").write(body)
png(sys.argv[1] + "/cover.png", 600, 600)
png(sys.argv[1] + "/cover-wide.png", 800, 450)
PY
}

leg() {
  local name=$1 app=$2 d=$3 out=$4
  local as=$name
  if [ "$name" = full-again ]; then
    as=full
    out="${out%full-again}full"
  fi
  mkdir -p "$out/self-test"
  local envs=(
    "TZ=$SELFTEST_TZ" "MORVA_AUTOTEST=$out/self-test" "MORVA_SETTINGS="
    "MORVA_AUTOTEST_REFERENCE=$d/reference.wav" "MORVA_AUTOTEST_SHORT=$d/short.wav"
    "MORVA_AUTOTEST_BAD=$d/bad.wav" "MORVA_AUTOTEST_CLIPS=$d/clips.wav" "MORVA_AUTOTEST_16BIT=$d/16bit.wav"
    "MORVA_AUTOTEST_FOLDER=$d/folder" "MORVA_AUTOTEST_PROBE=$d/probe" "MORVA_AUTOTEST_BROKEN=$d/broken.wav"
    "MORVA_AUTOTEST_COVER=$d/cover.png" "MORVA_AUTOTEST_COVER_WIDE=$d/cover-wide.png"
  )
  local album=("MORVA_AUTOTEST_ALBUM=$d/album" "MORVA_AUTOTEST_ALBUM_OUT=$out/album-out"
    "MORVA_AUTOTEST_REFERENCE_LOUD=$d/reference-loud.wav" "MORVA_AUTOTEST_ALBUM_FLAC=$d/album-flac"
    "MORVA_AUTOTEST_ALBUM_LONG=$d/album-long")
  local want=0
  case "$as" in
    full) envs+=("${album[@]}") ;;
    close-main) envs+=("MORVA_AUTOTEST_CLOSE_MAIN=1") ;;
    match) envs+=("MORVA_AUTOTEST_MATCH_ONLY=1" "MORVA_AUTOTEST_SKIP=rest") ;;
    sound) envs+=("MORVA_AUTOTEST_SOUND_ONLY=1" "MORVA_AUTOTEST_SKIP=rest") ;;
    release) envs+=("${album[@]}" "MORVA_AUTOTEST_RELEASE_ONLY=1" "MORVA_AUTOTEST_SKIP=rest") ;;
    list) envs+=("MORVA_AUTOTEST_LIST=$d/list" "MORVA_AUTOTEST_SKIP=rest") ;;
    panic-load | panic-make | panic-scan | panic-export)
      envs+=("MORVA_PANIC_THREAD=${name#panic-}" "MORVA_AUTOTEST_SKIP=rest") ;;
    probe) envs+=("MORVA_AUTOTEST_PROBE_ONLY=1" "MORVA_AUTOTEST_SKIP=rest") ;;
    force-fail) envs+=("MORVA_AUTOTEST_FORCE_FAIL=1"); want=1 ;;
    force-invalid) envs+=("${album[@]}" "MORVA_AUTOTEST_FORCE_INVALID=1"); want=1 ;;
    unasked-skip) envs+=("MORVA_AUTOTEST_PROBE_ONLY=1"); want=2 ;;
    *) echo "selftest: no leg named $name"; return 2 ;;
  esac
  # MORVA_SETTINGS empty would name no file: the self-test's own settings file is used when it is absent.
  local clean=()
  for e in "${envs[@]}"; do [ "$e" = "MORVA_SETTINGS=" ] || clean+=("$e"); done
  local log=$out/$name.stderr.log rc=0
  local began=$SECONDS
  env -u MORVA_SETTINGS "${clean[@]}" timeout -k 10 "$LEG_SECONDS" \
    xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" "$app" "$d/tracks/01 Main.wav" >"$out/$name.stdout.log" 2>"$log" || rc=$?
  local took=$((SECONDS - began))
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "selftest $name: gave up after $LEG_SECONDS s waiting for the run to end with its verdict"
  fi
  local verdict
  verdict=$(grep -a 'autotest: \(done\|FAILED\|INCOMPLETE\)' "$log" | tail -1 || true)
  echo "selftest $name: exit $rc in $took s: ${verdict:-no verdict}"
  local ok=1
  [ "$rc" -eq "$want" ] || ok=0
  case "$want" in
    0) grep -aq 'autotest: done' "$log" || ok=0
       ! grep -aq 'FAILED' "$log" || ok=0 ;;
    1) grep -aq 'FAILED' "$log" || ok=0 ;;
    2) grep -aq 'autotest: INCOMPLETE' "$log" || ok=0
       ! grep -aq 'FAILED' "$log" || ok=0 ;;
  esac
  if [ $ok -ne 1 ]; then
    echo "selftest $name: expected exit $want; the run's failures and its last lines:"
    grep -a 'FAILED\|INCOMPLETE\|SKIPPED\|panicked' "$log" | head -40 || true
    tail -40 "$log"
    return 1
  fi
}

case "${1:-}" in
  fixtures) fixtures "$2" ;;
  leg) leg "$2" "$3" "$4" "$5" ;;
  *) echo "usage: selftest.sh fixtures DIR | leg NAME APP DIR OUT"; exit 2 ;;
esac
