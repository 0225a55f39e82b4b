#!/usr/bin/python3
# Generates, once, the data the PDF font reader is built and tested with, from
# Debian's python3-fonttools and fonts-dejavu-core:
#   internal/extract/testdata/dejavusans_glyphes.txt  glyph table of DejaVuSans.ttf
#     (best cmap inverted: lowest code point first, private use last), the
#     oracle of the TrueType cmap reader's test.
# Run from the repository's root: scripts/generer_tables_polices.py
import os
import sys

from fontTools.ttLib import TTFont

RACINE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def utile(c):
    return c >= 0x20 and c != 0x7F and not (0x80 <= c <= 0x9F) and not (0xD800 <= c <= 0xDFFF) and c <= 0x10FFFF


def oracle_dejavu():
    police = TTFont(DEJAVU)
    ordre = {n: i for i, n in enumerate(police.getGlyphOrder())}
    meilleure = police["cmap"].getBestCmap()
    prive = lambda c: 0xE000 <= c <= 0xF8FF
    glyphes = {}
    # lowest code point first, private-use code points after every other
    for code in sorted(meilleure, key=lambda c: (prive(c), c)):
        g = ordre[meilleure[code]]
        if g == 0 or not utile(code):
            continue
        glyphes.setdefault(g, code)
    chemin = os.path.join(RACINE, "internal/extract/testdata/dejavusans_glyphes.txt")
    with open(chemin, "w") as f:
        for g in sorted(glyphes):
            f.write("%d %04X\n" % (g, glyphes[g]))
    print("%s: %d glyphes" % (chemin, len(glyphes)))


def main():
    oracle_dejavu()


if __name__ == "__main__":
    sys.exit(main())
