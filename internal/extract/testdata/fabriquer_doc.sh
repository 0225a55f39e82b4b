#!/usr/bin/env bash
# Makes the Word 97-2003 fixtures of the Word reader's tests with LibreOffice
# ("MS Word 97" filter). Run once by hand; the results are committed and the
# tests do not need LibreOffice. Needs libreoffice-writer-nogui.
set -euo pipefail
ici=$(cd "$(dirname "$0")" && pwd)
travail=$(mktemp -d)
trap 'rm -rf "$travail"' EXIT

entete='<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:xlink="http://www.w3.org/1999/xlink"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text>'
pied='</office:text></office:body></office:document>'

# A short letter: accents, the euro sign, a tab, a hyperlink, a fixed date
# field, a table and a footnote.
cat > "$travail/lettre.fodt" <<FIN
$entete
<text:h text:outline-level="1">Objet : facture n° 2024-117</text:h>
<text:p>Madame, nous accusons réception de votre règlement de 1 250 € du 3 mars.</text:p>
<text:p>Référence<text:tab/>dossier Œuvre à suivre ; l'élève a reçu sa lettre.</text:p>
<text:p>Consultez <text:a xlink:type="simple" xlink:href="https://exemple.fr/compte">votre espace client</text:a> pour le détail.</text:p>
<text:p>Fait le <text:date text:fixed="true" text:date-value="2024-03-05">05/03/2024</text:date> à Lyon.</text:p>
<table:table table:name="T"><table:table-column table:number-columns-repeated="2"/>
<table:table-row><table:table-cell><text:p>Article</text:p></table:table-cell><table:table-cell><text:p>Montant</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell><text:p>Maintenance</text:p></table:table-cell><table:table-cell><text:p>830 €</text:p></table:table-cell></table:table-row>
</table:table>
<text:p>Veuillez agréer nos salutations distinguées<text:note text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>Note de bas de page.</text:p></text:note-body></text:note>.</text:p>
$pied
FIN

# A long document: many paragraphs of varied words, so that the text spans
# many sectors and goes beyond the extract's cap.
{
  echo "$entete"
  mots=(archive bulletin client contrat déclaration échéance facture garantie historique inventaire
        justificatif livraison maintenance notification ordonnance paiement quittance relevé salaire
        trésorerie urgence validation versement année bâtiment comptabilité fournisseur règlement)
  for i in $(seq 1 600); do
    ligne="Paragraphe $i :"
    for j in $(seq 0 11); do ligne="$ligne ${mots[$(( (i * 7 + j * 13) % ${#mots[@]} ))]}"; done
    echo "<text:p>$ligne.</text:p>"
  done
  echo "$pied"
} > "$travail/long.fodt"

for nom in lettre long; do
  soffice --headless --norestore --convert-to 'doc:MS Word 97' --outdir "$travail" "$travail/$nom.fodt" >/dev/null
  cp "$travail/$nom.doc" "$ici/$nom.doc"
done
echo "fixtures écrites dans $ici"
