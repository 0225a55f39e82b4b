#!/bin/bash
# The archive benchmark's table: archiver, verifier and restaurer beside
# cp -a + sync + sha256sum, for many small files, fewer medium ones and one
# large file, to the same volume (renames) and to another one (/dev/shm:
# copies), with the flushes per file counted under strace. With a second
# build in SORVANE_BANC_B, each case runs both builds in the order A B B A,
# each beside its own peer: the ratios to the peer are the figures to compare.
# Usage: [SORVANE_BANC_B=<bench_archivage B>] bench/archivage.sh <bench_archivage> [passes] [small files] [medium files] [large file bytes]
set -u
banc=${1:?chemin de bench_archivage}
passes=${2:-3}
petits=${3:-10000}
moyens=${4:-1000}
gros=${5:-1073741824}
disque=${SORVANE_BANC_DISQUE:-/var/tmp/sorvane-banc}
autre=${SORVANE_BANC_AUTRE:-/dev/shm/sorvane-banc}
ordre=A
[ -n "${SORVANE_BANC_B:-}" ] && ordre="A B B A" && echo "A = $banc" && echo "B = $SORVANE_BANC_B"
echo "charge : $(uptime)"
for cas in "$petits 4096" "$moyens 1048576" "1 $gros"; do
  set -- $cas
  for vers in "$disque/partage-a $disque/archive-a" "$disque/partage-b $autre/archive-b"; do
    for quoi in $ordre; do
      [ "$ordre" != A ] && echo "== $quoi"
      [ "$quoi" = B ] && b=$SORVANE_BANC_B || b=$banc
      "$b" $vers "$1" "$2" "$passes" --flush
    done
  done
done
echo "charge : $(uptime)"
