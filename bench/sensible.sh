#!/usr/bin/env bash
# The personal-data detector in one command. Builds bench_sensible and
# sensible_corpus (Release, build-bench), writes the corpora of
# scripts/corpus_sensible.py once (10 000 documents, build-bench/corpus-sensible),
# then either runs the benchmark over the prose, the ledger and the office
# corpus (1 and 8 threads, beside one RE2 pass of the IBAN pattern and RE2::Set
# of all the patterns), or, with --constats, writes into a folder the findings
# of the three corpora, one file each, to compare two builds with cmp.
# Usage: bench/sensible.sh [rounds (default 5)]
#        bench/sensible.sh --constats <folder>
set -euo pipefail
cd "$(dirname "$0")/.."
CORPUS=build-bench/corpus-sensible
if [ ! -e build-bench/build.ninja ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
fi
cmake --build build-bench -j 3 --target bench_sensible sensible_corpus >/dev/null
if [ ! -e "$CORPUS/.genere" ]; then
  python3 scripts/corpus_sensible.py "$CORPUS" 10000
  touch "$CORPUS/.genere"
fi
if [ "${1:-}" = "--constats" ]; then
  SORTIE=$(realpath -m "${2:?dossier de sortie attendu}")
  mkdir -p "$SORTIE"
  # Run from the corpus folder, so that the names printed do not depend on it.
  PROG=$(realpath build-bench/bench/sensible_corpus)
  cd "$CORPUS"
  for c in table bureau grand-livre; do "$PROG" "$c.corpus" >"$SORTIE/$c.constats"; done
  sha256sum "$SORTIE"/*.constats
  exit 0
fi
echo "charge : $(uptime | sed 's/.*load average: //')"
build-bench/bench/bench_sensible "$CORPUS/bureau.corpus" "${1:-5}"
