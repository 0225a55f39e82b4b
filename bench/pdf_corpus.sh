#!/usr/bin/env bash
# Builds a corpus of real PDFs for the recall benchmark (bench/pdf_rappel.py):
# the PDF documentation of Debian packages, fetched with `apt-get download`
# and unpacked with `dpkg -x` (nothing is installed), and PDFs made here by
# groff, ghostscript, LibreOffice and cairo when they are present. The files
# stay under the folder, never in the repository.
# Usage: bench/pdf_corpus.sh [folder] [package...]
# (default build-bench/corpus-pdf and the packages below).
set -euo pipefail
cd "$(dirname "$0")/.."
DOSSIER=${1:-build-bench/corpus-pdf}
shift || true
PAQUETS=("$@")
if [ ${#PAQUETS[@]} -eq 0 ]; then
  PAQUETS=(texlive-latex-base-doc maxima-doc lilypond-doc-pdf texlive-science-doc texlive-pictures-doc
           texlive-publishers-doc postgresql-doc-15)
fi
mkdir -p "$DOSSIER/debs" "$DOSSIER/x" "$DOSSIER/pdf" "$DOSSIER/faits"
DOSSIER=$(cd "$DOSSIER" && pwd)

for p in "${PAQUETS[@]}"; do
  if ! ls "$DOSSIER/debs/${p}_"*.deb >/dev/null 2>&1; then
    (cd "$DOSSIER/debs" && apt-get download "$p" >/dev/null 2>&1) || { echo "$p : téléchargement impossible" >&2; continue; }
  fi
  deb=$(ls "$DOSSIER/debs/${p}_"*.deb | head -1)
  [ -d "$DOSSIER/x/$p" ] || dpkg -x "$deb" "$DOSSIER/x/$p"
  n=0
  # Plain and gzip-compressed PDFs, copied (the reader refuses links); a name is
  # made unique by its package and its path.
  while IFS= read -r -d '' f; do
    rel=${f#"$DOSSIER/x/$p/"}
    nom="$p--$(echo "$rel" | tr '/' '_')"
    case "$f" in
      *.gz) nom=${nom%.gz}; [ -e "$DOSSIER/pdf/$nom" ] || gzip -dc "$f" >"$DOSSIER/pdf/$nom" ;;
      *) [ -e "$DOSSIER/pdf/$nom" ] || cp "$f" "$DOSSIER/pdf/$nom" ;;
    esac
    n=$((n + 1))
  done < <(find "$DOSSIER/x/$p" -type f \( -name '*.pdf' -o -name '*.pdf.gz' \) -print0)
  echo "$p : $n PDF"
done

# Documents made here: one French text through each producer present.
TEXTE="$DOSSIER/faits/texte.txt"
cat >"$TEXTE" <<'FIN'
Rapport annuel de la société
La direction financière a examiné les figures du budget et la configuration
des serveurs de fichiers. Les efforts de classement ont réduit le flux des
documents à archiver ; l'efficacité du raffinement des règles de conservation
est mesurée chaque trimestre. Le conseil a approuvé le renouvellement des
contrats et la numérisation des archives du service des ressources humaines.
Les données personnelles sont protégées : chaque fichier sensible est signalé,
puis déplacé vers l'archive selon la politique de conservation en vigueur.
FIN
faits=0
if command -v groff >/dev/null; then
  { echo ".TL"; head -1 "$TEXTE"; echo ".PP"; tail -n +2 "$TEXTE"; } >"$DOSSIER/faits/texte.ms"
  groff -ms -Kutf8 -Tpdf "$DOSSIER/faits/texte.ms" >"$DOSSIER/pdf/fait--groff.pdf" 2>/dev/null && faits=$((faits + 1))
  groff -ms -Kutf8 -Tps "$DOSSIER/faits/texte.ms" >"$DOSSIER/faits/texte.ps" 2>/dev/null || true
  if command -v ps2pdf >/dev/null && [ -s "$DOSSIER/faits/texte.ps" ]; then
    ps2pdf "$DOSSIER/faits/texte.ps" "$DOSSIER/pdf/fait--ghostscript.pdf" && faits=$((faits + 1))
  fi
fi
if command -v soffice >/dev/null; then
  soffice --headless --convert-to pdf --outdir "$DOSSIER/faits" "$TEXTE" >/dev/null 2>&1 &&
    mv "$DOSSIER/faits/texte.pdf" "$DOSSIER/pdf/fait--libreoffice.pdf" && faits=$((faits + 1))
fi
if /usr/bin/python3 -c 'import cairo' 2>/dev/null; then
  /usr/bin/python3 - "$TEXTE" "$DOSSIER/pdf/fait--cairo.pdf" <<'FIN' && faits=$((faits + 1))
import sys, cairo
lignes = open(sys.argv[1], encoding="utf-8").read().splitlines()
s = cairo.PDFSurface(sys.argv[2], 595, 842)
c = cairo.Context(s)
c.select_font_face("DejaVu Serif")
c.set_font_size(11)
for i, l in enumerate(lignes):
    c.move_to(50, 60 + 16 * i)
    c.show_text(l)
s.finish()
FIN
fi
# The fixtures kept in the repository join the corpus.
for f in internal/extract/testdata/pdf/*.pdf; do cp -f "$f" "$DOSSIER/pdf/depot--$(basename "$f")"; done
echo "faits ici : $faits ; corpus : $(ls "$DOSSIER/pdf" | wc -l) PDF dans $DOSSIER/pdf"
