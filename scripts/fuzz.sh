#!/usr/bin/env bash
# Builds every fuzz harness of the document readers with clang-16 (installed
# when missing) in build-fuzz/, then runs each for FUZZ_SECONDES seconds from
# its seeds: the committed regression corpus and the generated fixtures.
# Usage: scripts/fuzz.sh [cible...]   (every target when none is given)
# Findings land in build-fuzz/trouvailles/<cible>/; minimise one with
#   build-fuzz/internal/extract/fuzz_<cible> -minimize_crash=1 -runs=20000 <fichier>
# and commit it in internal/extract/corpus/<cible>/ with its fix.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDES="${FUZZ_SECONDES:-60}"
JOBS="${JOBS:-3}"
CIBLES=(extraire texte ooxml ole doc xls ppt msg pst pdf_objets pdf_filtres pdf_doc pdf_pages pdf_polices pdf_cff)
[ $# -gt 0 ] && CIBLES=("$@")

if ! command -v clang++-16 >/dev/null || [ ! -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
  echo "installation de clang-16"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null
fi
bash scripts/installer.sh

B=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DSORVANE_TESTS=OFF -DSORVANE_FUZZ=ON >/dev/null
cmake --build "$B" -j "$JOBS" --target "${CIBLES[@]/#/fuzz_}"

TD=internal/extract/testdata
# Seeds: the fixtures a target reads whole; the targets whose first bytes
# choose a variant get each fixture behind a few such prefixes.
graines() {
  local c="$1" d="$B/graines/$1"
  rm -rf "$d"; mkdir -p "$d"
  cp internal/extract/corpus/"$c"/* "$d"/ 2>/dev/null || true
  local f
  case "$c" in
    ooxml) for f in "$TD"/*.docx "$TD"/*.xlsx "$TD"/*.pptx "$TD"/*.od?; do cp "$f" "$d"/; done ;;
    ole|doc|xls|ppt|msg) for f in "$TD"/*.doc "$TD"/*.xls "$TD"/*.ppt; do cp "$f" "$d"/; done ;;
    pdf_objets|pdf_doc) cp "$TD"/pdf/*.pdf "$d"/ ;;
    # The first byte is the limit (4000 for 250).
    pdf_pages) for f in "$TD"/pdf/*.pdf; do { printf '\372'; cat "$f"; } >"$d/$(basename "$f")"; done ;;
    extraire)
      # Extension bytes: .doc 3, .docx 4, .xls 5, .odt 6, .pdf 7, .ppt 12, .xlsx 13, .pptx 14, .ods 15.
      for f in "$TD"/*.doc; do { printf '\003\177'; cat "$f"; } >"$d/$(basename "$f")"; done
      for f in "$TD"/*.xls; do { printf '\005\177'; cat "$f"; } >"$d/$(basename "$f")"; done
      for f in "$TD"/*.ppt; do { printf '\014\177'; cat "$f"; } >"$d/$(basename "$f")"; done
      for f in "$TD"/*.docx; do { printf '\004\177'; cat "$f"; } >"$d/$(basename "$f")"; done
      for f in "$TD"/*.xlsx; do { printf '\015\177'; cat "$f"; } >"$d/$(basename "$f")"; done
      for f in "$TD"/*.pptx; do { printf '\016\177'; cat "$f"; } >"$d/$(basename "$f")"; done
      for f in "$TD"/*.od?; do { printf '\006\177'; cat "$f"; } >"$d/$(basename "$f")"; done
      for f in "$TD"/pdf/*.pdf; do { printf '\007\177'; cat "$f"; } >"$d/$(basename "$f")"; done ;;
  esac
}

for c in "${CIBLES[@]}"; do
  graines "$c"
  mkdir -p "$B/travail/$c" "$B/trouvailles/$c"
  echo "== fuzz_$c : ${SECONDES} s"
  ASAN_OPTIONS=detect_leaks=1 "$B/internal/extract/fuzz_$c" "$B/travail/$c" "$B/graines/$c" \
    -max_total_time="$SECONDES" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -max_len=524288 \
    -print_final_stats=1 -artifact_prefix="$B/trouvailles/$c/" 2>&1 | tail -n 12
done
