#!/usr/bin/env bash
# The inventory beside find(1) printing the same metadata, on a generated share
# (folders of 20 files) with the index on disk: first scan, unchanged rescan,
# --incremental, a rescan after 2 500 files touched, and a rescan with --jeton
# after a fifth of the files (one top folder) moved, the tokens laid beforehand.
# Then a share of one folder tree of DEPLACE files (200 000 by default, 0: none)
# scanned with --jeton, moved whole and scanned again with --jeton, beside that
# first scan: each follow starts from the index its build's last first scan left
# (kept aside), the folder back at its first place, then moved once. Each figure is the median of paired runs (find, then the program,
# R times), with its ratio to find, the time per file and the largest peak
# memory of the program's runs; the load of the machine before and after.
# Usage: bench/inventaire.sh [files...] (default: 10000 100000; 0: the moved tree alone); R=3 by default;
# PROG=path of the program (default: build-bench/sorvane, built by
# this script); BASE=folder of the shares and indexes (on disk, not tmpfs);
# PAIR=path of a second build (the reference) run beside PROG in each
# repetition, in the order A B, then B A, each after its own preparation, with a
# line of its own and its ratio to PROG.
set -euo pipefail
cd "$(dirname "$0")/.."
TAILLES=("$@")
[ $# -eq 0 ] && TAILLES=(10000 100000)
R=${R:-3}
DEPLACE=${DEPLACE:-200000}
PROG=${PROG:-build-bench/sorvane}
if [ ! -x "$PROG" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
  cmake --build build-bench -j3 --target sorvane >/dev/null
fi
BASE=${BASE:-build-bench/banc-inventaire}
mkdir -p "$BASE"
if [ "$(stat -f -c %T "$BASE")" = tmpfs ]; then
  echo "$BASE est sur tmpfs : l'index doit être sur disque (BASE=...)" >&2
  exit 1
fi

. bench/mesure.sh
pair() { find "$1" -printf '%p %s %T@ %A@ %C@ %u %m\n'; }
neuf() { rm -f "$1" "$1"-wal "$1"-shm "$1".verrou; }

# Seconds and peak memory (KiB) of one run of the program, "s kio"; a failed run
# stops the benchmark with the program's messages.
mesurer() {
  local journal t0 t1
  journal=$(mktemp)
  t0=$(date +%s.%N)
  if ! /usr/bin/time -f '%M' -o "$journal.rss" "$@" >"$journal" 2>&1; then
    echo "échec de : $*" >&2
    cat "$journal" >&2
    rm -f "$journal" "$journal.rss"
    return 1
  fi
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -1 "$journal.rss")"
  rm -f "$journal" "$journal.rss"
}

# One scenario: `prepare` runs before each program run (outside the timing),
# then find and the program (given its arguments) run in turn, R times; with
# PAIR, the second build runs too, each after its own preparation. APRES, when
# set, runs after each program run (outside the timing); both see $qui, A for
# PROG and B for PAIR. Sets MP (the program's median) and MB (the second build's).
scenario() {
  local nom=$1 prepare=$2; shift 2
  local f=() p=() b=() rss=0 rssb=0 m ordre=A rep qui
  for rep in $(seq "$R"); do
    [ -n "${PAIR:-}" ] && { [ $((rep % 2)) -eq 1 ] && ordre="A B" || ordre="B A"; }
    for qui in $ordre; do
      eval "$prepare"
      sync
      if [ "$qui" = A ]; then
        f+=("$(temps pair "$PARTAGE")")
        m=$(mesurer "$PROG" "$@") || exit 1
        p+=("${m% *}")
        [ "${m#* }" -gt "$rss" ] && rss=${m#* }
      else
        m=$(mesurer "$PAIR" "$@") || exit 1
        b+=("${m% *}")
        [ "${m#* }" -gt "$rssb" ] && rssb=${m#* }
      fi
      eval "${APRES:-:}"
    done
  done
  local mf
  mf=$(mediane "${f[@]}")
  MP=$(mediane "${p[@]}")
  printf '%-8s %-30s find %7.3f s  sorvane %8.3f s  %6.2f x find  %7.1f µs/fichier  %7.1f Mio crête\n' \
    "$N" "$nom" "$mf" "$MP" "$(echo "$MP / $mf" | bc -l)" "$(echo "$MP * 1000000 / $N" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)"
  if [ -n "${PAIR:-}" ]; then
    MB=$(mediane "${b[@]}")
    printf '%-8s %-30s find %7.3f s  PAIR    %8.3f s  %6.2f x find  %7.1f µs/fichier  %7.1f Mio crête  PROG/PAIR %.2f\n' \
      "$N" "" "$mf" "$MB" "$(echo "$MB / $mf" | bc -l)" "$(echo "$MB * 1000000 / $N" | bc -l)" \
      "$(echo "$rssb / 1024" | bc -l)" "$(echo "$MP / $MB" | bc -l)"
  fi
}

# A share of N files in folders of 20, under `services` top folders (five
# levels: top folder, year, folder), made once per size.
generer() {
  local dossier=$1 n=$2 services=$3
  if [ ! -e "$dossier/.genere" ]; then
    rm -rf "$dossier"
    mkdir -p "$dossier/partage"
    python3 - "$dossier/partage" "$n" "$services" <<'PY'
import os, sys
racine, n, services = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for k in range(n):
    j = k // 20  # the folder: 20 files each
    d = os.path.join(racine, f"service-{j % services}", f"annee-{(j // services) % 50:02d}", f"dossier-{j:06d}")
    if k % 20 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"document-{k:07d}.txt"), "w") as f:
        f.write(f"document {k}\n" * (1 + k % 40))
PY
    touch "$dossier/.genere"
  fi
}

lignes() { sqlite3 "$1" 'SELECT COUNT(*) FROM fichiers'; }

echo "charge avant : $(uptime)"
echo "disque de $BASE : $(df -h --output=fstype,avail "$BASE" | tail -1)"
for N in "${TAILLES[@]}"; do
  [ "$N" -gt 0 ] || continue  # 0: the moved tree alone
  DOSSIER="$BASE/$N"
  PARTAGE="$DOSSIER/partage"
  INDEX="$DOSSIER/index.db"
  generer "$DOSSIER" "$N" 5
  # First scans, each on a new index.
  scenario "premier scan" 'neuf "$INDEX"' scan --racine "$PARTAGE" --index "$INDEX"
  scenario "rescan inchangé" ':' scan --racine "$PARTAGE" --index "$INDEX"
  scenario "rescan --incremental" ':' scan --racine "$PARTAGE" --index "$INDEX" --incremental
  # 2 500 files spread over the share, touched again before each run.
  find "$PARTAGE" -type f -name '*.txt' | sort | awk -v pas=$((N / 2500 > 0 ? N / 2500 : 1)) 'NR % pas == 0' |
    head -2500 >"$DOSSIER/touches"
  scenario "$(wc -l <"$DOSSIER/touches") fichiers touchés" 'xargs -d "\n" touch <"$DOSSIER/touches"' \
    scan --racine "$PARTAGE" --index "$INDEX"
  # A fifth of the files, service-0, moved back and forth between two names, the
  # tokens laid beforehand by one scan outside the timing.
  "$PROG" scan --racine "$PARTAGE" --index "$INDEX" --jeton >/dev/null 2>&1
  scenario "dossier déplacé (1/5) --jeton" \
    'if [ -d "$PARTAGE/service-0" ]; then mv "$PARTAGE/service-0" "$PARTAGE/service-0-deplace"; else mv "$PARTAGE/service-0-deplace" "$PARTAGE/service-0"; fi' \
    scan --racine "$PARTAGE" --index "$INDEX" --jeton
  echo "$N     lignes après le dernier rescan : $(lignes "$INDEX") pour $(find "$PARTAGE" -type f | wc -l) fichiers"
done

# One folder tree of DEPLACE files: its first scan with --jeton on a new index,
# then the whole tree moved and scanned again with --jeton.
if [ "$DEPLACE" -gt 0 ]; then
  N=$DEPLACE
  DOSSIER="$BASE/deplace-$N"
  PARTAGE="$DOSSIER/partage"
  INDEX="$DOSSIER/index.db"
  generer "$DOSSIER" "$N" 1
  remettre() { [ -d "$PARTAGE/service-0" ] || mv "$PARTAGE/service-0-deplace" "$PARTAGE/service-0"; }
  remettre
  scenario "premier scan (sans --jeton)" 'neuf "$INDEX"' scan --racine "$PARTAGE" --index "$INDEX"
  PREMIER=$MP PREMIER_B=${MB:-}
  # Each build's last first scan with --jeton kept (the folder at its first
  # place), so that every follow starts from the state the first scan leaves.
  garder() {
    neuf "$INDEX.premier-$qui"
    cp "$INDEX" "$INDEX.premier-$qui"
    [ ! -e "$INDEX-wal" ] || cp "$INDEX-wal" "$INDEX.premier-$qui-wal"
  }
  APRES=garder scenario "premier scan --jeton" 'neuf "$INDEX"' scan --racine "$PARTAGE" --index "$INDEX" --jeton
  PREMIER_JETON=$MP PREMIER_JETON_B=${MB:-}
  # Each follow: the folder back at its first place, the index as its build's
  # first scan left it, written out (so that the follow's first flush does not
  # wait for the copy's pages), then the folder moved once.
  restaurer() {
    remettre
    neuf "$INDEX"
    cp "$INDEX.premier-$qui" "$INDEX"
    [ ! -e "$INDEX.premier-$qui-wal" ] || cp "$INDEX.premier-$qui-wal" "$INDEX-wal"
    sync
    mv "$PARTAGE/service-0" "$PARTAGE/service-0-deplace"
  }
  scenario "dossier entier déplacé --jeton" restaurer scan --racine "$PARTAGE" --index "$INDEX" --jeton
  printf '%-8s suivi du déplacement / premier scan : %.2f (sans --jeton), %.2f (avec --jeton)\n' \
    "$N" "$(echo "$MP / $PREMIER" | bc -l)" "$(echo "$MP / $PREMIER_JETON" | bc -l)"
  [ -n "${PAIR:-}" ] && printf '%-8s PAIR : suivi du déplacement / premier scan : %.2f (sans --jeton), %.2f (avec --jeton)\n' \
    "$N" "$(echo "$MB / $PREMIER_B" | bc -l)" "$(echo "$MB / $PREMIER_JETON_B" | bc -l)"
  echo "$N     lignes après le dernier rescan : $(lignes "$INDEX") pour $(find "$PARTAGE" -type f | wc -l) fichiers"
fi
echo "charge après : $(uptime)"
