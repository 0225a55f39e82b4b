#!/usr/bin/env bash
# "/api/etat" on loopback right after one manual decision, at 100 000 and
# 1 000 000 files, beside the summary counted by one plain SELECT over the file
# table in the same process (bench_etat, medians of paired runs). Then, when
# PROG_AVANT names a build of the program without the kept totals, the first
# scan of a 100 000-file share by that build and by this one in turn (A B A B,
# R pairs, a new index each time): what keeping the totals costs a scan.
# Usage: bench/etat.sh [files...] (default: 100000 1000000); ESSAIS=9 runs of
# each measure; R=3 scan pairs; PROG=path of this build's program (default:
# build-bench/sorvane). The 1 000 000-file index takes a few minutes to
# generate, once: it is kept in BASE.
set -euo pipefail
cd "$(dirname "$0")/.."
TAILLES=("$@")
[ $# -eq 0 ] && TAILLES=(100000 1000000)
R=${R:-3}
BASE=${BASE:-build-bench/banc-etat}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target bench_etat sorvane >/dev/null
PROG=${PROG:-./build-bench/sorvane}

. bench/mesure.sh
mkdir -p "$BASE"
echo "charge avant : $(uptime)"
for N in "${TAILLES[@]}"; do
  ./build-bench/bench/bench_etat "$BASE" "$N" "${ESSAIS:-9}"
done

if [ -n "${PROG_AVANT:-}" ]; then
  PARTAGE="$BASE/partage-100000"
  if [ ! -e "$BASE/.partage" ]; then
    rm -rf "$PARTAGE"
    mkdir -p "$PARTAGE"
    # The layout of bench/inventaire.sh: five services, folders of 20 files.
    python3 - "$PARTAGE" 100000 <<'PY'
import os, sys
racine, n = sys.argv[1], int(sys.argv[2])
for k in range(n):
    d = os.path.join(racine, f"service-{k % 5}", f"annee-{(k // 5) % 50:02d}", f"dossier-{k // 5000:04d}-{(k // 20) % 250:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"document-{k:07d}.txt"), "w") as f:
        f.write(f"document {k}\n" * (1 + k % 40))
PY
    touch "$BASE/.partage"
  fi
  INDEX="$BASE/scan.db"
  neuf() { rm -f "$INDEX" "$INDEX"-wal "$INDEX"-shm "$INDEX".verrou; }
  a=() b=()
  for _ in $(seq "$R"); do
    neuf; sync; a+=("$(temps "$PROG_AVANT" scan --racine "$PARTAGE" --index "$INDEX")")
    neuf; sync; b+=("$(temps "$PROG" scan --racine "$PARTAGE" --index "$INDEX")")
  done
  ma=$(mediane "${a[@]}")
  mb=$(mediane "${b[@]}")
  printf 'premier scan de 100000 fichiers : sans les totaux %.2f s (%s), avec %.2f s (%s), rapport %.3f\n' \
    "$ma" "${a[*]}" "$mb" "${b[*]}" "$(echo "$mb / $ma" | bc -l)"
  neuf
fi
echo "charge après : $(uptime)"
