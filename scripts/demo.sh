#!/usr/bin/env bash
# Runs the program on a small built-in sample share: the personal-data filter
# on its documents, then its analysis, its qualification and the duplicate search.
set -euo pipefail
cd "$(dirname "$0")/.."
PROG=./build/sorvane
PARTAGE=build/demo/partage

rm -rf build/demo
mkdir -p "$PARTAGE"/{Comptabilite/2019,RH/Paie,Clients/Dupont}
printf 'Facture n° 2019-042\nClient : Dupont SARL\nMontant TTC : 1 250,00 €\n' > "$PARTAGE/Comptabilite/2019/facture-042.txt"
printf 'Coordonnées bancaires du salarié\nIBAN FR76 3000 6000 0112 3456 7890 189\n' > "$PARTAGE/RH/Paie/rib-salarie.txt"
printf '<html><head><style>p{}</style><script>var x=1;</script></head><body><p>Compte rendu de réunion : le projet avance.</p></body></html>' > "$PARTAGE/Clients/Dupont/compte-rendu.html"
printf '{\\rtf1\\ansi Contrat de maintenance sign\\'"'"'e9 le 3 mars.}' > "$PARTAGE/Clients/Dupont/contrat.rtf"
cp internal/extract/testdata/lettre.doc "$PARTAGE/Clients/Dupont/lettre.doc"

"$PROG" version
echo
echo "== Filtre local des données personnelles sur le partage d'exemple"
find "$PARTAGE" -type f | sort | xargs "$PROG" sensible
if "$PROG" scan -h >/dev/null 2>&1; then
  echo
  echo "== Inventaire du partage d'exemple"
  "$PROG" scan --racine "$PARTAGE" --index build/demo/demo.db
  echo
  echo "== Qualification du partage d'exemple (classifieur local, sans clé Dov)"
  env -u SORVANE_DOV_CLE "$PROG" qualifier --index build/demo/demo.db
  echo
  echo "== Recherche de doublons"
  "$PROG" doublons --index build/demo/demo.db --taille-min 1
  echo
  echo "== Rapport d'audit"
  "$PROG" rapport --index build/demo/demo.db
  "$PROG" rapport --index build/demo/demo.db --client "Démonstration" --html build/demo/rapport.html --csv build/demo/rapport.csv
fi
