#!/bin/bash
# The archive benchmark's table: archiver, verifier and restaurer beside
# cp -a + sync + sha256sum, for many small files, fewer medium ones and one
# large file, to the same volume (renames) and to another one (/dev/shm:
# copies), with the flushes per file counted under strace.
# Usage: bench/archivage.sh <bench_archivage> [passes] [small files] [medium files] [large file bytes]
set -u
banc=${1:?chemin de bench_archivage}
passes=${2:-3}
petits=${3:-10000}
moyens=${4:-1000}
gros=${5:-1073741824}
disque=${SORVANE_BANC_DISQUE:-/var/tmp/sorvane-banc}
autre=${SORVANE_BANC_AUTRE:-/dev/shm/sorvane-banc}
echo "charge : $(uptime)"
for cas in "$petits 4096" "$moyens 1048576" "1 $gros"; do
  set -- $cas
  "$banc" "$disque/partage-a" "$disque/archive-a" "$1" "$2" "$passes" --flush
  "$banc" "$disque/partage-b" "$autre/archive-b" "$1" "$2" "$passes" --flush
done
echo "charge : $(uptime)"
