#!/usr/bin/env bash
# The inventory beside find(1) printing the same metadata, on a generated share
# (folders of 20 files) with the index on disk: first scan, unchanged rescan,
# --incremental, a rescan after 2 500 files touched, and a rescan after a folder
# of a fifth of the files moved (tokens laid beforehand). Each figure is
# the median of paired runs (find, then the program, R times), with the ratio to
# find's median and the load of the machine.
# Usage: bench/inventaire.sh [files...] (default: 10000 100000); R=3 by default;
# PROG=path of the program (default: build/sorvane, made by `make build`).
set -euo pipefail
cd "$(dirname "$0")/.."
TAILLES=("$@")
[ $# -eq 0 ] && TAILLES=(10000 100000)
R=${R:-3}
PROG=${PROG:-./build/sorvane}
[ -x "$PROG" ] || make build >/dev/null
BASE=${BASE:-build-bench/banc-inventaire}

. bench/mesure.sh
pair() { find "$1" -type f -printf '%p %s %T@ %A@ %C@ %u %m\n'; }
neuf() { rm -f "$1" "$1"-wal "$1"-shm "$1".verrou; }

# One scenario: `prepare` runs before each program run (outside the timing),
# then find and the program run in turn, R times.
scenario() {
  local nom=$1 prepare=$2; shift 2
  local f=() p=()
  for _ in $(seq "$R"); do
    eval "$prepare"
    sync
    f+=("$(temps pair "$PARTAGE")")
    p+=("$(temps "$@")")
  done
  local mf mp
  mf=$(mediane "${f[@]}")
  mp=$(mediane "${p[@]}")
  printf '%-8s %-28s find %7.3f s   sorvane %7.3f s   %6.2f x find   %8.0f fichiers/s\n' \
    "$N" "$nom" "$mf" "$mp" "$(echo "$mp / $mf" | bc -l)" "$(echo "$N / $mp" | bc -l)"
}

echo "charge avant : $(uptime)"
for N in "${TAILLES[@]}"; do
  DOSSIER="$BASE/$N"
  PARTAGE="$DOSSIER/partage"
  INDEX="$DOSSIER/index.db"
  if [ ! -e "$DOSSIER/.genere" ]; then
    rm -rf "$DOSSIER"
    mkdir -p "$PARTAGE"
    python3 - "$PARTAGE" "$N" <<'PY'
import os, sys
racine, n = sys.argv[1], int(sys.argv[2])
# Five services, folders of 20 files two levels down.
for k in range(n):
    d = os.path.join(racine, f"service-{k % 5}", f"annee-{(k // 5) % 50:02d}", f"dossier-{k // 5000:04d}-{(k // 20) % 250:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"document-{k:07d}.txt"), "w") as f:
        f.write(f"document {k}\n" * (1 + k % 40))
PY
    touch "$DOSSIER/.genere"
  fi
  # First scans, each on a new index.
  scenario "premier scan" 'neuf "$INDEX"' "$PROG" scan --racine "$PARTAGE" --index "$INDEX"
  scenario "rescan inchangé" ':' "$PROG" scan --racine "$PARTAGE" --index "$INDEX"
  scenario "rescan --incremental" ':' "$PROG" scan --racine "$PARTAGE" --index "$INDEX" --incremental
  scenario "2 500 fichiers touchés" \
    'find "$PARTAGE" -type f -name "document-*[02468]0.txt" | head -2500 | xargs -d "\n" touch' \
    "$PROG" scan --racine "$PARTAGE" --index "$INDEX"
  # A fifth of the files, service-0, moved back and forth between two names, the
  # tokens laid beforehand by one scan outside the timing.
  "$PROG" scan --racine "$PARTAGE" --index "$INDEX" --jeton >/dev/null 2>&1
  scenario "dossier déplacé (1/5)" \
    'if [ -d "$PARTAGE/service-0" ]; then mv "$PARTAGE/service-0" "$PARTAGE/service-0-deplace"; else mv "$PARTAGE/service-0-deplace" "$PARTAGE/service-0"; fi' \
    "$PROG" scan --racine "$PARTAGE" --index "$INDEX"
  echo "$N     lignes après le dernier rescan : $(sqlite3 "$INDEX" 'SELECT COUNT(*) FROM fichiers')"
done
echo "charge après : $(uptime)"
