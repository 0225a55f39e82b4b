#!/usr/bin/env bash
# Makes the built-in sample share anew in the folder given as argument: a
# small company's file server of a few hundred files, with invoices, contracts,
# payslips, letters and reports in every format the readers know, personal data,
# duplicates, an application folder, and old files that the retention policy
# sends to the archive. Office fixtures come from internal/extract/testdata.
set -euo pipefail
racine="$1"
ici="$(cd "$(dirname "$0")/.." && pwd)"
fixtures="$ici/internal/extract/testdata"

rm -rf "$racine"
mkdir -p "$racine"
cd "$racine"

# Writes a text file and gives it a modification date.
ecrire() { # chemin date texte...
  local chemin="$1" date="$2"
  shift 2
  [[ -d "${chemin%/*}" ]] || mkdir -p "${chemin%/*}"
  printf '%s\n' "$@" > "$chemin"
  touch -d "$date" "$chemin"
}

# Pads a file to at least 64 KiB with numbered detail lines, so that the
# retention policy's minimum size lets it be archived.
bloc="$(mktemp)"
trap 'rm -f "$bloc"' EXIT
awk 'BEGIN { for (i = 1; i <= 1400; i++)
  printf "ligne %04d : prestation détaillée, quantité %d, prix unitaire %d,00 €\n", i, i % 7 + 1, i % 90 + 10 }' > "$bloc"
grossir() { # chemin libelle
  awk -v l="$2" '{ print l ", " $0 }' "$bloc" >> "$1"
}

# Copies a fixture and dates it.
copier() { # fixture chemin date
  [[ -d "${2%/*}" ]] || mkdir -p "${2%/*}"
  cp "$fixtures/$1" "$2"
  touch -d "$3" "$2"
}

# A French social security number with its key (97 minus the number mod 97).
nir() { # 13 digits
  local n="$1"
  printf '%s %02d' "$n" $((97 - 10#$n % 97))
}

clients=(Dupont Martin Bernard Lefebvre Moreau)
mois=(janvier fevrier mars avril mai juin juillet aout septembre octobre novembre decembre)
salaries=(durand petit robert richard)

# Accounting: ten invoices a year from 2008 to 2024; those of 2008-2013 are past
# their ten years of keeping and large enough to be archived.
for annee in $(seq 2008 2024); do
  for n in $(seq 1 10); do
    client=${clients[$((n % 5))]}
    f="Comptabilite/$annee/facture-$annee-$(printf %03d "$n").txt"
    ecrire "$f" "$annee-0$((n % 9 + 1))-15 10:00" \
      "Facture n° $annee-$(printf %03d "$n")" "Client : $client SARL" \
      "Montant HT : $((n * 125)),00 €" "Montant TTC : $((n * 150)),00 €" \
      "Échéance : règlement à 30 jours. Relance après échéance."
    if ((annee <= 2013)); then grossir "$f" "Facture $annee-$n"; touch -d "$annee-0$((n % 9 + 1))-15 10:00" "$f"; fi
  done
done
for annee in 2012 2018 2023; do
  copier classeur.xlsx "Comptabilite/Bilans/bilan-$annee.xlsx" "$annee-12-31 18:00"
done
copier classeur97.xls Comptabilite/Bilans/balance-2009.xls "2009-12-31 18:00"
copier classeur95.xls Comptabilite/Bilans/balance-2005.xls "2005-12-31 18:00"
copier classeur.ods Comptabilite/Bilans/tva-2021.ods "2021-04-30 18:00"

# Clients: contracts, letters, meeting notes, quotes.
for c in "${clients[@]}"; do
  d="Clients/$c"
  copier facture.docx "$d/contrat-maintenance-$c.docx" "2016-03-01 09:00"
  copier facture.odt "$d/avenant-$c.odt" "2019-05-02 09:00"
  copier lettre.doc "$d/courrier-$c.doc" "2014-09-10 09:00"
  ecrire "$d/compte-rendu-reunion.html" "2015-11-20 17:00" \
    "<html><head><style>p{}</style><script>var x=1;</script></head><body>" \
    "<h1>Compte rendu de réunion avec $c</h1><p>Synthèse : le projet avance, prochain point en mars.</p></body></html>"
  ecrire "$d/contrat-$c.rtf" "2013-02-03 12:00" \
    "{\\rtf1\\ansi Contrat de prestation sign\\'e9 par le signataire ; clause de r\\'e9siliation \\'e0 trois mois.}"
  copier relance.msg "$d/relance-facture-$c.msg" "2010-02-10 09:00"
  for n in 1 2 3; do
    ecrire "$d/devis-$c-$n.txt" "202$n-0$n-10 11:00" "Devis n° $c-$n" "Proposition commerciale : remise de $((n * 5)) %." "Offre valable un mois."
  done
  f="$d/historique-commandes-$c.txt"
  ecrire "$f" "2012-06-30 16:00" "Rapport des commandes de $c" "Synthèse annuelle et indicateurs."
  grossir "$f" "Commande $c"
  touch -d "2012-06-30 16:00" "$f"
done

# Payroll: payslips with social security numbers and bank details (excluded
# from archiving by the policy's folders).
for annee in 2021 2022 2023; do
  for m in 0 3 6 9; do
    for i in "${!salaries[@]}"; do
      s=${salaries[$i]}
      ecrire "RH/Paie/$annee/bulletin-$annee-${mois[$m]}-$s.txt" "$annee-$(printf %02d $((m + 1)))-28 08:00" \
        "Bulletin de paie — ${mois[$m]} $annee" "Salarié : $s" \
        "N° de sécurité sociale : $(nir "18$((5 + i))0$((i + 1))751${i}000$((i + 2))")" \
        "Salaire de base : 2 450,00 €" "Cotisations URSSAF : 512,30 €" "Net à payer : 1 937,70 €" \
        "Virement sur IBAN FR76 3000 6000 0112 3456 7890 189"
    done
  done
done
ecrire RH/coordonnees-bancaires.txt "2020-01-06 09:00" "Coordonnées bancaires du salarié" "IBAN FR76 3000 6000 0112 3456 7890 189"

# Management: annual reports in every presentation and page format.
for annee in 2011 2016 2022; do
  copier diaporama.pptx "Direction/presentation-resultats-$annee.pptx" "$annee-03-15 14:00"
done
copier diaporama97.ppt Direction/presentation-2010.ppt "2010-03-15 14:00"
copier diaporama.odp Direction/seminaire-2019.odp "2019-10-01 14:00"
copier pdf/libreoffice.pdf Direction/rapport-annuel-2015.pdf "2015-04-01 14:00"
copier pdf/groff.pdf Direction/rapport-annuel-2020.pdf "2020-04-01 14:00"

# Technical documentation: old procedures, large enough to be archived.
for n in 1 2 3 4 5 6; do
  f="Technique/Procedures/procedure-installation-$n.txt"
  ecrire "$f" "2011-0$n-12 10:00" "Procédure d'installation n° $n" "Configuration et maintenance du serveur."
  grossir "$f" "Étape $n"
  touch -d "2011-0$n-12 10:00" "$f"
done

# Duplicates of at least 64 KiB: one catalogue kept in three places.
f=Commercial/catalogue-tarifs-2014.txt
ecrire "$f" "2014-01-20 10:00" "Catalogue et tarifs 2014" "Offre et remises par quantité."
grossir "$f" "Article"
touch -d "2014-01-20 10:00" "$f"
mkdir -p Clients/Dupont/Pieces Archives/Ancien
cp -p "$f" Clients/Dupont/Pieces/catalogue-tarifs-2014.txt
cp -p "$f" "Archives/Ancien/copie de catalogue-tarifs-2014.txt"

# An application's folder: its program, its libraries and its database in use.
mkdir -p Logiciels/ComptaPro/Donnees
printf 'MZ\x90\x00programme' > Logiciels/ComptaPro/comptapro.exe
printf 'MZ\x90\x00bibliotheque' > Logiciels/ComptaPro/moteur.dll
printf 'MZ\x90\x00bibliotheque' > Logiciels/ComptaPro/rapports.dll
printf 'Standard Jet DB' > Logiciels/ComptaPro/Donnees/compta.mdb
printf 'verrou' > Logiciels/ComptaPro/Donnees/compta.ldb
printf '[ComptaPro]\nbase=Donnees\\compta.mdb\n' > Logiciels/ComptaPro/comptapro.ini
touch -d "2017-05-05 08:00" Logiciels/ComptaPro/* Logiciels/ComptaPro/Donnees/*

# Folders keep the dates of their newest file, as on a real share.
find . -type d | sort -r | while read -r d; do
  recent="$(find "$d" -maxdepth 1 -type f -printf '%T@ %p\n' | sort -n | tail -1 | cut -d' ' -f2-)"
  if [ -n "$recent" ]; then touch -r "$recent" "$d"; fi
done
