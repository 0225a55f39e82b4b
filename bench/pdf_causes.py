#!/usr/bin/python3
# Why each PDF under 90 % recall is under it: reads the whole sorvane-extraire
# outputs that bench/pdf_rappel.py --sorties kept (the road taken, why the
# structured reading was refused, the unreliable fonts, the readability and
# plausibility figures), compares the extract with pdftotext's words, and
# gives each file one cause class together with the reading rule that holds
# it down. Prints the count per class, the recall figures on all files and on
# the files no reading rule holds down, and writes the files of each class to
# --liste (by default causes.txt beside SORTIES; not kept in the repository).
# With --outil, the files under 90 % are read again at --grande-limite bytes,
# so that the words the 4000-byte extract leaves out because they come later
# in the content (or because the cut text changes the road) are told apart.
# Usage: bench/pdf_rappel.py … --tsv T --sorties SORTIES, then
#        bench/pdf_causes.py SORTIES [--tsv T] [--outil sorvane-extraire] [--cache PDFTOTEXT] [--pdf CORPUS] [--liste FILE]
import argparse
import collections
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys

# pdf_rappel is imported from beside this script, leaving no bytecode in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdf_rappel  # noqa: E402

# Class -> (what holds it, its kind). "règle": the reader's own rule gives
# this result; "référence": pdftotext's text is the one that is off; "à voir":
# no rule explains it, a departure to mend or to look at by hand.
REGLES = {
    "polices-type3": ("police Type 3 dont les noms de glyphes (a97, g12…) ne donnent aucun caractère ; "
                      "moins de 75 % des codes traduits", "règle"),
    "polices-cid": ("police Type0 Identity-H sans ToUnicode, programme CFF ou TrueType sans table 'cmap' ; "
                    "moins de 75 % des codes traduits", "règle"),
    "polices-truetype": ("TrueType symbolique sans Encoding : les codes sont pris comme numéros de glyphe ; "
                         "moins de 75 % des codes traduits", "règle"),
    "polices-simples": ("police simple dont les noms de glyphes sont hors de la liste Adobe (musique, filets, "
                        "symboles) ; moins de 75 % des codes traduits", "règle"),
    "police-non-fiable": ("police sous 80 % de codes traduits : ses morceaux deviennent des espaces", "règle"),
    "illisible-limite": ("« lisible » jugé sur le texte coupé à la limite (points de conduite, tables) ; "
                         "lu plus loin, le texte passe", "règle"),
    "illisible": ("« lisible » : moins de 20 % de lettres en mots de quatre ou moins de 70 % de caractères "
                  "plausibles (figures, calendriers, tables, sommaires)", "règle"),
    "improbable": ("« plausible » : moins de 70 % de mots latins probables (tampons XXXX, mots répétés)", "règle"),
    "sans-texte": ("aucun code montré avec une police", "règle"),
    "non-charge": ("modèle non chargé (plus de 16 Mio) : balayage brut seul", "règle"),
    "balayage-colle": ("lecture structurée refusée, puis balayage brut : mots coupés seulement par TJ ≤ −120, "
                       "T*, ET, ' et \" (jamais par Td ni Tm)", "règle"),
    "balayage": ("lecture structurée refusée, puis balayage brut (chaînes lues en Windows-1252, ordre du "
                 "fichier)", "règle"),
    "reference-fragmentee": ("texte tourné ou posé lettre par lettre : pdftotext le rend en fragments, "
                             "l'extrait en mots entiers", "référence"),
    "lettres-isolees": ("texte espacé lettre par lettre (listings, indices, titres espacés) : les coupures "
                        "suivent les opérateurs de position", "règle"),
    "droite-gauche": ("arabe ou persan en ordre visuel : la remise en ordre ne part que des finales "
                      "hébraïques", "règle"),
    "cjk-espaces": ("chinois, japonais : pas d'espace sous 1,2 corps, chiffres et idéogrammes voisins font "
                    "un seul mot", "règle"),
    "accents-separes": ("accents posés à part (codage OT1 de TeX) : l'accent et la lettre ne sont pas "
                        "composés, et le déplacement vertical de l'accent change de ligne", "règle"),
    "limite-ordre": ("ordre du flux de contenu : un passage du début de pdftotext vient plus loin, au-delà "
                     "de la limite de 4000 octets", "règle"),
    "mots-colles": ("espaces de mot seulement pour un TJ ≤ −120 ou un déplacement assez grand : les écarts "
                    "faits de petits ajustements positifs ne coupent pas", "règle"),
    "mots-coupes": ("un déplacement vertical de plus de 0,01 change de ligne (logos TeX, exposants), un TJ "
                    "≤ −120 coupe, la césure de fin de ligne reste", "règle"),
    "peu-de-mots": ("moins de 50 mots pour pdftotext, sans cause reconnue", "à voir"),
    "inexplique": ("sans cause reconnue", "à voir"),
}


# Names that TeX typesets with raised or lowered letters.
LOGOS = {"tex", "latex", "2ε", "latex2ε", "bibtex", "context", "xetex", "xelatex", "luatex", "lualatex", "pdftex",
         "pdflatex", "amstex", "metafont", "metapost", "slitex", "ams"}

# Spacing accents that TeX's OT1 encoding shows before the letter they sit on.
ACCENTS = "\u00b4\u0060\u02c6\u00a8\u02dc\u00b8\u02da\u02c7\u02d8\u02dd\u02d9\u00af"


def lire_sortie(chemin):
    """The fields of one sorvane-extraire output."""
    d = {"raison": "", "route": "", "structure": "", "nonfiables": [], "texte": ""}
    with open(chemin, encoding="utf-8", errors="replace") as f:
        for ligne in f:
            ligne = ligne.rstrip("\n")
            for cle, tete in (("raison", "  raison : "), ("route", "  route : "), ("structure", "  structure : "),
                              ("texte", "  texte : ")):
                if ligne.startswith(tete):
                    d[cle] = ligne[len(tete):]
            if ligne.startswith("  police non fiable : "):
                d["nonfiables"].append(ligne[len("  police non fiable : "):])
    d["refus"] = d["structure"].split(" ;")[0] if d["structure"] else ""
    return d


def manques(attendus, texte):
    """The missing words, sorted into split (the concatenation of two or more
    consecutive words of the extract), glued (inside a longer word of the
    extract that pdftotext does not give) and absent, with the counts that tell the classes apart."""
    nos = pdf_rappel.mots(texte)
    trouves = collections.Counter(nos)
    # Only a word of the extract that pdftotext never gives can hold glued words.
    siens = set(attendus)
    colle = "|" + "|".join(w for w in nos if w not in siens) + "|"
    joint = "".join(nos)
    bornes, fin = {0}, 0
    for w in nos:
        fin += len(w)
        bornes.add(fin)
    c = {"colles": 0, "coupes": 0, "absents": 0, "courts": 0, "accentues": 0, "suite": 0,
         "droitegauche": 0, "cjk": 0, "logos": 0}
    suite = 0
    reste = collections.Counter(trouves)

    def coupe(m):
        i = joint.find(m)
        while i >= 0:
            # Starts and ends at word boundaries: two or more words, as the
            # missing word itself would have been found.
            if i in bornes and i + len(m) in bornes:
                return True
            i = joint.find(m, i + 1)
        return False

    for m in attendus:
        if reste[m] > 0:
            reste[m] -= 1
            suite = 0
            continue
        # The longest run of consecutive missing words: a passage of pdftotext's
        # text that the extract does not hold at all (read later, or past the limit).
        suite += 1
        c["suite"] = max(c["suite"], suite)
        if len(m) <= 2:
            c["courts"] += 1
        if any(ord(x) > 0x7f for x in m):
            c["accentues"] += 1
        if any(0x590 <= ord(x) <= 0x8ff or 0xfb1d <= ord(x) <= 0xfeff for x in m):
            c["droitegauche"] += 1
        if any(0x2e80 <= ord(x) <= 0x9fff or 0xac00 <= ord(x) <= 0xd7af or 0xff00 <= ord(x) <= 0xffef for x in m):
            c["cjk"] += 1
        if len(m) >= 2 and coupe(m):
            c["coupes"] += 1
            c["logos"] += m in LOGOS
        elif len(m) >= 2 and m in colle:
            c["colles"] += 1
        else:
            c["absents"] += 1
    return c


CODES = re.compile(r"codes traduits (\d+) sur (\d+)")


def codes_montres(d):
    """The codes all fonts met, from the structure line."""
    c = CODES.search(d["structure"])
    return int(c.group(2)) if c else 0


def codes_non_fiables(d):
    """The codes the unreliable fonts met and did not translate."""
    n = 0
    for ligne in d["nonfiables"]:
        c = CODES.search(ligne)
        if c:
            n += int(c.group(2)) - int(c.group(1))
    return n


def type_police(ligne):
    return ligne.split(" ", 1)[0]


def classer(d, n, rgrand):
    """The cause class of one file under 90 %: the road and the refusal first,
    then, for a structured text that was kept, the kind of missing words that
    dominates (a long missing passage, a script, letters alone, accents, an
    unreliable font, glued or split words)."""
    route, refus = d["route"], d["refus"]
    m = d["manques"]
    if route == "aucune" or d["raison"] == "scan":
        if refus.startswith("moins de 75"):
            types = collections.Counter(type_police(x) for x in d["nonfiables"])
            t = types.most_common(1)[0][0] if types else ""
            return {"Type3": "polices-type3", "Type0": "polices-cid", "TrueType": "polices-truetype"}.get(
                t, "polices-simples")
        if refus == "texte illisible":
            return "illisible-limite" if rgrand is not None and rgrand >= 0.9 else "illisible"
        if refus == "mots improbables":
            return "improbable"
        if refus.startswith("aucun code"):
            return "sans-texte"
        if refus.startswith("modèle"):
            return "non-charge"
    if route in ("direct", "carte", "glyphes"):
        if m["colles"] >= max(m["coupes"], m["absents"]) and m["colles"] > 0:
            return "balayage-colle"
        if refus.startswith("modèle"):
            return "non-charge"
        return "balayage"
    if route == "structure":
        perdus = m["colles"] + m["coupes"] + m["absents"]
        if m["courts"] * 2 >= perdus and m["colles"] * 3 >= perdus:
            return "reference-fragmentee"
        if m["courts"] * 2 >= perdus:
            return "lettres-isolees"
        # Unreliable fonts that held at least 5 % of the codes shown.
        if codes_non_fiables(d) * 20 >= codes_montres(d) > 0 and m["absents"] >= max(m["colles"], m["coupes"]):
            return "police-non-fiable"
        # A long missing passage, or missing words that a longer extract holds.
        absents = m["absents"] >= max(m["colles"], m["coupes"])
        if m["suite"] >= 15 and m["suite"] * 10 >= perdus * 4 or (m["suite"] >= 10 and absents) or (
                absents and rgrand is not None and rgrand >= 0.95):
            return "limite-ordre"
        if m["droitegauche"] * 2 >= perdus:
            return "droite-gauche"
        if m["cjk"] * 2 >= perdus:
            return "cjk-espaces"
        if sum(d["texte"].count(a) for a in ACCENTS) >= 3 and m["accentues"] * 10 >= perdus * 3:
            return "accents-separes"
        if d["nonfiables"] and m["absents"] >= max(m["colles"], m["coupes"]):
            return "police-non-fiable"
        if m["colles"] >= max(m["coupes"], m["absents"]) and m["colles"] > 0:
            return "mots-colles"
        if m["coupes"] >= max(m["colles"], m["absents"]) and m["coupes"] > 0:
            return "mots-coupes"
    if n < 50:
        return "peu-de-mots"
    return "inexplique"


def grande_lecture(args):
    outil, pdf, limite = args
    try:
        return subprocess.run([outil, "-l", str(limite), pdf], capture_output=True,
                              timeout=300).stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return ""


def texte_de(sortie):
    for ligne in sortie.splitlines():
        if ligne.startswith("  texte : "):
            return ligne[len("  texte : "):]
    return ""


def chiffres(nom, rs):
    if not rs:
        return "%-52s %6d" % (nom, 0)
    return "%-52s %6d %7.1f %% %7.1f %% %6d (%4.1f %%)" % (
        nom, len(rs), 100 * statistics.median(rs), 100 * pdf_rappel.quart(rs), sum(x < 0.9 for x in rs),
        100 * sum(x < 0.9 for x in rs) / len(rs))


def main():
    a = argparse.ArgumentParser()
    a.add_argument("sorties", help="folder of bench/pdf_rappel.py --sorties")
    a.add_argument("--cache", default="build-bench/corpus-pdf/pdftotext", help="pdftotext's texts")
    a.add_argument("--outil", help="sorvane-extraire, to read the files under 90 %% again at a larger limit")
    a.add_argument("--grande-limite", type=int, default=100000)
    a.add_argument("--liste", help="file receiving the files of each class (default: causes.txt beside SORTIES)")
    a.add_argument("--pdf", default="build-bench/corpus-pdf/pdf", help="the corpus, for --outil")
    a.add_argument("--tsv", help="the --tsv of the same bench/pdf_rappel.py run, for the producers")
    a.add_argument("-j", type=int, default=3)
    o = a.parse_args()
    fichiers = []
    for nom in sorted(os.listdir(o.sorties)):
        if not nom.endswith(".pdf.txt"):
            continue
        ref = os.path.join(o.cache, nom)
        if not os.path.exists(ref):
            continue
        with open(ref, "rb") as f:
            attendus = pdf_rappel.mots(f.read()[:4000].decode("utf-8", "ignore"))
        if not attendus:
            continue
        d = lire_sortie(os.path.join(o.sorties, nom))
        d["nom"], d["attendus"] = nom[:-4], attendus
        d["rappel"] = pdf_rappel.rappel(attendus, d["texte"])
        fichiers.append(d)
    producteurs = {}
    if o.tsv:
        with open(o.tsv) as f:
            for l in f:
                c = l.rstrip("\n").split("\t")
                producteurs[os.path.basename(c[0])] = c[1]
    faibles = [d for d in fichiers if d["rappel"] < 0.9]
    # Where the words missing over the whole corpus go, files over 90 % included:
    # the median is made of those files.
    total = collections.Counter()
    for d in fichiers:
        if d["rappel"] < 1:
            total.update(manques(d["attendus"], d["texte"]))
    total["attendus"] = sum(len(d["attendus"]) for d in fichiers)
    grands = {}
    if o.outil:
        pdfs = o.pdf
        with concurrent.futures.ThreadPoolExecutor(o.j) as ex:
            textes = ex.map(grande_lecture, [(o.outil, os.path.join(pdfs, d["nom"]), o.grande_limite) for d in faibles])
            for d, s in zip(faibles, textes):
                grands[d["nom"]] = pdf_rappel.rappel(d["attendus"], texte_de(s))
    classes = collections.defaultdict(list)
    for d in faibles:
        d["manques"] = manques(d["attendus"], d["texte"])
        d["classe"] = classer(d, len(d["attendus"]), grands.get(d["nom"]))
        classes[d["classe"]].append(d)
    print("charge : %s" % open("/proc/loadavg").read().split()[:3])
    print("fichiers mesurés %d, sous 90 %% : %d" % (len(fichiers), len(faibles)))
    print("%-20s %6s %6s %-10s %s" % ("classe", "fichiers", "≥50 mots", "genre", "ce qui les retient"))
    for c in sorted(classes, key=lambda c: -len(classes[c])):
        g = classes[c]
        print("%-20s %8d %8d %-10s %s" % (c, len(g), sum(len(d["attendus"]) >= 50 for d in g), REGLES[c][1],
                                         REGLES[c][0]))
        if c.startswith("balayage"):
            refus = collections.Counter(d["refus"] for d in g)
            print("%-20s lecture structurée refusée : %s" % ("", ", ".join("%s %d" % kv for kv in refus.most_common())))
        if producteurs:
            par = collections.Counter(producteurs.get(d["nom"], "?") for d in g)
            print("%-20s %s" % ("", ", ".join("%s %d" % kv for kv in par.most_common())))
    perdus = total["coupes"] + total["colles"] + total["absents"]
    print("mots manquants sur tout le corpus : %d sur %d ; coupés %d (logos TeX %d), collés %d, absents %d ; "
          "d'une ou deux lettres %d, accentués %d" % (
              perdus, total["attendus"], total["coupes"], total["logos"], total["colles"], total["absents"],
              total["courts"], total["accentues"]))
    scans = [d for d in fichiers if d["raison"] == "scan" and len(d["attendus"]) >= 50]
    print("« scan » avec ≥ 50 mots : %d (%s)" % (len(scans), ", ".join(
        "%s %d" % kv for kv in collections.Counter(d.get("classe", "?") for d in scans).most_common())))
    tenus = {d["nom"] for d in faibles if REGLES[d["classe"]][1] != "à voir"}
    print("%-52s %6s %9s %9s %s" % ("ensemble", "fichiers", "médiane", "1er quart", "<90 %"))
    print(chiffres("tous", [d["rappel"] for d in fichiers]))
    print(chiffres("hors fichiers qu'une règle ou la référence explique",
                   [d["rappel"] for d in fichiers if d["nom"] not in tenus]))
    regle = {d["nom"] for d in faibles if REGLES[d["classe"]][1] == "règle"}
    print(chiffres("hors fichiers qu'une règle explique", [d["rappel"] for d in fichiers if d["nom"] not in regle]))
    liste = o.liste or os.path.join(os.path.dirname(os.path.abspath(o.sorties)), "causes.txt")
    with open(liste, "w") as f:
        for c in sorted(classes, key=lambda c: -len(classes[c])):
            f.write("## %s (%d, %s) : %s\n" % (c, len(classes[c]), REGLES[c][1], REGLES[c][0]))
            for d in sorted(classes[c], key=lambda d: d["rappel"]):
                m = d["manques"]
                f.write("%5.1f %%  %5d mots  collés %d coupés %d absents %d suite %d  grande limite %s  %s  [%s / %s]%s\n"
                        % (100 * d["rappel"], len(d["attendus"]), m["colles"], m["coupes"], m["absents"], m["suite"],
                           "%.1f %%" % (100 * grands[d["nom"]]) if d["nom"] in grands else "-", d["nom"],
                           d["route"], d["refus"],
                           " ; " + " | ".join(d["nonfiables"][:3]) if d["nonfiables"] else ""))
    print("liste par classe : %s" % liste)


if __name__ == "__main__":
    sys.exit(main())
