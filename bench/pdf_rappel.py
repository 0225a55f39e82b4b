#!/usr/bin/python3
# Word recall of the PDF reader beside pdftotext, per producer, over a folder
# of PDFs (bench/pdf_corpus.sh makes one). For each file, pdftotext's words in
# the first 4000 bytes of its text (runs of letters and digits, NFKC, case
# folded, counted with repeats) are looked up in the default extract of
# sorvane-extraire; the recall is the share found. Prints one line per
# producer (files, median, lower quarter, files under 90 %, under 50 %), the
# road each file took, and the worst files with the reason of their road.
# With --avant FILE (the --tsv of an earlier run), also lists the files whose
# recall fell since that run and counts those whose recall rose.
# With --sorties FOLDER, keeps each file's whole output for bench/pdf_causes.py.
# Usage: bench/pdf_rappel.py [folder] [sorvane-extraire] [--pire N] [--tsv FILE] [--avant FILE] [--cache FOLDER]
#        [--sorties FOLDER]
# (default build-bench/corpus-pdf/pdf and build-asan/internal/extract/sorvane-extraire).
import argparse
import collections
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import unicodedata

MOT = re.compile(r"[^\W_]+")


def mots(texte):
    return MOT.findall(unicodedata.normalize("NFKC", texte).casefold())


def rappel(attendus, texte):
    """The share of the expected words (with repeats) that the text holds."""
    trouves = collections.Counter(mots(texte))
    vus = sum(min(n, trouves[m]) for m, n in collections.Counter(attendus).items())
    return vus / len(attendus) if attendus else 1.0


def producteur(chemin):
    try:
        info = subprocess.run(["pdfinfo", chemin], capture_output=True, timeout=60).stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return "?"
    champs = dict(l.split(":", 1) for l in info.splitlines() if ":" in l)
    p = (champs.get("Producer", "") + " " + champs.get("Creator", "")).lower()
    for cle, nom in [("pdftex", "pdfTeX"), ("xdvipdfmx", "xdvipdfmx"), ("dvipdfm", "xdvipdfmx"), ("luatex", "LuaTeX"),
                     ("xetex", "XeTeX"), ("ghostscript", "Ghostscript"), ("distiller", "Distiller"),
                     ("fop", "FOP"), ("groff", "groff"), ("libreoffice", "LibreOffice"), ("openoffice", "LibreOffice"),
                     ("cairo", "cairo"), ("skia", "Chromium"), ("qpdf", "qpdf"), ("pdfcairo", "cairo")]:
        if cle in p:
            return nom
    return "autre"


def reference(chemin, cache):
    """pdftotext's text of the file, kept in `cache` (a folder) when given, so reruns only read ours."""
    garde = os.path.join(cache, os.path.basename(chemin) + ".txt") if cache else None
    if garde and os.path.exists(garde) and os.path.getmtime(garde) >= os.path.getmtime(chemin):
        with open(garde, "rb") as f:
            return f.read()
    try:
        ref = subprocess.run(["pdftotext", "-q", "-enc", "UTF-8", chemin, "-"], capture_output=True,
                             timeout=120).stdout
    except subprocess.TimeoutExpired:
        return None
    if garde:
        with open(garde + ".tmp", "wb") as f:
            f.write(ref)
        os.replace(garde + ".tmp", garde)
    return ref


def mesurer(args):
    chemin, outil, limite, cache, sorties = args
    ref = reference(chemin, cache)
    if ref is None:
        return None
    ref = ref[:4000].decode("utf-8", "ignore")
    attendus = mots(ref)
    if not attendus:
        return None
    try:
        sortie = subprocess.run([outil, "-l", str(limite), chemin], capture_output=True,
                                timeout=300).stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        sortie = ""
    if sorties:
        with open(os.path.join(sorties, os.path.basename(chemin) + ".txt"), "w") as f:
            f.write(sortie)
    texte, raison, route = "", "", ""
    for ligne in sortie.splitlines():
        if ligne.startswith("  texte : "):
            texte = ligne[len("  texte : "):]
        elif ligne.startswith("  raison : "):
            raison = ligne[len("  raison : "):]
        elif ligne.startswith("  route : "):
            route = ligne[len("  route : "):]
        elif ligne.startswith("  structure : ") and route:
            route += " / " + ligne[len("  structure : "):].split(" ;")[0]
    return (chemin, producteur(chemin), len(attendus), rappel(attendus, texte), raison, route)


def quart(valeurs):
    v = sorted(valeurs)
    return v[len(v) // 4] if v else 0


def main():
    a = argparse.ArgumentParser()
    a.add_argument("dossier", nargs="?", default="build-bench/corpus-pdf/pdf")
    a.add_argument("outil", nargs="?", default="build-asan/internal/extract/sorvane-extraire")
    a.add_argument("--pire", type=int, default=15)
    a.add_argument("--limite", type=int, default=4000)
    a.add_argument("--tsv")
    a.add_argument("--avant", help="the --tsv of an earlier run, to list the files whose recall fell")
    a.add_argument("-j", type=int, default=3)
    a.add_argument("--sorties", help="folder where each file's whole sorvane-extraire output is kept "
                   "(bench/pdf_causes.py reads it)")
    a.add_argument("--cache", help="folder keeping pdftotext's texts between runs (default: beside the corpus)")
    o = a.parse_args()
    cache = o.cache or os.path.join(os.path.dirname(os.path.abspath(o.dossier)), "pdftotext")
    os.makedirs(cache, exist_ok=True)
    if o.sorties:
        os.makedirs(o.sorties, exist_ok=True)
    fichiers = sorted(os.path.join(o.dossier, f) for f in os.listdir(o.dossier) if f.endswith(".pdf"))
    with concurrent.futures.ThreadPoolExecutor(o.j) as ex:
        res = [r for r in ex.map(mesurer, [(f, o.outil, o.limite, cache, o.sorties) for f in fichiers]) if r]
    if o.tsv:
        with open(o.tsv, "w") as f:
            for r in res:
                f.write("%s\t%s\t%d\t%.4f\t%s\t%s\n" % r)
    groupes = collections.defaultdict(list)
    for r in res:
        groupes[r[1]].append(r)
    groupes["(tous)"] = res
    print("charge : %s" % open("/proc/loadavg").read().split()[:3])
    print("%-12s %6s %8s %8s %6s %6s %6s" % ("producteur", "fichiers", "médiane", "1er quart", "<90 %", "<50 %", "scan"))
    for nom in sorted(groupes, key=lambda n: (n == "(tous)", n)):
        g = groupes[nom]
        rs = [r[3] for r in g]
        print("%-12s %8d %7.1f %% %7.1f %% %6d %6d %6d" % (
            nom, len(g), 100 * statistics.median(rs), 100 * quart(rs), sum(x < 0.9 for x in rs),
            sum(x < 0.5 for x in rs), sum(r[4] == "scan" and r[2] >= 50 for r in g)))
    routes = collections.Counter(r[5].split(" / ")[0] for r in res)
    print("routes : " + ", ".join("%s %d" % kv for kv in routes.most_common()))
    print("plus faibles :")
    for r in sorted(res, key=lambda r: r[3])[:o.pire]:
        print("  %5.1f %%  %5d mots  %-11s %-8s %s  [%s]" % (100 * r[3], r[2], r[1], r[4] or "-",
                                                         os.path.basename(r[0]), r[5]))
    if o.avant:
        avant = {}
        with open(o.avant) as f:
            for l in f:
                c = l.rstrip("\n").split("\t")
                avant[c[0]] = float(c[3])
        # Compared at the precision of the table (4 decimals).
        communs = [r for r in res if r[0] in avant]
        baisses = sorted((r for r in communs if round(r[3], 4) < avant[r[0]]), key=lambda r: r[3] - avant[r[0]])
        print("depuis %s : %d fichiers communs, %d en hausse, %d en baisse" % (
            o.avant, len(communs), sum(round(r[3], 4) > avant[r[0]] for r in communs), len(baisses)))
        for r in baisses:
            print("  %5.1f -> %5.1f %%  %-11s %-8s %s  [%s]" % (100 * avant[r[0]], 100 * r[3], r[1], r[4] or "-",
                                                              os.path.basename(r[0]), r[5]))


if __name__ == "__main__":
    sys.exit(main())
