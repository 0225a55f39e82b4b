#!/usr/bin/env bash
# The complete build of the search index (bench_recherche) by this build and by
# another one (PAIR, a bench_recherche built elsewhere) in paired rounds, A B then
# B A, R rounds: the median build time of each with its ratio, the bare FTS5 peer
# each program times beside it, the content digests of both builds (the same
# digest: the same postings, themes, files' themes and periods), and the load
# before and after.
# Usage: PAIR=<other bench_recherche> [R=5] [SORVANE_INDEX=<index to copy>] [SORVANE_TOURS=n]
#        bench/recherche.sh [bench_recherche arguments: files folder extract-bytes complet|maj threads]
# The bench of 845fe64 (/work/wt/ref/build-bench/bench/bench_recherche) knows
# only the generated inventory and `Reindexer` ([files] [folder]); a bench built
# from this script's version knows every argument.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/mesure.sh
PROG=${PROG:-build-bench/bench/bench_recherche}
R=${R:-5}
[ -n "${PAIR:-}" ] || { echo "PAIR=<bench_recherche d'une autre construction> manque" >&2; exit 2; }
[ -x "$PROG" ] || { echo "$PROG introuvable : make bench" >&2; exit 2; }

# One run of program $1: "build-seconds peer-seconds digest".
tour() {
  local sortie
  sortie=$(SORVANE_EMPREINTE=1 "$1" "${@:2}") || { echo "échec de $1" >&2; exit 1; }
  echo "$(echo "$sortie" | awk '/^recherche::/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "s") { print $i; exit } }')" \
    "$(echo "$sortie" | awk '/^FTS5 nue/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "s") { print $i; exit } }')" \
    "$(echo "$sortie" | awk '/^empreinte/ { print $NF }')"
}

echo "charge avant : $(uptime | sed 's/.*load average: //')"
A=() B=() PA=() PB=() EA="" EB=""
for ((t = 1; t <= R; t++)); do
  if ((t % 2)); then ordre="A B"; else ordre="B A"; fi
  for qui in $ordre; do
    if [ "$qui" = A ]; then
      read -r s p e < <(tour "$PROG" "$@")
      A+=("$s") PA+=("$p") EA=$e
    else
      read -r s p e < <(tour "$PAIR" "$@")
      B+=("$s") PB+=("$p") EB=$e
    fi
  done
done
MA=$(mediane "${A[@]}") MB=$(mediane "${B[@]}")
echo "arguments : ${*:-(défaut)}${SORVANE_INDEX:+ ; index copié : $SORVANE_INDEX} ; $R tours appariés, médianes"
printf 'construction, ce programme  %8.3f s  (%s)\n' "$MA" "${A[*]}"
printf 'construction, PAIR          %8.3f s  (%s)\n' "$MB" "${B[*]}"
printf 'ce programme / PAIR         %8.2f\n' "$(echo "$MA / $MB" | bc -l)"
printf 'FTS5 nue de chacun          %8.3f s, %.3f s\n' "$(mediane "${PA[@]}")" "$(mediane "${PB[@]}")"
echo "empreintes du contenu : ${EA:-aucune} ; PAIR ${EB:-aucune}"
echo "charge après : $(uptime | sed 's/.*load average: //')"
