#!/usr/bin/env bash
# Makes the PDF fixtures of the document-structure and page-text tests: one
# small document written by each of LibreOffice (libreoffice-writer-nogui),
# groff (groff), ghostscript (ghostscript) and cairo (pango-view, from
# pango1.0-tools, with fonts-dejavu-core), and the copies qpdf (qpdf) makes of
# the first three with
# generated object streams and in its QDF form. Run once by hand; the results
# are committed under testdata/pdf.
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
dest="$ici/pdf"
travail="$(mktemp -d)"
trap 'rm -rf "$travail"' EXIT
mkdir -p "$dest"
cd "$travail"

# LibreOffice: a short letter, fonts as the converter embeds them.
cat > lettre.fodt <<'FIN'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:h text:outline-level="1">Relevé de compte</text:h>
  <text:p>Madame Émilie Durand, veuillez trouver ci-joint le relevé du trimestre.</text:p>
  <text:p>Montant dû : 1 250,00 €</text:p>
 </office:text></office:body>
</office:document>
FIN
soffice -env:UserInstallation="file://$travail/profil" --headless --convert-to pdf --outdir "$travail" lettre.fodt >/dev/null
mv lettre.pdf libreoffice.pdf

# groff: a two-page memo through gropdf.
{
  echo '.TL'
  echo 'Note de service'
  echo '.PP'
  echo 'La réunion du comité aura lieu le 12 mars.'
  echo '.bp'
  echo '.PP'
  echo 'Ordre du jour : budget, recrutement.'
} | groff -ms -Kutf8 -Tpdf > groff.pdf

# ghostscript: a page of PostScript text.
cat > page.ps <<'FIN'
%!PS
/Helvetica findfont 14 scalefont setfont
72 720 moveto (Facture 2024-017 : maintenance annuelle) show
72 700 moveto (Total TTC 1500 EUR) show
showpage
FIN
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=ghostscript.pdf page.ps

# cairo: a short minute holding a bank account number, through pango-view.
cat > minute.txt <<'FIN'
Compte rendu de la réunion
Les participants ont validé le budget annuel.
Virement sur le compte IBAN FR76 3000 6000 0112 3456 7890 189 avant le 30 juin.
FIN
pango-view --no-display --font="DejaVu Sans 12" --output=cairo.pdf minute.txt

for f in libreoffice groff ghostscript; do
  qpdf --object-streams=generate "$f.pdf" "$f-objstm.pdf"
  qpdf --qdf "$f.pdf" "$f-qdf.pdf"
done

cp ./*.pdf "$dest/"
ls -l "$dest"
