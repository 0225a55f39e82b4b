#!/usr/bin/env bash
# The duplicate search on a generated share of 20 000 files (many shared sizes,
# about a third of them copies), timed on the same warm tree beside `jdupes -r`
# and `fdupes -r`, with the ratios of the medians; the goal is at most half of
# jdupes' time.
# The inventory is made first and not timed: the sizes are already in the index.
# Usage: [ESSAIS=5] bench/doublons.sh [folder] [files] (default: build-bench/banc-doublons, 20000).
set -euo pipefail
cd "$(dirname "$0")/.."
DOSSIER=${1:-build-bench/banc-doublons}
N=${2:-20000}
make build JOBS="${JOBS:-3}" >/dev/null
PROG=./build/sorvane
PARTAGE="$DOSSIER/partage"
INDEX="$DOSSIER/index.db"

# The peers, from Debian.
if ! command -v jdupes >/dev/null || ! command -v fdupes >/dev/null; then
  apt-get install -y -qq jdupes fdupes >/dev/null 2>&1
fi

# 3000 sizes between 1 and 48 KiB for N files in 40 folders; one file in three is a
# copy of an earlier one. Made once per count.
if [ ! -e "$DOSSIER/.genere-$N" ]; then
  rm -rf "$DOSSIER"
  mkdir -p "$PARTAGE"
  python3 - "$PARTAGE" "$N" <<'PY'
import os, random, sys
racine, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
tailles = [random.randint(1024, 48 * 1024) for _ in range(3000)]
faits = []
for k in range(n):
    d = os.path.join(racine, f"service-{k % 40:02d}")
    os.makedirs(d, exist_ok=True)
    if faits and k % 3 == 2:
        contenu = random.choice(faits)
    else:
        contenu = os.urandom(random.choice(tailles))
        faits.append(contenu)
    with open(os.path.join(d, f"fichier-{k:05d}.bin"), "wb") as f:
        f.write(contenu)
PY
  touch "$DOSSIER/.genere-$N"
fi
rm -f "$INDEX" "$INDEX"-wal "$INDEX"-shm "$INDEX".verrou
"$PROG" scan --racine "$PARTAGE" --index "$INDEX" >/dev/null
OCTETS=$(du -sb --apparent-size "$PARTAGE" | cut -f1)
# A warm tree for everyone: every byte read once before the timings.
find "$PARTAGE" -type f -exec cat {} + >/dev/null

. bench/mesure.sh
mos() { echo "$OCTETS / 1048576 / $1" | bc -l; }

# Each program runs ESSAIS times (5 by default), in turn, the search on a fresh copy
# of the inventory each time; the figures are the medians, so that one slow run of
# a shared machine does not decide the ratio.
ESSAIS=${ESSAIS:-5}
MODELE="$DOSSIER/modele.db"
cp "$INDEX" "$MODELE"
CHARGE=$(cut -d' ' -f1 /proc/loadavg)
S=() J=() F=() D=()
for _ in $(seq "$ESSAIS"); do
  rm -f "$INDEX" "$INDEX"-wal "$INDEX"-shm
  cp "$MODELE" "$INDEX"
  S+=("$(temps "$PROG" doublons --index "$INDEX" --taille-min 1)")
  J+=("$(temps jdupes -r "$PARTAGE")")
  F+=("$(temps fdupes -r "$PARTAGE")")
  # What the program's start and end alone take, inside the search's time.
  D+=("$(temps "$PROG" aide)")
done
SORVANE=$(mediane "${S[@]}")
JDUPES=$(mediane "${J[@]}")
FDUPES=$(mediane "${F[@]}")
DEMARRAGE=$(mediane "${D[@]}")

printf 'arbre : %d fichiers, %.1f Mo ; charge de la machine : %s ; médianes de %d essais\n' "$N" \
  "$(echo "$OCTETS / 1048576" | bc -l)" "$CHARGE" "$ESSAIS"
printf 'sorvane doublons  %8.2f s  %8.1f Mo/s   (essais : %s)\n' "$SORVANE" "$(mos "$SORVANE")" "$(printf '%.2f ' "${S[@]}")"
printf '  dont démarrage  %8.2f s  (sorvane aide seul)\n' "$DEMARRAGE"
printf 'jdupes -r (pair)  %8.2f s  %8.1f Mo/s   (essais : %s)\n' "$JDUPES" "$(mos "$JDUPES")" "$(printf '%.2f ' "${J[@]}")"
printf 'fdupes -r (pair)  %8.2f s  %8.1f Mo/s   (essais : %s)\n' "$FDUPES" "$(mos "$FDUPES")" "$(printf '%.2f ' "${F[@]}")"
printf 'sorvane / jdupes  %8.2f   (objectif : au plus 0,5)\n' "$(echo "$SORVANE / $JDUPES" | bc -l)"
printf 'sorvane / fdupes  %8.2f\n' "$(echo "$SORVANE / $FDUPES" | bc -l)"
# The output is kept whole before its first lines are shown: a reader that stops
# early would end the program on a broken pipe.
groupes="$("$PROG" doublons --index "$INDEX" --taille-min 1)"
sed -n 1,2p <<< "$groupes"
