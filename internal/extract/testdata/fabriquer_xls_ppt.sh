#!/usr/bin/env bash
# Makes the Excel and PowerPoint 97-2003 fixtures of the readers' tests with
# LibreOffice ("MS Excel 97", "MS Excel 95" and "MS PowerPoint 97" filters),
# from the flat documents written below. Run once by hand; the results are
# committed and the tests do not need LibreOffice. Needs
# libreoffice-calc-nogui and libreoffice-impress-nogui, and gnumeric, whose
# ssconvert writes the Excel 5.0/95 copy (LibreOffice only reads that format).
set -euo pipefail
ici=$(cd "$(dirname "$0")" && pwd)
travail=$(mktemp -d)
trap 'rm -rf "$travail"' EXIT
profil="file://$travail/profil"

entete='<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.3"'

chaine() { echo "<table:table-cell office:value-type=\"string\"><text:p>$1</text:p></table:table-cell>"; }
nombre() { echo "<table:table-cell office:value-type=\"float\" office:value=\"$1\"><text:p>$1</text:p></table:table-cell>"; }

# A workbook: accented labels, whole and decimal numbers, a date in a
# day/month/year format, a formula with a number and one with a text result,
# a hidden sheet, and a long sheet whose shared strings span several records.
{
  echo "$entete office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
  cat <<FIN
 <office:automatic-styles>
  <number:date-style style:name="N1"><number:day number:style="long"/><number:text>/</number:text><number:month number:style="long"/><number:text>/</number:text><number:year number:style="long"/></number:date-style>
  <style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
  <style:style style:name="ta1" style:family="table"><style:table-properties table:display="true"/></style:style>
  <style:style style:name="ta2" style:family="table"><style:table-properties table:display="false"/></style:style>
 </office:automatic-styles>
 <office:body><office:spreadsheet>
  <table:table table:name="Ventes" table:style-name="ta1">
   <table:table-row>$(chaine "Région") $(chaine "Chiffre d'affaires") $(chaine "Échéance") $(chaine "Remarque")</table:table-row>
   <table:table-row>$(chaine "Île-de-France") $(nombre 1200) <table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2023-03-15"><text:p>15/03/2023</text:p></table:table-cell> $(chaine "Réglé en février")</table:table-row>
   <table:table-row>$(chaine "Provence") $(nombre 1234.56) <table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-01-31"><text:p>31/01/2024</text:p></table:table-cell> $(chaine "Acompte versé")</table:table-row>
   <table:table-row>$(chaine "Bretagne") $(nombre -987654) $(nombre 0.1) $(chaine "Avoir émis")</table:table-row>
   <table:table-row>$(chaine "Total") <table:table-cell table:formula="of:=SUM([.B2:.B4])" office:value-type="float" office:value="-985219.44"><text:p>-985219.44</text:p></table:table-cell> <table:table-cell table:formula="of:=[.A5]&amp;&quot; clôturé&quot;" office:value-type="string" office:string-value="Total clôturé"><text:p>Total clôturé</text:p></table:table-cell></table:table-row>
  </table:table>
  <table:table table:name="Confidentiel" table:style-name="ta2">
   <table:table-row>$(chaine "Salaires de la direction") $(nombre 98765)</table:table-row>
  </table:table>
  <table:table table:name="Journal" table:style-name="ta1">
FIN
  mots=(archive bulletin client contrat déclaration échéance facture garantie historique inventaire
        justificatif livraison maintenance notification ordonnance paiement quittance relevé salaire
        trésorerie urgence validation versement année bâtiment comptabilité fournisseur règlement)
  for i in $(seq 1 300); do
    ligne="Opération $i :"
    for j in $(seq 0 5); do ligne="$ligne ${mots[$(( (i * 7 + j * 13) % ${#mots[@]} ))]}"; done
    echo "   <table:table-row>$(chaine "$ligne") $(nombre $((i * 37)))</table:table-row>"
  done
  echo '  </table:table>'
  echo ' </office:spreadsheet></office:body>'
  echo '</office:document>'
} > "$travail/classeur97.fods"

# A presentation: a title slide, a slide whose body has several lines, a
# hidden slide, and speaker notes.
cat > "$travail/diaporama97.fodp" <<FIN
$entete office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles>
  <style:style style:name="dp1" style:family="drawing-page"><style:drawing-page-properties presentation:visibility="visible"/></style:style>
  <style:style style:name="dp2" style:family="drawing-page"><style:drawing-page-properties presentation:visibility="hidden"/></style:style>
 </office:automatic-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:style-name="dp1">
   <draw:frame presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Bilan trimestriel des ventes</text:p></draw:text-box></draw:frame>
   <draw:frame presentation:class="subtitle" svg:x="2cm" svg:y="6cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Direction régionale, mars 2024</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Rappeler les objectifs fixés en janvier.</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="page2" draw:style-name="dp1">
   <draw:frame presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Résultats par région</text:p></draw:text-box></draw:frame>
   <draw:frame presentation:class="outline" svg:x="2cm" svg:y="5cm" svg:width="24cm" svg:height="12cm"><draw:text-box><text:p>Île-de-France en hausse de douze pour cent</text:p><text:p>Provence stable</text:p><text:p>Bretagne en léger recul</text:p></draw:text-box></draw:frame>
  </draw:page>
  <draw:page draw:name="page3" draw:style-name="dp2">
   <draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Diapositive masquée : prévisions confidentielles</text:p></draw:text-box></draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
FIN

cd "$travail"
conv() { soffice -env:UserInstallation="$profil" --headless --norestore --convert-to "$1" --outdir "$travail/$2" "$3" >/dev/null; }
conv 'xls:MS Excel 97' 97 classeur97.fods

conv 'ppt:MS PowerPoint 97' 97 diaporama97.fodp
# Gnumeric keeps the code page of a workbook it reads: from the OpenDocument
# copy it writes Windows-1252, the code page of Excel 95 in Western Europe.
conv ods ods classeur97.fods
ssconvert -T Gnumeric_Excel:excel_biff7 ods/classeur97.ods classeur95.xls >/dev/null 2>&1
cp 97/classeur97.xls "$ici/classeur97.xls"
cp classeur95.xls "$ici/classeur95.xls"

cp 97/diaporama97.ppt "$ici/diaporama97.ppt"
echo "fixtures écrites dans $ici"
