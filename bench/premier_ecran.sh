#!/usr/bin/env bash
# The console's first screen in chromium (bench/premier_ecran.mjs): time to the
# dashboard's figures and to the first #inventaire rows on a 100 000-file index
# beside the small index of the browser tests, the start animation skipped, with
# where each load's time went. Builds the Release program first.
# Usage: bench/premier_ecran.sh; ESSAIS=5 pairs by default; CAPTURES=folder for
# screenshots at 1280 and 1920 px; PAIR=another build of the program to compare
# with on the large index, in the same turns.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d tests/navigateur/node_modules/playwright-core ] || bash scripts/installer.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target sorvane >/dev/null
echo "charge avant : $(uptime)"
SORVANE_PROGRAMME="$PWD/build-bench/sorvane" node bench/premier_ecran.mjs
echo "charge après : $(uptime)"
