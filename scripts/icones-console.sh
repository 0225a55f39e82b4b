#!/bin/sh
# Renders the console's page icons (16 and 32 pixels) from the brand mark in the
# palette's darkest green, as 8-bit indexed-colour PNG: rsvg-convert draws the
# vector mark, ImageMagick reduces it to a palette. Debian: librsvg2-bin, imagemagick.
# Usage: scripts/icones-console.sh [destination folder, internal/web/console/ by default]
set -eu
racine="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$racine/internal/web/console}"
travail=$(mktemp -d)
trap 'rm -rf "$travail"' EXIT
# The same outline and deposit as N.LOGO (internal/web/console/noyau.js).
cat >"$travail/marque.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100" fill="#16433F">
<path fill-rule="evenodd" d="M30 8H70A22 22 0 0 1 92 30V70A22 22 0 0 1 70 92H30A22 22 0 0 1 8 70V30A22 22 0 0 1 30 8ZM33 20H67A10 10 0 0 1 77 30V70A10 10 0 0 1 67 80H33A10 10 0 0 1 23 70V30A10 10 0 0 1 33 20Z"/>
<path d="M28 55H72V70A5 5 0 0 1 67 75H33A5 5 0 0 1 28 70Z"/>
</svg>
SVG
for t in 16 32; do
  rsvg-convert -w "$t" -h "$t" -o "$travail/marque-$t.png" "$travail/marque.svg"
  convert "$travail/marque-$t.png" -strip -define png:exclude-chunk=date,time "PNG8:$dest/sorvane-$t.png"
done
