#!/usr/bin/env bash
# Compares JPEGResample, run as one `ombrix run` job over a batch of photos, with
# ImageMagick's `convert -filter Lanczos -resize 800x600` on the same photos, one process
# per photo as a shell loop would run it. Both write JPEG at quality 90 and replace
# nothing they did not make: ombrix works on its own copies in place, convert writes
# beside its input.
# Input: BENCH_IMAGES photos of 4000 x 3000 (default 24): a few ImageMagick plasma
# pictures with noise, in turn.
# Prints wall time, photos per second and peak RSS per side and the speed ratio, one run
# each. Usage: bench/image_vs_imagemagick.sh [path-to-ombrix]
# Needs about 8 MiB per photo below ${TMPDIR:-/tmp}; removed on exit.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench_dir")
ombrix=$(realpath -m "${1:-$root/build/src/ombrix}")
count=${BENCH_IMAGES:-24}
for exe in "$ombrix" /usr/bin/convert /usr/bin/identify /usr/bin/time; do
  [[ -x $exe ]] || { echo "error: $exe not found or not executable" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/originals" "$work/ombrix" "$work/magick"
export XDG_CONFIG_DIRS=$work/config
cd "$work"

echo "preparing $count photos of 4000 x 3000..." >&2
kinds=4
for k in $(seq 1 $kinds); do
  convert -seed "$k" -size 4000x3000 plasma:fractal -attenuate 0.4 +noise Gaussian -quality 92 \
    "originals/kind$k.jpg"
done
for i in $(seq 1 "$count"); do
  name=$(printf 'photo%03d.jpg' "$i")
  cp "originals/kind$(((i - 1) % kinds + 1)).jpg" "ombrix/$name"
  cp "originals/kind$(((i - 1) % kinds + 1)).jpg" "magick/$name"
done

cat >resample.js <<JS
var photos = ListDir("$work/ombrix", "*.jpg");
for (var i = 0; i < photos.length; i++) {
  if (!JPEGResample(photos[i].Name, 800, 600, 90)) throw new Error("resample failed: " + photos[i].Name);
}
JS

sync
start=$EPOCHREALTIME
/usr/bin/time -f %M -o ombrix.rss "$ombrix" run -f resample.js >ombrix.log
end=$EPOCHREALTIME
ombrix_s=$(bc -l <<<"$end - $start")

sync
cat >magick.sh <<'SH'
for f in "$1"/*.jpg; do
  convert "$f" -filter Lanczos -resize 800x600 -quality 90 "${f%.jpg}.small.jpg" || exit 1
done
SH
start=$EPOCHREALTIME
/usr/bin/time -f %M -o magick.rss bash magick.sh "$work/magick"
end=$EPOCHREALTIME
magick_s=$(bc -l <<<"$end - $start")

# Both sides made what they should.
for f in ombrix/photo001.jpg magick/photo001.small.jpg; do
  size=$(identify -format '%w x %h' "$f")
  [[ $size == "800 x 600" ]] || { echo "error: $f is $size" >&2; exit 1; }
done

printf '%-40s %8s %10s %10s\n' side seconds photos/s "peak RSS"
printf '%-40s %8.2f %10.1f %7d MiB\n' "ombrix JPEGResample (one job)" "$ombrix_s" \
  "$(bc -l <<<"$count / $ombrix_s")" $(($(cat ombrix.rss) / 1024))
printf '%-40s %8.2f %10.1f %7d MiB\n' "convert -filter Lanczos -resize" "$magick_s" \
  "$(bc -l <<<"$count / $magick_s")" $(($(cat magick.rss) / 1024))
printf 'speed ratio ombrix / ImageMagick: %.2fx\n' "$(bc -l <<<"$magick_s / $ombrix_s")"
