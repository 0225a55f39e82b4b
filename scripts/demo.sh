#!/usr/bin/env bash
# Runs the whole batch chain on the built-in sample share: analysis,
# qualification, duplicates, report, then a lot tried on the test copy,
# validated, archived for real, verified and restored. The share's hashes
# taken before the archiving must all be found again after the restoring.
# Each step runs only once its command is in the program.
#
#   bash scripts/demo.sh [--programme <fichier>] [--dossier <dossier>]
#
# The program defaults to build/sorvane, the working folder to build/demo (both
# under the checkout); the folder is emptied first, so it must be one this
# script made or an empty one.
set -euo pipefail
ici="$(cd "$(dirname "$0")/.." && pwd)"
PROG="$ici/build/sorvane"
DEMO="$ici/build/demo"
while [ $# -gt 0 ]; do
  case "$1" in
    --programme) PROG="$(realpath -m -- "${2:?--programme attend un fichier}")"; shift 2 ;;
    --dossier) DEMO="$(realpath -m -- "${2:?--dossier attend un dossier}")"; shift 2 ;;
    *) echo "usage : $0 [--programme <fichier>] [--dossier <dossier>]" >&2; exit 2 ;;
  esac
done
cd "$ici"
if [ ! -x "$PROG" ]; then
  echo "erreur : programme introuvable : $PROG (make build, ou --programme <fichier>)" >&2
  exit 1
fi
PARTAGE=$DEMO/partage
INDEX=$DEMO/demo.db
ARCHIVE=$DEMO/archive
LOT=Démo
unset SORVANE_DOV_CLE # the local classifier: nothing leaves the machine

# Only a folder this script made (it bears the mark) or an empty one is emptied.
MARQUE=.demo-sorvane
if [ -e "$DEMO" ] && [ ! -e "$DEMO/$MARQUE" ] && [ -n "$(find "$DEMO" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
  echo "erreur : $DEMO n'est pas un dossier de démonstration et n'est pas vide : rien n'est effacé" >&2
  exit 1
fi
rm -rf "$DEMO"
mkdir -p "$DEMO"
: > "$DEMO/$MARQUE"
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
  # sed reads the whole list: a reader that stops early would kill sort under pipefail.
  talon="$(find "$PARTAGE" -name '*.sorvane.txt' | sort | sed -n 1p)"
  if [ -n "$talon" ]; then
    etape "Un talon laissé à la place d'un fichier : $talon"
    cat "$talon"
  fi
  bordereau="$(find "$ARCHIVE/Sorvane/.sorvane" -name 'lot-*.csv' -print -quit)"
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

echo
echo "Pour ouvrir la console sur l'index de la démonstration :"
printf '    %q console --index %q --racine %q\n' "$PROG" "$INDEX" "$PARTAGE"
echo "puis, dans un navigateur de cette machine : http://127.0.0.1:8099"
