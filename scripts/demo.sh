#!/usr/bin/env bash
# Runs the whole batch chain on the built-in sample share: analysis,
# qualification, duplicates, report, then a lot tried on the test copy,
# validated, archived for real, verified and restored. The share's hashes
# taken before the archiving must all be found again after the restoring.
# Each step runs only once its command is in the program.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=./build/sorvane
DEMO=build/demo
PARTAGE=$DEMO/partage
INDEX=$DEMO/demo.db
ARCHIVE=$DEMO/archive
LOT=Démo
unset SORVANE_DOV_CLE # the local classifier: nothing leaves the machine

rm -rf "$DEMO"
mkdir -p "$DEMO"
echo "== Préparation du partage d'exemple ($PARTAGE)"
bash scripts/partage_exemple.sh "$PARTAGE"
echo "$(find "$PARTAGE" -type f | wc -l) fichiers, $(du -sh "$PARTAGE" | cut -f1)"

a() { "$PROG" "$1" -h >/dev/null 2>&1; } # the command is in the program
etape() {
  echo
  echo "== $1"
}
empreintes() { (cd "$PARTAGE" && find . -type f ! -name '*.sorvane.txt' -print0 | sort -z | xargs -0 sha256sum); }

etape "Version"
"$PROG" version

etape "Filtre local des données personnelles sur quelques documents"
"$PROG" sensible "$PARTAGE/RH/Paie/2023/bulletin-2023-janvier-durand.txt" "$PARTAGE/RH/coordonnees-bancaires.txt" \
  "$PARTAGE/Comptabilite/2019/facture-2019-001.txt" "$PARTAGE/Clients/Dupont/courrier-Dupont.doc"

etape "Inventaire du partage"
"$PROG" scan --racine "$PARTAGE" --index "$INDEX" --jeton

etape "Qualification (classifieur local, sans clé Dov)"
"$PROG" qualifier --index "$INDEX" --seuil 0.4

if a doublons; then
  etape "Recherche de doublons"
  "$PROG" doublons --index "$INDEX"
fi

if a rapport; then
  etape "Rapport d'audit"
  "$PROG" rapport --index "$INDEX"
  etape "Rapport d'audit en HTML et CSV"
  "$PROG" rapport --index "$INDEX" --html "$DEMO/rapport.html" --csv "$DEMO/rapport.csv"
fi

if a lot && a valider && a archiver && a verifier && a restaurer; then
  etape "Essai sur la copie de test : lot, validation, archivage et vérification"
  "$PROG" lot --index "$INDEX" --test --nom "$LOT" --destination "$ARCHIVE"
  "$PROG" valider --index "$INDEX" --test --lot "$LOT" --qui "Direction financière"
  "$PROG" archiver --index "$INDEX" --test --lot "$LOT"
  "$PROG" verifier --index "$INDEX" --test --lot "$LOT"
  if [ -e "$ARCHIVE/Sorvane" ]; then
    echo "erreur : l'essai sur la copie de test a écrit dans $ARCHIVE" >&2
    exit 1
  fi

  empreintes > "$DEMO/empreintes-avant.txt"

  etape "Constitution du lot « $LOT »"
  "$PROG" lot --index "$INDEX" --nom "$LOT" --destination "$ARCHIVE"
  etape "Validation du lot"
  "$PROG" valider --index "$INDEX" --lot "$LOT" --qui "Direction financière"
  etape "Archivage à blanc"
  "$PROG" archiver --index "$INDEX" --lot "$LOT" --blanc
  etape "Archivage"
  "$PROG" archiver --index "$INDEX" --lot "$LOT"
  deplaces=$(find "$ARCHIVE/Sorvane/$LOT" -type f | wc -l)
  if [ "$deplaces" -eq 0 ]; then
    echo "erreur : aucun fichier sous $ARCHIVE/Sorvane/$LOT" >&2
    exit 1
  fi
  echo "$deplaces fichiers sous $ARCHIVE/Sorvane/$LOT"
  talon="$(find "$PARTAGE" -name '*.sorvane.txt' | sort | head -1)"
  if [ -n "$talon" ]; then
    etape "Un talon laissé à la place d'un fichier : $talon"
    cat "$talon"
  fi
  bordereau="$(find "$ARCHIVE/Sorvane/.sorvane" -name 'lot-*.csv' | head -1)"
  if [ -n "$bordereau" ]; then
    etape "Premières lignes du bordereau $bordereau"
    head -4 "$bordereau"
  fi
  etape "Vérification de l'archive"
  "$PROG" verifier --index "$INDEX" --lot "$LOT"
  etape "Restauration du lot"
  "$PROG" restaurer --index "$INDEX" --lot "$LOT"
  etape "Vérification après restauration"
  "$PROG" verifier --index "$INDEX" --lot "$LOT"

  empreintes > "$DEMO/empreintes-apres.txt"
  if ! diff -u "$DEMO/empreintes-avant.txt" "$DEMO/empreintes-apres.txt"; then
    echo "erreur : le partage restauré diffère du partage d'avant l'archivage" >&2
    exit 1
  fi
  echo
  echo "Les $(wc -l < "$DEMO/empreintes-apres.txt") fichiers du partage ont retrouvé leur contenu d'avant l'archivage."
fi

if [ -e "$DEMO/rapport.html" ]; then
  if command -v node >/dev/null; then
    etape "Le rapport ouvert dans chromium"
    node tests/navigateur/ouvrir.mjs "$DEMO/rapport.html"
  fi
  echo
  echo "Rapport : $DEMO/rapport.html (et $DEMO/rapport.csv)"
fi
