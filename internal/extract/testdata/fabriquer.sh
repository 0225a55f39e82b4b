#!/usr/bin/env bash
# Makes the package fixtures of the OOXML and OpenDocument readers with
# LibreOffice (Debian: libreoffice-writer-nogui, libreoffice-calc-nogui,
# libreoffice-impress-nogui, python3-uno), from the flat documents written
# below. Run once by hand; the results are committed, so the tests need no
# LibreOffice.
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
travail="$(mktemp -d)"
trap 'kill "${soffice_pid:-0}" 2>/dev/null || true; rm -rf "$travail"' EXIT
profil="file://$travail/profil"

entete='<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.3"'

# A letter with a heading, a tab, a line break, a table and a list.
cat > "$travail/facture.fodt" <<FIN
$entete office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:h text:outline-level="1">Facture n° 2024-017</text:h>
  <text:p>Client : Émilie Durand<text:tab/>Montant : 1 250,00 €<text:line-break/>Échéance : 15 mars 2024</text:p>
  <table:table table:name="Lignes">
   <table:table-column table:number-columns-repeated="2"/>
   <table:table-row><table:table-cell><text:p>Désignation</text:p></table:table-cell><table:table-cell><text:p>Prix</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell><text:p>Maintenance annuelle</text:p></table:table-cell><table:table-cell><text:p>1 250,00</text:p></table:table-cell></table:table-row>
  </table:table>
  <text:list><text:list-item><text:p>Règlement par virement</text:p></text:list-item><text:list-item><text:p>Pénalités de retard</text:p></text:list-item></text:list>
  <text:p>Fin du document.</text:p>
 </office:text></office:body>
</office:document>
FIN

# A workbook: text cells, numbers, a formula, two sheets.
cat > "$travail/classeur.fods" <<FIN
$entete office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet>
  <table:table table:name="Salaires">
   <table:table-row><table:table-cell office:value-type="string"><text:p>Nom</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Montant</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell office:value-type="string"><text:p>Dupont</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="1200"><text:p>1200</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell office:value-type="string"><text:p>Lefèvre</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="987654"><text:p>987654</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell office:value-type="string"><text:p>Total</text:p></table:table-cell><table:table-cell table:formula="of:=SUM([.B2:.B3])" office:value-type="float" office:value="988854"><text:p>988854</text:p></table:table-cell></table:table-row>
  </table:table>
  <table:table table:name="Notes">
   <table:table-row><table:table-cell office:value-type="string"><text:p>Budget prévisionnel</text:p></table:table-cell></table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
FIN

# A presentation of twelve slides, "Diapositive N" on each.
{
  echo "$entete office:mimetype=\"application/vnd.oasis.opendocument.presentation\">"
  echo ' <office:body><office:presentation>'
  for i in $(seq 1 12); do
    echo "  <draw:page draw:name=\"page$i\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>Diapositive $i</text:p></draw:text-box></draw:frame></draw:page>"
  done
  echo ' </office:presentation></office:body>'
  echo '</office:document>'
} > "$travail/diaporama.fodp"

cd "$travail"
conv() { soffice -env:UserInstallation="$profil" --headless --convert-to "$1" --outdir "$travail" "$2" >/dev/null; }
conv docx facture.fodt
conv odt facture.fodt
conv xlsx classeur.fods
conv ods classeur.fods
conv pptx diaporama.fodp
conv odp diaporama.fodp

# The letter saved with a password, through the UNO bridge.
soffice -env:UserInstallation="$profil" --headless --invisible --norestore \
  --accept="pipe,name=sorvane_fabrique;urp;" >/dev/null 2>&1 &
soffice_pid=$!
/usr/bin/python3 - "$travail" <<'PY'
import sys, time, uno
from com.sun.star.beans import PropertyValue

def prop(nom, valeur):
    p = PropertyValue()
    p.Name, p.Value = nom, valeur
    return p

dossier = sys.argv[1]
local = uno.getComponentContext()
resolveur = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
for _ in range(100):
    try:
        ctx = resolveur.resolve("uno:pipe,name=sorvane_fabrique;urp;StarOffice.ComponentContext")
        break
    except Exception:
        time.sleep(0.2)
bureau = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
doc = bureau.loadComponentFromURL(uno.systemPathToFileUrl(dossier + "/facture.fodt"), "_blank", 0, (prop("Hidden", True),))
doc.storeToURL(uno.systemPathToFileUrl(dossier + "/protege.odt"), (prop("FilterName", "writer8"), prop("Password", "secret")))
doc.close(True)
try:
    bureau.terminate()
except Exception:
    pass
PY
wait "$soffice_pid" 2>/dev/null || true

for f in facture.docx facture.odt classeur.xlsx classeur.ods diaporama.pptx diaporama.odp protege.odt; do
  cp "$travail/$f" "$ici/$f"
done
ls -l "$ici"
