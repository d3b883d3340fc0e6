#!/bin/sh
# Renders the application icon (native/icons/icon.svg) into the files the package lists.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert; the outputs are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
icons="$here/../../native/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" -f png -o "$tmp/$size.png" "$icons/icon.svg"
done

cp "$tmp/32.png" "$icons/32x32.png"
cp "$tmp/128.png" "$icons/128x128.png"
cp "$tmp/256.png" "$icons/128x128@2x.png"
convert "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" "$icons/icon.ico"
node "$here/pack-icns.mjs" "$icons/icon.icns" "ic07=$tmp/128.png" "ic08=$tmp/256.png"
