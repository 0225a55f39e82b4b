#!/usr/bin/env python3
"""Generates the two corpora on which the personal-data detector is compared
before and after a change, and measured:

  bureau.corpus       prose-and-ledger office documents (10 000 by default):
                      French prose with accents and capitals, letters, payslips,
                      ledger tables, bank details, identity numbers, contact
                      data, near misses (wrong keys, glued digits), odd bytes;
  grand-livre.corpus  a digit-dense ledger (accounting exports), cut into
                      documents of 64 KiB;
  table.corpus        the texts of the detector's and the finders' test tables,
                      whose findings (positions included) are compared as well.

Each document is written as a line "#doc <number> <length in bytes>", the
bytes, then a line feed. The output is a pure function of the seed.

  corpus_sensible.py <folder> [documents] [seed]
"""
import os
import random
import sys


def mod97(chiffres):
    r = 0
    for c in chiffres:
        r = (r * 10 + int(c)) % 97
    return r


def luhn_cle(debut):
    """The digit that completes `debut` into a number passing the Luhn check."""
    somme = 0
    for i, c in enumerate(reversed(debut)):
        d = int(c)
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        somme += d
    return str((10 - somme % 10) % 10)


def iban(alea, pays, bban):
    lettres = "".join(str(int(c, 36)) for c in (bban + pays + "00").upper())
    cle = 98 - mod97(lettres)
    return pays + "%02d" % cle + bban


LONGUEURS = {"fr": 27, "de": 22, "be": 16, "es": 24, "it": 27, "gb": 22, "ch": 21, "nl": 18, "lu": 20}


def bban(alea, pays):
    n = LONGUEURS[pays] - 4
    if pays in ("gb", "nl"):
        return "".join(alea.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(4)) + \
            "".join(alea.choice("0123456789") for _ in range(n - 4))
    return "".join(alea.choice("0123456789") for _ in range(n))


def rib(alea, lettre=False):
    banque = "%05d" % alea.randrange(100000)
    guichet = "%05d" % alea.randrange(100000)
    compte = "%011d" % alea.randrange(10 ** 11)
    valeur = compte
    if lettre:
        i = alea.randrange(11)
        l = alea.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ")
        compte = compte[:i] + l + compte[i + 1:]
        v = "123456789123456789234567890"[ord(l) - ord("A")]
        valeur = compte[:i] + v + compte[i + 1:]
    cle = 97 - (89 * int(banque) + 15 * int(guichet) + 3 * int(valeur)) % 97
    return banque, guichet, compte, "%02d" % cle


def nir(alea):
    sexe = alea.choice("12")
    annee = "%02d" % alea.randrange(100)
    mois = "%02d" % alea.randint(1, 12)
    dep = alea.choice(["75", "13", "69", "2A", "2B", "%02d" % alea.randint(1, 95)])
    commune = "%03d" % alea.randrange(1000)
    ordre = "%03d" % alea.randint(1, 999)
    base = sexe + annee + mois + dep.replace("2A", "19").replace("2B", "18") + commune + ordre
    cle = 97 - int(base) % 97
    return [sexe, annee, mois, dep, commune, ordre, "%02d" % cle]


def carte(alea):
    n = alea.choice([13, 15, 16, 16, 16, 19])
    debut = alea.choice("23456") + "".join(alea.choice("0123456789") for _ in range(n - 2))
    return debut + luhn_cle(debut)


def siret(alea):
    debut = "".join(alea.choice("0123456789") for _ in range(13))
    return debut + luhn_cle(debut)


def siren(alea):
    debut = "".join(alea.choice("0123456789") for _ in range(8))
    return debut + luhn_cle(debut)


def groupes(s, taille, sep=" "):
    return sep.join(s[i:i + taille] for i in range(0, len(s), taille))


def abime(alea, s):
    """A copy with one digit changed: a near miss that its check refuses (mostly)."""
    pos = [i for i, c in enumerate(s) if c.isdigit()]
    if not pos:
        return s
    i = alea.choice(pos)
    return s[:i] + str((int(s[i]) + 1 + alea.randrange(8)) % 10) + s[i + 1:]


PHRASES = [
    "Le présent courrier fait suite à notre réunion du mois dernier concernant le dossier. ",
    "Nous avons bien reçu votre demande et l'équipe technique l’étudie avec attention. ",
    "Veuillez trouver ci-joint le compte rendu de l'assemblée générale, approuvé à l'unanimité. ",
    "Les travaux de rénovation du bâtiment débuteront après l'été, selon le planning prévu. ",
    "Conformément à l'article 12 du contrat, la facture n° 2024-118 est payable à 30 jours. ",
    "Pour toute question, notre service client reste à votre disposition du lundi au vendredi. ",
    "UNE LETTRE RECOMMANDÉE A ÉTÉ ENVOYÉE — MERCI DE NOUS RÉPONDRE SOUS HUITAINE. ",
    "La société s’engage à respecter la confidentialité des données transmises. ",
    "Votre identifiant de connexion vous sera communiqué par courrier séparé. ",
    "Le cœur du projet reste l'amélioration de l'accueil des usagers, œuvre de longue haleine. ",
    "Référence\u00a0: dossier n°\u00a04521, suivi par le service comptabilité. ",
    "Les congés payés et les heures supplémentaires figurent au tableau ci-dessous. ",
    "Le médecin traitant a délivré un arrêt de travail et un certificat médical. ",
    "La mutuelle et la complémentaire santé remboursent la feuille de soins. ",
    "Bulletin de paie du mois : salaire brut, net imposable, net à payer, cotisations URSSAF. ",
    "Le contrat de travail précise l'ancienneté, le taux horaire et la convention collective. ",
    "Assurance maladie, CPAM, ameli : pensez à mettre à jour votre carte Vitale. ",
    "Nous vous prions d'agréer, Madame, Monsieur, l'expression de nos salutations distinguées. ",
    "Le co\u00adtisant s'acquitte de sa part avant le 15 du mois suivant\u200b. ",
    "Pièce jointe : justificatif d'identité, titre de séjour ou passeport en cours de validité. ",
]

MOTS_CONTEXTE = [
    "IBAN", "RIB", "Relevé d'identité bancaire", "Code banque", "Code guichet", "Clé RIB",
    "N° de compte", "Domiciliation", "Carte bancaire", "Visa", "Mastercard", "CB :",
    "date d'expiration", "Siren", "SIRET", "Passeport", "CNI", "Carte nationale d'identité",
    "Titre de séjour", "Carte de résident", "Né le", "Née le", "Date de naissance", "naissance :",
    "N° sécurité sociale", "Tél.", "Courriel", "Matricule salarié", "Secu", "ALD", "RQTH",
]

PRENOMS = ["jean", "marie", "paul", "claire", "luc", "anne", "eric", "sophie", "paie-rh", "contact"]
DOMAINES = ["exemple.fr", "societe.com", "mairie-lyon.fr", "cabinet.co.uk", "x.org"]


def date(alea):
    sep = alea.choice("/.-")
    return "%02d%s%02d%s%d" % (alea.randint(1, 31), sep, alea.randint(1, 12), sep, alea.randint(1890, 2105))


def trouvaille(alea):
    """One snippet holding data, its context, a near miss, or a look-alike."""
    k = alea.randrange(22)
    juste = alea.random() < 0.7
    if k == 0:
        p = alea.choice(list(LONGUEURS))
        s = iban(alea, p, bban(alea, p))
        s = s if juste else abime(alea, s)
        return "IBAN " + (groupes(s.upper(), 4) if alea.random() < 0.7 else s.upper()) + \
            alea.choice([" BIC BNPAFRPP 30006", ".", ", ", "\n", " ", " ab12 "])
    if k == 1:
        b, g, c, cle = rib(alea, lettre=alea.random() < 0.2)
        cle = cle if juste else "%02d" % ((int(cle) + 1) % 100)
        mot = alea.choice(["RIB : ", "Code banque ", "Coordonnées bancaires ", "Compte "])
        return mot + alea.choice(["%s %s %s %s", "%s-%s-%s-%s", "%s%s%s%s"]) % (b, g, c, cle) + ". "
    if k == 2:
        b, g, c, cle = rib(alea)
        sep = alea.choice([";", "\t", " | "])
        entete = sep.join(alea.sample(["Code banque", "Code guichet", "Numéro de compte", "Clé RIB",
                                       "Domiciliation", "Code établissement"], 4))
        return "\n" + entete + "\n" + sep.join([b, g, c, cle]) + sep + "PARIS\n"
    if k == 3:
        n = nir(alea)
        if not juste:
            n[-1] = "%02d" % ((int(n[-1]) + 3) % 100)
        sep = alea.choice([" ", "", ".", "-"])
        return "N° sécurité sociale : " + sep.join(n) + alea.choice([", ", ".", "x", "\n"])
    if k == 4:
        c = carte(alea)
        c = c if juste else abime(alea, c)
        return alea.choice(["Carte bancaire ", "Visa ", "Paiement ", "Réf. "]) + \
            (groupes(c, 4) if alea.random() < 0.6 else c) + alea.choice([" exp. 12/27. ", ". ", "0 "])
    if k == 5:
        s = siret(alea)
        s = s if juste else abime(alea, s)
        if alea.random() < 0.1:
            s = "356000000" + "%05d" % alea.randrange(100000)
        return "SIRET " + "%s %s %s %s" % (s[:3], s[3:6], s[6:9], s[9:]) + ". "
    if k == 6:
        s = siren(alea)
        return alea.choice(["Siren : ", "SIREN ", "Entreprise "]) + "%s %s %s" % (s[:3], s[3:6], s[6:]) + \
            alea.choice([". ", " " * alea.randrange(60) + "siren. "])
    if k == 7:
        return "Passeport " + "%02d%s%05d" % (alea.randrange(100), alea.choice(["AB", "FR", "XY"]),
                                              alea.randrange(100000)) + ". "
    if k == 8:
        return alea.choice(["CNI n° ", "Carte d'identité ", "Numéro "]) + \
            "%012d" % alea.randrange(10 ** 12) + ". "
    if k == 9:
        return "Titre de séjour n° " + "".join(alea.choice("0123456789ABCDEFGH")
                                               for _ in range(alea.randint(8, 14))) + ". "
    if k == 10:
        return "\nP<FRA" + alea.choice(["DUPONT", "MARTIN"]) + "<<JEAN<<<<<<<<<<<<<<<<<\nIDFRA" + \
            "".join(alea.choice("ABCDEFGHIJ0123456789<") for _ in range(20)) + "\n"
    if k == 11:
        return "Courriel : " + alea.choice(PRENOMS) + alea.choice([".", "_", ""]) + \
            alea.choice(PRENOMS) + "@" + alea.choice(DOMAINES) + alea.choice([". ", ", ", "\n", "x "])
    if k == 12:
        n = alea.choice(["01", "06", "07", "+33 6", "0033 1", "09"])
        sep = alea.choice([" ", ".", "-", ""])
        return "Tél. " + n + sep + sep.join("%02d" % alea.randrange(100) for _ in range(4)) + \
            alea.choice([". ", "5 ", "\n"])
    if k == 13:
        return alea.choice(["Né le ", "Née le ", "Date de naissance : ", "une lettre du ", "le "]) + \
            date(alea) + alea.choice([". ", ", ", "0 "])
    if k == 14:
        return alea.choice(MOTS_CONTEXTE) + alea.choice([" ", " : ", ", "])
    if k == 15:
        # Digit look-alikes: amounts, references, glued runs.
        return "".join(alea.choice("0123456789") for _ in range(alea.randint(5, 30))) + \
            alea.choice([" ", "-", ".", "a", "\n"])
    if k == 16:
        return alea.choice(["ab12 ", "ref FR76-", "x", "Q3 ", "ID ", "p<", "id"]) + \
            groupes("".join(alea.choice("0123456789") for _ in range(alea.randint(10, 28))), 4) + " "
    if k == 17:
        # Odd bytes: invalid UTF-8, a cut sequence, dashes, format characters.
        return alea.choice(["\xff", "\xc3", "\u2014", "\u2013", "\u00ad", "\u200b", "\u2003", "Œ", "Æ"]) + " "
    if k == 18:
        return alea.choice(["Salaire net ", "Fiche de paie ", "Arrêt maladie ", "Solde de tout compte ",
                            "SMIC ", "Agirc-Arrco ", "Hospitalisation ", "Inaptitude ",
                            "Travailleur handicapé ", "Maladie professionnelle "])
    if k == 19:
        return "%d,%02d € le %s ; " % (alea.randrange(100000), alea.randrange(100), date(alea))
    if k == 20:
        return "@" * alea.randint(1, 3) + alea.choice(["a", ".fr", "x@y.z ", " "])
    return "\t%s\t%s\r\n" % (alea.randrange(10 ** 9), alea.randrange(10 ** 6))


def ligne_grand_livre(alea):
    x = alea.randrange
    return "%06d;%02d/%02d/20%02d;%d,%02d;%d,%02d;REF-%07d;%s;%03d %03d %03d;%s\n" % (
        x(1000000), 1 + x(28), 1 + x(12), x(30), x(1000000), x(100), x(100000), x(100), x(10 ** 7),
        alea.choice(["411000", "401000", "512000", "641000", "6411", "44566"]), x(1000), x(1000), x(1000),
        "".join(alea.choice("0123456789") for _ in range(x(24))))


def document(alea):
    forme = alea.random()
    if forme < 0.002:
        taille = alea.randint(530000, 600000)  # beyond the detector's cut
    elif forme < 0.05:
        taille = alea.randint(40000, 200000)
    else:
        taille = int(alea.expovariate(1 / 4000)) + 50
    parties = []
    n = 0
    tableau = alea.random() < 0.25
    while n < taille:
        r = alea.random()
        if tableau and r < 0.3:
            p = ligne_grand_livre(alea)
        elif r < 0.12:
            p = trouvaille(alea)
        else:
            p = alea.choice(PHRASES)
            if alea.random() < 0.05:
                p = p.upper()
        parties.append(p)
        n += len(p)
    return "".join(parties)


def ecrire(chemin, documents):
    with open(chemin, "wb") as f:
        for i, d in enumerate(documents):
            b = d.encode("utf-8", "surrogateescape") if isinstance(d, str) else d
            # The odd bytes stand for themselves: "\xff" and "\xc3" written as one byte.
            b = b.replace("\xff".encode(), b"\xff").replace("\xc3 ".encode(), b"\xc3 ")
            f.write(b"#doc %d %d\n" % (i, len(b)))
            f.write(b)
            f.write(b"\n")


IBAN_FR = "fr76 3000 6000 0112 3456 7890 189"

# The texts of the test tables (internal/sensitive/*_test.cpp), as given there.
TABLE = [
    "iban " + IBAN_FR + "\n", "fr7630006000011234567890189", "iban " + IBAN_FR + " bic bnpafrpp 30006 fin",
    "ref ab12 " + IBAN_FR, "ref ab12, " + IBAN_FR, "fr77 3000 6000 0112 3456 7890 189",
    "zz76 3000 6000 0112 3456 7890 189", "de89 3704 0044 0532 0130 00", "fr76 3000 6000 0112",
    "rib : 30006 00001 12345678901 89", "code banque 30006 00001 0001234a567 60",
    "compte 30006 00001 12345678901 89", "cle rib" + " " * 301 + "30006 00001 12345678901 89",
    "rib 30006 00001 12345678901 88",
    "code banque;code guichet;numero de compte;cle\n30006;00001;12345678901;89\n",
    "code banque;guichet;compte;cle\n30006;00001;12345678901;89\n",
    "code banque;code guichet\n30006;00001;0001234a567;60\n",
    "secu 1 85 05 78 006 084 91", "n° 2 90 01 2a 004 012 02.", "290012b00401229", "290012b00401202",
    "x185057800608491", "4111 1111 1111 1111", "4111 1111 1111 1112", "1111 1111 1111 1117", "n 4222222222222",
    "visa 4222222222222", "visa 42222222222220", "a4111111111111111", "41111111111111111111111",
    "siret 732 829 320 00074", "356 000 000 00001", "732 829 320 00075", "siren 732 829 320",
    "numero 732 829 320", "siren" + " " * 41 + "732 829 320", "p<fradupont<<jean", "votre identifiant",
    "passeport 12ab34567", "ref 12ab34567", "cni 123456789012", "titre de sejour 1234567890",
    "titre de sejour abcdefghij", "net a payer, urssaf, urssaf, smic", "cotisations", "mutuelles et mutuelle",
    "baldaquin", "tel 06 12 34 56 78", "+33 6 12 34 56 78", "0612345678901", "ecrire a jean.dupont@exemple.fr.",
    "date de naissance : 12/03/1985", "une lettre du 01.02.2003", "nee le" + " " * 41 + "12/03/1985",
    "iban " + IBAN_FR + " bic bnpafrpp 30006", "urssaf! urssaf", "appeler le 01 23 45 67 89 ou le 06.12.34.56.78",
    "", "SIRET 732 829 320 00074", "Siren : 732 829 320",
    "N° sécu 1 85 05 78 006 084 91, IBAN FR76 3000 6000 0112 3456 7890 189",
    "Fiche de paie, Net à payer. Écrire à paie@societe.fr ou au 01 23 45 67 89.", "Fiche de paie, Net à payer.",
    "Fiche de paie. Né le 12/03/1985. Net à payer.", "SÉCURITÉ SOCIALE, MUTUELLE, ARRÊT MALADIE",
    "Carte bancaire 4111 1111 1111 1112", "Carte bancaire 4111 1111 1111 1111",
    "IBAN FR76 3000 6000 0112 3456 7890 189\n", "Née le 12/03/1985",
]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    dossier = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    graine = int(sys.argv[3]) if len(sys.argv) > 3 else 2026
    os.makedirs(dossier, exist_ok=True)
    alea = random.Random(graine)
    ecrire(os.path.join(dossier, "bureau.corpus"), (document(alea) for _ in range(n)))
    alea = random.Random(graine + 1)
    lignes = []
    docs = []
    taille = 0
    while len(docs) < max(8, n // 200):
        l = ligne_grand_livre(alea)
        lignes.append(l)
        taille += len(l)
        if taille >= 65536:
            docs.append("".join(lignes))
            lignes, taille = [], 0
    ecrire(os.path.join(dossier, "grand-livre.corpus"), docs)
    ecrire(os.path.join(dossier, "table.corpus"), TABLE)


if __name__ == "__main__":
    main()
