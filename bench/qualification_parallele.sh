#!/usr/bin/env bash
# The "qualifier" command end to end on a share of generated office documents
# (prose and ledgers, scripts/corpus_sensible.py): the same scanned index
# qualified with --parallele 1 and --parallele 8 in alternate rounds (1 8 1 8...),
# each from a fresh copy of the index; the median times, their ratio, the
# findings of both compared (sensitive files and their motifs), and the rows
# written compared, with a digest of them to compare two builds.
# Usage: bench/qualification_parallele.sh [folder] [documents] [rounds]
# (default: build-bench/banc-qualif-parallele, 3000, 3). Uses $SORVANE, else
# build-bench/sorvane, built here if missing. With PAIR=<another program>, that
# one runs in the same rounds (A1 A8 B1 B8 ...), the rows and the search index both
# wrote are compared, and the start of each program alone (`--version`) is timed.
# With PROFIL=1 (needs perf), one more run of each program at 1 and 8 workers under
# `perf record` prints the CPU time of the run's thread (which does every index
# write: the serial part) and of the other threads, which load moves less than the wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/mesure.sh
DOSSIER=$(realpath -m "${1:-build-bench/banc-qualif-parallele}")
N=${2:-3000}
TOURS=${3:-3}
PROG=${SORVANE:-./build-bench/sorvane}
if [ ! -x "$PROG" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
  cmake --build build-bench -j 3 --target sorvane >/dev/null
fi
PARTAGE="$DOSSIER/partage"
BASE="$DOSSIER/base.db"

if [ ! -e "$DOSSIER/.genere-$N" ]; then
  rm -rf "$DOSSIER"
  mkdir -p "$PARTAGE"
  python3 scripts/corpus_sensible.py "$DOSSIER/corpus" "$N"
  # One .txt file per document, 30 folders.
  python3 - "$DOSSIER/corpus/bureau.corpus" "$PARTAGE" <<'PY'
import os, sys
corpus, racine = sys.argv[1], sys.argv[2]
with open(corpus, "rb") as f:
    while True:
        entete = f.readline()
        if not entete:
            break
        _, n, taille = entete.split()
        texte = f.read(int(taille))
        f.read(1)
        d = os.path.join(racine, "service-%02d" % (int(n) % 30))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "document-%05d.txt" % int(n)), "wb") as g:
            g.write(texte)
PY
  "$PROG" scan --racine "$PARTAGE" --index "$BASE" >/dev/null
  touch "$DOSSIER/.genere-$N"
fi

# Seconds of one qualification by program $2 (default $PROG) with $1 workers on
# a fresh copy of the index; the copy is kept as $DOSSIER/q$1$3.db for the comparison.
qualifier() {
  local copie="$DOSSIER/q$1${3:-}.db" t0 t1
  rm -f "$copie" "$copie"-wal "$copie"-shm "$copie".verrou
  sqlite3 "$BASE" ".backup '$copie'"
  t0=$(date +%s.%N)
  "${2:-$PROG}" qualifier --index "$copie" --extrait 200000 --parallele "$1" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

UN=() HUIT=() PUN=() PHUIT=()
for ((t = 0; t < TOURS; t++)); do
  UN+=("$(qualifier 1)")
  HUIT+=("$(qualifier 8)")
  if [ -n "${PAIR:-}" ]; then
    PUN+=("$(qualifier 1 "$PAIR" -pair)")
    PHUIT+=("$(qualifier 8 "$PAIR" -pair)")
  fi
done
M1=$(mediane "${UN[@]}")
M8=$(mediane "${HUIT[@]}")

# CPU milliseconds of the run's thread and of all the others, one run of program $2 with $1 workers.
profil() {
  local copie="$DOSSIER/profil.db" donnees="$DOSSIER/profil.perf"
  rm -f "$copie" "$copie"-wal "$copie"-shm "$copie".verrou
  sqlite3 "$BASE" ".backup '$copie'"
  perf record -q -F 2000 -o "$donnees" "$2" qualifier --index "$copie" --extrait 200000 --parallele "$1" >/dev/null 2>&1
  perf report -i "$donnees" --sort pid --stdio -F sample,pid 2>/dev/null | awk '
    /^#/ || NF < 2 { next }
    { split($2, p, ":"); n[p[1]] = $1; if (premier == "" || p[1] + 0 < premier + 0) premier = p[1] }
    END { for (t in n) if (t == premier) fil = n[t]; else autres += n[t]
          printf "fil de l'\''exécution %5.0f ms, autres fils %6.0f ms", fil / 2, autres / 2 }'
  rm -f "$donnees" "$copie" "$copie"-wal "$copie"-shm "$copie".verrou
}

constats() { sqlite3 "$1" "SELECT chemin, sensible, motifs_sensibles FROM fichiers ORDER BY chemin"; }
if cmp -s <(constats "$DOSSIER/q1.db") <(constats "$DOSSIER/q8.db"); then MEMES="identiques"; else MEMES="DIFFÉRENTES"; fi
# What the run wrote to each file, to compare two builds: the same digest means the same rows.
lignes() {
  sqlite3 "$1" "SELECT chemin, etat, extrait, extractible, lecture, sensible, motifs_sensibles, etiquette, certitude,
                decision, motif, source_nature, appui_nature FROM fichiers ORDER BY chemin"
}
if cmp -s <(lignes "$DOSSIER/q1.db") <(lignes "$DOSSIER/q8.db"); then LIGNES="identiques"; else LIGNES="DIFFÉRENTES"; fi
# What the search update left that this sqlite3 reads: themes, the files' themes
# and periods, each row's word counts per field, and the state but its times.
recherche() {
  sqlite3 "$1" "SELECT * FROM recherche_themes ORDER BY cle; SELECT * FROM recherche_fichier_themes ORDER BY fichier_id, cle;
                SELECT * FROM recherche_dates ORDER BY fichier_id; SELECT id, hex(sz) FROM recherche_fts_docsize ORDER BY id;
                SELECT cle, valeur FROM recherche_meta WHERE cle NOT IN ('construit', 'duree_ms') ORDER BY cle"
}

# Milliseconds of a process's start and end alone (the libraries it maps and
# lets go), median of 21 runs of `--version` by program $1.
demarrage() {
  local t=() t0 t1
  for ((k = 0; k < 21; k++)); do
    t0=$(date +%s%N)
    "$1" --version >/dev/null
    t1=$(date +%s%N)
    t+=("$(echo "($t1 - $t0) / 1000000" | bc -l)")
  done
  mediane "${t[@]}"
}

echo "coeurs : $(nproc) ; charge : $(uptime | sed 's/.*load average: //')"
printf '%d documents, %d tours alternés, médianes\n' "$N" "$TOURS"
printf 'qualifier --parallele 1   %8.2f s  (%s)\n' "$M1" "${UN[*]}"
printf 'qualifier --parallele 8   %8.2f s  (%s)\n' "$M8" "${HUIT[*]}"
printf '8 / 1                     %8.2fx  (objectif : au moins 4)\n' "$(echo "$M1 / $M8" | bc -l)"
echo "trouvailles des deux : $MEMES ; lignes écrites : $LIGNES, empreinte $(lignes "$DOSSIER/q8.db" | sha256sum | cut -c1-16)"
if [ -n "${PAIR:-}" ]; then
  P1=$(mediane "${PUN[@]}")
  P8=$(mediane "${PHUIT[@]}")
  echo "pair : $PAIR"
  printf 'pair --parallele 1        %8.2f s  (%s)\n' "$P1" "${PUN[*]}"
  printf 'pair --parallele 8        %8.2f s  (%s)\n' "$P8" "${PHUIT[*]}"
  printf 'pair 8 / 1                %8.2fx\n' "$(echo "$P1 / $P8" | bc -l)"
  printf 'démarrage (--version)     %8.1f ms, pair %.1f ms\n' "$(demarrage "$PROG")" "$(demarrage "$PAIR")"
  printf 'ce programme / pair       %8.2fx à 1, %.2fx à 8 (temps du pair ÷ temps de celui-ci)\n' \
    "$(echo "$P1 / $M1" | bc -l)" "$(echo "$P8 / $M8" | bc -l)"
  if cmp -s <(lignes "$DOSSIER/q8.db") <(lignes "$DOSSIER/q8-pair.db") &&
    cmp -s <(lignes "$DOSSIER/q1.db") <(lignes "$DOSSIER/q1-pair.db"); then
    echo "lignes écrites par les deux programmes : identiques"
  else
    echo "lignes écrites par les deux programmes : DIFFÉRENTES"
  fi
  if cmp -s <(recherche "$DOSSIER/q8.db") <(recherche "$DOSSIER/q8-pair.db") &&
    cmp -s <(recherche "$DOSSIER/q1.db") <(recherche "$DOSSIER/q1-pair.db"); then
    echo "index de recherche des deux programmes : identique"
  else
    echo "index de recherche des deux programmes : DIFFÉRENT"
  fi
fi
if [ "${PROFIL:-}" = 1 ]; then
  echo "temps CPU par fil (perf record, un passage chacun) :"
  for p in 1 8; do printf '  ce programme --parallele %d : %s\n' "$p" "$(profil "$p" "$PROG")"; done
  if [ -n "${PAIR:-}" ]; then
    for p in 1 8; do printf '  pair --parallele %d         : %s\n' "$p" "$(profil "$p" "$PAIR")"; done
  fi
fi
