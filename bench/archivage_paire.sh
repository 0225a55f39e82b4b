#!/bin/bash
# Two builds of the archive benchmark side by side, in the order A B B A, on
# the same volume (renames) and onto another one (/dev/shm: copies), each run
# beside its own peer (cp -a + sync + sha256sum); the load is printed before
# and after. The ratios to the peer of each run are the figures to compare.
# Usage: bench/archivage_paire.sh <bench_archivage A> <bench_archivage B> [files] [bytes per file] [passes]
set -u
a=${1:?chemin du bench_archivage A}
b=${2:?chemin du bench_archivage B}
fichiers=${3:-10000}
octets=${4:-4096}
passes=${5:-3}
disque=${SORVANE_BANC_DISQUE:-/var/tmp/sorvane-banc}
autre=${SORVANE_BANC_AUTRE:-/dev/shm/sorvane-banc}
echo "A = $a"
echo "B = $b"
for cas in "$disque/partage-a $disque/archive-a" "$disque/partage-b $autre/archive-b"; do
  set -- $cas
  echo "charge : $(uptime)"
  for quoi in A B B A; do
    banc=$a
    [ "$quoi" = B ] && banc=$b
    echo "== $quoi"
    "$banc" "$1" "$2" "$fichiers" "$octets" "$passes" --flush
  done
done
echo "charge : $(uptime)"
