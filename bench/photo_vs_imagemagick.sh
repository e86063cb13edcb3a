#!/usr/bin/env bash
# Side by side in one hyperfine run: our compositing of a name into a 1200 x 1800 product photo
# written as PNG, against ImageMagick's convert drawing the same text in the same font, size and
# place into the same picture and writing a PNG. Both are whole processes. Goal: ours under 0.5
# of ImageMagick's time.
set -euo pipefail
build_dir=${1:-build}
bench=$build_dir/bin/photo_bench
font=${PEXA_FONT_FILE:-/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf}
text=${PHOTO_BENCH_TEXT:-Alexandra}
# The ImageMagick program itself, not a wrapper that may stand first on PATH.
convert=$(ls /usr/bin/convert-im6.q16 2>/dev/null || command -v convert)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/resources/images"
"$bench" --write-product >"$work/resources/images/product.png"
read -r size x y < <("$bench" --place "$work" "$text")
echo "text \"$text\" at size $size, baseline origin ($x, $y); ImageMagick: $convert"

hyperfine --shell=none --warmup 3 --runs "${PHOTO_BENCH_RUNS:-20}" --export-json "$work/times.json" \
  -n ours "$bench --once $work $text" \
  -n imagemagick "$convert $work/resources/images/product.png -font $font -pointsize $size -fill '#C01020' -annotate +$x+$y $text $work/out-im.png"

python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
ratio = r["ours"] / r["imagemagick"]
print(f"ours {r['ours']*1000:.1f} ms, imagemagick {r['imagemagick']*1000:.1f} ms, ratio {ratio:.3f} (goal < 0.5)")
PY
