// The search, file card, misplaced files, activity and palette of GED where
// they are pure functions of their data: the period rule with its margins, the
// search's pagination and columns, the percentages, the chronology's order and
// its paths, the masked hits, and the palette's content. The page's scripts are
// loaded as classic scripts in a vm context with a window of a chosen width.
process.env.TZ = "Europe/Paris";

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const lire = (f) => readFileSync(new URL(`../../internal/web/console/${f}`, import.meta.url), "utf8");
const fenetre = { innerWidth: 1400 };
const contexte = vm.createContext({ window: fenetre });
vm.runInContext(["noyau.js", "rendu.js", "ged.js"].map(lire).join("\n") + "\nthis.N = N; this.RENDU = RENDU; this.GED = GED;", contexte);
const { GED, N, RENDU } = contexte;
N.poserNatures({ facture: "Facture", bulletin_paie: "Bulletin de paie", photo: "Photo" }, "Non classé");

const NBSP = "\u00a0";
// Values made in the vm context compared by content (their arrays are of another realm).
const egal = (x, y, m) => assert.deepEqual(JSON.parse(JSON.stringify(x)), y, m);
const s = (y, m = 1, d = 1) => new Date(y, m - 1, d).getTime() / 1000;
const AN = 31557600;
const compris = (requete, mode) => {
  const d = GED.recherche({}, { q: "x", res: { requete, mode, lignes: [], total: 0 } }, {});
  const m = /<div class="g-compris">(.*?)<\/div>/.exec(d.avant);
  return m ? [...m[1].matchAll(/<span>([^<]*)<\/span> <b>([^<]*)<\/b>/g)].map((x) => `${x[1]} ${x[2]}`) : [];
};

test("ligne de ce qui a été compris : la période et ses marges, les corrections, les mots ignorés", () => {
  const cas = [
    // [requete, mode, expected line]
    [{ periode: { texte: "vers 2019", de: s(2019), a: s(2020), marge: AN, precision: "annee" } }, "tous", ["Période vers 2019 → 2018 – 2020"]],
    [{ periode: { texte: "2018 – 2020", de: s(2019), a: s(2020), marge: AN, precision: "annee" } }, "", ["Période 2018 – 2020"]],
    [{ periode: { texte: "2019", de: s(2019), a: s(2020), precision: "annee" } }, "", ["Période 2019"]],
    [{ periode: { de: s(2018), a: s(2021), precision: "annee" } }, "", ["Période 2018 – 2020"]],
    [{ periode: { texte: "mars 2024", de: s(2024, 3), a: s(2024, 4), precision: "mois" } }, "", ["Période 03/2024"]],
    [{ periode: { texte: "vers mars 2024", de: s(2024, 3), a: s(2024, 4), marge: 40 * 86400, precision: "mois" } }, "",
      ["Période vers mars 2024 → 01/2024 – 05/2024"]],
    [{ periode: { de: s(2024, 3, 15), a: s(2024, 3, 16), precision: "jour" } }, "", ["Période 15/03/2024"]],
    [{ periode: { de: s(2024, 3, 15), a: s(2024, 3, 18), precision: "jour" } }, "", ["Période 15/03/2024 – 17/03/2024"]],
    [{ mots: [{ tape: "factrue", corrige: "facture" }, { tape: "2019" }], ignores: ["le", "de"] }, "certains",
      ["Corrigé factrue → facture", "Ignoré le, de", "Correspondance certains mots"]],
    [{ mots: [{ tape: "facture" }] }, "tous", []],
  ];
  for (const [requete, mode, attendu] of cas) egal(compris(requete, mode), attendu, JSON.stringify(requete));
});

test("pagination de la recherche : toutes jusqu'à 7, sinon 1, 2, autour de la page, la dernière", () => {
  const cas = [
    // [pages, current, expected list, rows on the page, expected "de"]
    [120, 60, [1, 2, "…", 59, 60, 61, "…", 120], 50, `2${NBSP}951 à 3${NBSP}000`],
    [7, 4, [1, 2, 3, 4, 5, 6, 7], 50, "151 à 200"],
    [8, 1, [1, 2, "…", 8], 50, "1 à 50"],
    [8, 8, [1, 2, "…", 7, 8], 3, "351 à 353"],
    [9, 3, [1, 2, 3, 4, "…", 9], 50, "101 à 150"],
  ];
  for (const [pages, page, liste, n, de] of cas) {
    const lignes = Array.from({ length: n }, (_, i) => ({ id: i + 1, nom: `f${i}.pdf`, ext: "pdf" }));
    const d = GED.recherche({}, { q: "f", res: { lignes, total: pages * 50, pages, page, parPage: 50 } }, {});
    const pg = d.blocs[0].pagination;
    egal([...pg.pages], liste, `${pages} pages, page ${page}`);
    assert.equal(pg.de, de);
    assert.equal(pg.courante, page);
  }
  const seule = GED.recherche({}, { q: "f", res: { lignes: [{ id: 1, nom: "a" }], total: 1, pages: 1, page: 1 } }, {});
  assert.equal(seule.blocs[0].pagination, undefined);
  assert.equal(seule.compte, "1 résultat");
  assert.equal(seule.sous, "1 résultat · 0 ms");
});

test("résultats : colonnes, date du nom, archive, lieux trouvés, et « Trouvé dans » retiré sous 1500 px avec le détail", () => {
  const hit = { id: 7, nom: "facture 2019.pdf", dossier: "/partage/compta", ext: "pdf", modifie: s(2023, 5, 2), nature: "facture",
    dateNom: { de: s(2019), a: s(2020), precision: "annee" }, datePar: "nom", pertinence: 83,
    trouve: [{ mot: "2019", dans: ["contenu", "nom"] }, { mot: "facture", dans: ["nature", "nom", "dossier"] }],
    etat: "archive", archive: { delai: "48 h", delaiConnu: true, lot: "L1" } };
  const avec = (largeur, detail) => {
    fenetre.innerWidth = largeur;
    return GED.recherche({}, { q: "facture", res: { lignes: [hit], total: 1, pages: 1, page: 1, ms: 12 }, detail, selection: 0 }, {});
  };
  const d = avec(1600, null);
  egal(d.blocs[0].colonnes.map((c) => c.t), ["Nom", "Dossier", "Nature", "Date", "Pertinence", "Trouvé dans"]);
  const [nom, dossier, nature, date, pert, lieux] = d.blocs[0].lignes[0];
  assert.equal(nom.ext, ".pdf");
  assert.equal(nom.fiche, 7);
  assert.equal(nom.pill, "Archivé · 48 h");
  assert.equal(dossier.t, "/partage/compta");
  assert.equal(nature.t, "Facture");
  egal({ ...date }, { t: "2019", note: "nom" });
  assert.equal(pert.jauge, 83);
  egal([...lieux.tags], ["nom", "dossier", "nature", "contenu"]);
  assert.equal(avec(1400, { nom: "x" }).blocs[0].colonnes.length, 5);
  assert.equal(avec(1600, { nom: "x" }).blocs[0].colonnes.length, 6);
  assert.equal(avec(1400, null).blocs[0].colonnes.length, 6);
  assert.equal(avec(1400, { nom: "x" }).blocs[0].lignes[0][0].sel, true);
  // Without the name date the modification date is shown.
  const sans = GED.recherche({}, { q: "f", res: { lignes: [{ ...hit, datePar: "", etat: "vivant", archive: undefined }] } }, {});
  egal({ ...sans.blocs[0].lignes[0][3] }, { t: "02/05/2023" });
  assert.equal(sans.blocs[0].lignes[0][0].pill, undefined);
});

test("recherche vide : les puces des thèmes et aucun tableau ; un filtre seul cherche et n'en montre pas", () => {
  const ctx = { themes: [{ cle: "paie", libelle: "Paie", n: 4 }, { cle: "x", libelle: "<img src=x onerror=alert(1)>", n: 1 }], themesTotal: 9 };
  const vide = GED.recherche({ resume: { n: 1234 } }, { res: { vide: true } }, ctx);
  assert.equal(vide.sous, `1${NBSP}234 fichiers indexés`);
  egal(vide.blocs, []);
  assert.ok(vide.avant.includes('data-filtre="theme" data-valeur="paie">Paie'));
  assert.ok(vide.avant.includes('Thèmes <span class="x-compteur">9</span>'));
  assert.ok(!/<img/.test(vide.avant));
  const filtre = GED.recherche({}, { nature: "facture", res: { lignes: [], total: 0 } }, ctx);
  assert.ok(!filtre.avant.includes("g-puce"));
  assert.equal(filtre.blocs.length, 1);
  assert.ok(filtre.avant.includes('data-retire="nature"') && filtre.avant.includes("Effacer les filtres"));
  // Under construction: the waiting mark, no table, no chips.
  const attente = GED.recherche({}, { q: "f", construction: { construction: true } }, ctx);
  assert.ok(attente.avant.includes("x-attente") && !attente.avant.includes("g-puce"));
  egal(attente.blocs, []);
});

test("pilules et menus : options, valeur courante, propriétaires triés ; recherches enregistrées", () => {
  const etat = { etiquettes: [{ cle: "facture", n: 3 }], annees: [{ cle: "2019", n: 2 }, { cle: "2021", n: 5 }, { cle: "x", n: 1 }] };
  const res = { lignes: [{ id: 1, proprietaire: "Zoé" }, { id: 2, proprietaire: "émile" }, { id: 3, proprietaire: "Anne" }] };
  const menu = (page, ctx = {}) => {
    const h = GED.recherche(etat, { q: "a", res, ...page }, ctx).avant;
    const m = /<div class="g-menu" role="menu">(.*?)<\/div>/.exec(h);
    return m ? [...m[1].matchAll(/data-valeur="([^"]*)"( class="actif")?><span>([^<]*)<\/span>/g)].map((x) => `${x[1]}|${x[3]}${x[2] ? "*" : ""}`) : null;
  };
  egal(menu({ menu: "periode", periode: "2021" }), ["12m|12 derniers mois", "2021|2021*", "2019|2019"]);
  egal(menu({ menu: "proprietaire", proprietaire: "Bernard" }), ["Anne|Anne", "Bernard|Bernard*", "émile|émile", "Zoé|Zoé"]);
  egal(menu({ menu: "ou" }), ["vivant|Sur le serveur", "archive|Archivé"]);
  egal(menu({ menu: "nature" }), ["facture|Facture"]);
  assert.equal(menu({}), null);
  const h = GED.recherche(etat, { q: "a", res, periode: "12m", ou: "archive" }, {}).avant;
  assert.ok(h.includes("Période <b>12 derniers mois</b>") && h.includes("Emplacement <b>Archivé</b>"));
  // Saved searches: the pill needs a saved search or, once preferences are read, something to save.
  const enr = (page, ctx) => GED.recherche(etat, { res, ...page }, ctx).avant;
  assert.ok(!enr({ q: "a" }, {}).includes("Enregistrées"));
  assert.ok(enr({ q: "a" }, { garde: false }).includes("Enregistrées</button>"));
  const ouvert = enr({ q: "a", menu: "enregistrees" }, { garde: true, recherches: [{ nom: "Paie", adresse: "recherche?q=paie" }] });
  assert.ok(ouvert.includes('Enregistrées <span class="g-n">1</span>') && ouvert.includes('data-rech="0">Paie') &&
    ouvert.includes('data-rech-x="0"') && ouvert.includes("data-rech-enr>Enregistrer cette recherche"));
  const rien = enr({ menu: "enregistrees", res: { vide: true } }, { garde: true, recherches: [{ nom: "P", adresse: "recherche" }] });
  assert.ok(rien.includes('data-rech="0"') && !rien.includes("data-rech-enr"));
});

test("détail d'un résultat, résultat masqué et catégorie du nom masqué", () => {
  const d = GED.detailRecherche({ id: 3, nom: "a.pdf", dossier: "/p/c", ext: "pdf", nature: "facture", taille: 2048, modifie: s(2024, 1, 2),
    proprietaire: "léa", pertinence: 66.6, themes: ["paie", "banque"], trouve: [{ mot: "factrue", pour: "facture", dans: ["nom", "contenu"] }],
    etat: "archive", archive: { depuis: s(2025, 2, 3), lot: "", support: "Bande", delai: "non renseigné", delaiConnu: false, emplacement: "/arch/a.pdf" } });
  const sec = Object.fromEntries(d.sections.map((x) => [x.t, x.items.map((p) => [...p])]));
  egal(sec["Identité"], [["Nature", "Facture"], ["Taille", `2${NBSP}Ko`], ["Modifié", "02/01/2024"], ["Propriétaire", "léa"],
    ["Pertinence", `67${NBSP}%`]]);
  egal(sec["Archive"], [["Depuis le", "03/02/2025"], ["Lot", "—"], ["Support", "Bande"], ["Délai d'accès", "non renseigné"],
    ["Emplacement", "/arch/a.pdf", "mono"]]);
  egal(sec["Thèmes"], [["Thèmes", "paie · banque"]]);
  egal(sec["Trouvé"], [["factrue → facture", "nom · contenu"]]);
  assert.equal(d.pill, "Archivé");
  assert.equal(d.badge, undefined);
  const m = GED.detailRecherche({ id: 4, masque: true, nom: "Document protégé — paie", dossier: "/p", ext: "" });
  assert.equal(m.ext, undefined);
  assert.equal(m.bande, "Protégé — paie");
  assert.equal(m.badge, "Sur le serveur");
  const cellule = GED.recherche({}, { q: "p", res: { lignes: [{ id: 4, masque: true, nom: "Document protégé — paie", ext: "pdf" }] } }, {})
    .blocs[0].lignes[0][0];
  assert.equal(cellule.cadenas, true);
  assert.equal(cellule.ext, undefined);
  const cas = [["Document protégé — paie", "paie"], ["Document protégé —  santé — x ", "santé — x"], ["Document protégé", ""], ["", ""]];
  for (const [nom, cat] of cas) assert.equal(GED.categorieDe(nom), cat, nom);
});

test("fiche : chronologie récente d'abord puis « Vu la première fois », renommage, déplacement, introuvable", () => {
  const fiche = {
    id: 9, nom: "b.txt", nom_origine: "a.txt", ext: "txt", chemin: "/p/neuf/b.txt", etat: "vivant", nature: "facture", decision: "archiver",
    jeton: "0123456789abcdef0123456789abcdef", certitude: 0.9, taille: 10, regle: { champs: [{ l: "Règle", v: "R1" }] }, motifs: ["iban"],
    dates: { premiere_vue: s(2024, 1, 1), cree: s(2023, 1, 1), modifie: s(2023, 2, 1), acces_fiable: false },
    chemins: [{ chemin: "/p/vieux/a.txt", jusqu: s(2024, 2, 1) }, { chemin: "/p/vieux/b.txt", depuis: s(2024, 2, 1), jusqu: s(2024, 3, 1) },
      { chemin: "/p/neuf/b.txt", depuis: s(2024, 3, 1) }],
    chronologie: [
      { id: 1, quand: s(2024, 1, 1), quoi: "scan" },
      { id: 2, quand: s(2024, 2, 1), quoi: "renomme", avant: "/p/vieux/a.txt", apres: "/p/vieux/b.txt" },
      { id: 3, quand: s(2024, 3, 1), quoi: "deplace", avant: "/p/vieux/b.txt", apres: "/p/neuf/b.txt" },
      { id: 4, quand: s(2024, 3, 1), quoi: "decision", detail: "archiver", qui: "léa" },
      { id: 5, quand: s(2024, 2, 15), quoi: "inconnu_x" },
    ],
  };
  const d = GED.fiche({ seuil: 0.75 }, { fiche });
  assert.equal(d.titre, "Fiche du fichier");
  assert.equal(d.sous, "jeton 01234567");
  const evs = [...d.avant.matchAll(/<li class="g-ev"><div class="g-ev-tete"><span class="x-badge [a-z]+">([^<]*)<\/span><span class="g-ev-qui">([^<]*)<\/span>.*?<\/li>/g)];
  egal(evs.map((m) => `${m[1]}|${m[2]}`), ["Décision humaine|léa", "Déplacé|Analyse", "inconnu_x|Analyse", "Renommé|Analyse",
    "Inventorié|Analyse", "Vu la première fois|Analyse"]);
  const passages = evs.map((m) => [...m[0].matchAll(/<bdi>([^<]*)<\/bdi>/g)].map((x) => x[1]).join(" → "));
  egal(passages, ["", "/p/vieux → /p/neuf", "", "a.txt → b.txt", "", ""]);
  assert.ok(evs[0][0].includes('<div class="g-passage">À archiver</div>'));
  assert.ok(d.avant.includes("Décision humaine · léa · "));
  assert.ok(d.avant.includes('Chronologie <span class="x-compteur">6</span>'));
  assert.ok(d.avant.includes(`0123456789abcdef0123456789abcdef`.slice(0, 8) + "…cdef"));
  assert.ok(d.avant.includes(`90${NBSP}% (seuil 75${NBSP}%)`));
  assert.ok(d.avant.includes("non fiable sur ce volume") && d.avant.includes("<span>Règle</span><span>R1</span>"));
  assert.ok(d.avant.includes('<div class="x-paire warn"><span>IBAN</span><span>trouvé dans le texte</span></div>'));
  const chemins = [...d.avant.matchAll(/<div class="g-chemin( courant)?"><span class="x-mono"><bdi>([^<]*)<\/bdi><\/span><span class="g-chemin-t">([^<]*)</g)]
    .map((m) => `${m[2]}|${m[3].split(" ")[0]}${m[1] ? "*" : ""}`);
  egal(chemins, ["/p/neuf/b.txt|depuis*", "/p/vieux/b.txt|jusqu'au", "/p/vieux/a.txt|jusqu'au"]);
  // Masked: padlock, no tile, no rule fields, the category band.
  const m = GED.fiche({}, { fiche: { ...fiche, masque: true, protege: "paie", nom: "Document protégé — paie", jeton: "", ext: "" } });
  assert.ok(m.avant.includes("Protégé — paie · fermé à ce rôle") && !m.avant.includes("x-tuile") && !m.avant.includes("R1"));
  assert.equal(m.sous, undefined);
  const perdu = GED.fiche({}, { fiche: null, erreur: "<img src=x onerror=alert(1)>" });
  assert.equal(perdu.sous, "introuvable");
  assert.ok(perdu.avant.includes("Introuvable dans l'index") && perdu.avant.includes("&lt;img src=x onerror=alert(1)&gt;"));
});

test("égarés : tri par défaut, colonnes selon le droit, « aucun dossier de cette nature » et les parts « < 1 % »", () => {
  const lignes = [{ id: 1, nom: "facture.pdf", nature: "facture", dossier: "/p/photos", proposition: "", confiance: 0.7 },
    { id: 2, nom: "devis.docx", nature: "facture", dossier: "/p/x", proposition: "/p/factures", confiance: 0.5 }];
  const d = GED.egares({}, { lignes, total: 2, seuil: 0.45, retenus: 1, sous_seuil: 4, coches: [1, 2], peut: () => true });
  assert.equal(d.sous, `2 propositions · seuil 45${NBSP}%`);
  egal(d.kpi.map((k) => `${k.l}:${k.v}`), ["Égarés:2", "Données personnelles:1", "Sous le seuil:4"]);
  const b = d.blocs[0];
  assert.equal(b.triK, "confiance");
  assert.equal(b.sens, "desc");
  assert.equal(b.colonnes[0].toutes, true);
  assert.equal(b.lignes[0][4].t, "aucun dossier de cette nature");
  assert.equal(b.lignes[0][1].ext, ".pdf");
  assert.equal(b.lignes[1][5].jauge, 50);
  assert.equal(d.compte, "2 fichiers");
  assert.equal(GED.egares({}, { lignes, peut: () => false }).blocs[0].colonnes[0].t, "Nom");
  assert.equal(GED.egares({}, {}).sous, `0 propositions · seuil 40${NBSP}%`);
  const det = GED.detailEgare({ id: 1, nom: "f.pdf", nature: "facture", raison: "autre", nature_dossier: "photo", part_nature_ici: 0.003,
    proposition: "", part_nature_proposition: 0, semblables_proposition: 0, confiance: 0.666 });
  const sec = Object.fromEntries(det.sections.map((x) => [x.t, x.items.map((p) => [...p])]));
  egal(sec["Dossier actuel"], [["Raison", "Raison non répertoriée"], ["Nature du dossier", "Photo"],
    ["Part de « Facture » ici", `<${NBSP}1${NBSP}%`]]);
  egal(sec["Proposition"], [["Dossier", "aucun dossier de cette nature"], ["Part de « Facture »", `0${NBSP}%`],
    ["Fichiers semblables", "0"], ["Confiance", `67${NBSP}%`]]);
  assert.equal(GED.detailEgare({ raison: "document_en_mediatheque" }).sections[0].items[0][1], "Document parmi des photos");
});

test("activité : quatre colonnes au plus, « < 1 % », entité choisie et tri des dossiers", () => {
  const entite = (nom, p30) => ({ entite: nom, octets: 2048, fichiers: 10, archives_fichiers: 0,
    fenetres: [{ jours: 30, part_modifiee: p30, modifies: 1 }, { jours: 90, part_modifiee: 1.5, modifies: 2 }, { jours: 365, part_modifiee: 0, modifies: 0 }] });
  const six = ["A", "B", "C", "D", "E", "F"].map((n, i) => entite(n, i === 0 ? 0.003 : 0.25));
  const dossiers = { lignes: [{ chemin: "/p/A/b", octets: 5, fichiers: 1 }, { chemin: "/p/A/a", octets: 50, fichiers: 3 }] };
  const d = GED.activite({}, { tout: { lignes: six, calcule: s(2026, 3, 15) }, entite: "B", detailEntite: dossiers });
  assert.ok(d.avant.includes('data-colonnes="4" style="grid-template-columns:repeat(4,minmax(0,1fr))"'));
  assert.equal(d.sous, "6 entités · calculé le 15/03/2026 00:00");
  assert.ok(d.avant.includes(`<span class="g-part">&lt;${NBSP}1${NBSP}%</span>`));
  assert.ok(d.avant.includes('style="width:100.0%"') && d.avant.includes('style="width:0.3%"'));
  assert.ok(d.avant.includes('class="x-carte g-entite choisie" data-entite="B"'));
  egal(d.onglets.filter((o) => o.actif).map((o) => o.t), ["B"]);
  egal(d.blocs[0].lignes.map((l) => l[0].t), ["/p/A/a", "/p/A/b"]);
  const asc = GED.activite({}, { tout: { lignes: six }, entite: "B", detailEntite: dossiers, tri: "chemin", sens: "asc" });
  egal(asc.blocs[0].lignes.map((l) => l[0].t), ["/p/A/a", "/p/A/b"]);
  const deux = GED.activite({}, { tout: { lignes: six.slice(0, 2) } });
  assert.ok(deux.avant.includes("repeat(2,") && deux.avant.includes('g-entite choisie" data-entite="A"'));
});

test("palette : documents, tous les résultats, écrans ; limites et ordre", () => {
  const ecrans = [{ id: "recherche", nom: "Rechercher", groupe: "Rechercher" }, { id: "bord", nom: "Tableau de bord", groupe: "Tableau de bord" },
    { id: "activite", nom: "Activité par entité", groupe: "Tableau de bord" }, { id: "inventaire", nom: "Inventaire des fichiers", groupe: "Inventaire" },
    { id: "egares", nom: "Fichiers égarés", groupe: "Inventaire" }, { id: "exceptions", nom: "Non analysés", groupe: "Inventaire" },
    { id: "journal", nom: "Journal d'audit", groupe: "Conformité" }, { id: "fiche", nom: "Fiche du fichier", cache: true },
    { id: "apropos", nom: "À propos de Sorvane", cache: true, menu: true }, { id: "parametres", nom: "Paramètres", cache: true }];
  const items = (h) => [...h.matchAll(/data-pk="(\d+)" (data-[a-z-]+)="([^"]*)"/g)].map((m) => `${m[2]}=${m[3]}`);
  egal(items(GED.palette({ q: "" }, ecrans)), ["data-pk-ecran=recherche", "data-pk-ecran=bord", "data-pk-ecran=activite",
    "data-pk-ecran=inventaire", "data-pk-ecran=egares", "data-pk-ecran=exceptions"]);
  const hits = Array.from({ length: 10 }, (_, i) => ({ id: i + 1, nom: `fichier ${i}`, ext: "pdf", nature: "facture" }));
  hits[1] = { id: 2, masque: true, nom: "Document protégé — paie", ext: "" };
  hits[2] = { ...hits[2], etat: "archive", archive: { delai: "2 j", delaiConnu: true } };
  const h = GED.palette({ q: "fi", i: 8, res: { lignes: hits, total: 57 } }, ecrans);
  egal(items(h), [...hits.slice(0, 8).map((x) => `data-fiche=${x.id}`), "data-pk-tous=fi", "data-pk-ecran=inventaire",
    "data-pk-ecran=egares"]);
  assert.ok(h.includes("Tous les résultats pour « fi »") && h.includes('<span class="g-n">57</span>'));
  assert.ok(/class="g-pk actif" role="option" aria-selected="true" data-pk="8" data-pk-tous/.test(h));
  assert.ok(h.includes("Archivé · 2 j") && h.includes("Document protégé — paie"));
  assert.ok(/data-fiche="2">(?:(?!x-tuile).)*?x-cadenas/.test(h));
  assert.ok(h.includes(">Écrans<") && h.includes("Chercher un document, un écran…"));
  for (const k of ["Naviguer", "Ouvrir", "Tous les résultats", "Fermer"]) assert.ok(h.includes(k), k);
  const avant = GED.palette({ q: "xyz" }, ecrans);
  assert.ok(avant.includes('<span class="g-n">…</span>') && !avant.includes("Documents") && !avant.includes("Aucun document"));
  assert.ok(GED.palette({ q: "xyz", res: { lignes: [], total: 0 } }, ecrans).includes("Aucun document"));
  assert.ok(GED.palette({ q: "a", construction: { fait: 30, total: 120 } }, ecrans).includes(`Index en construction · 25${NBSP}%`));
  assert.ok(GED.palette({ q: "a", construction: {} }, ecrans).includes("Index en construction · …"));
  egal(items(GED.palette({ q: "propos" }, ecrans)), ["data-pk-tous=propos", "data-pk-ecran=apropos"]);
});

test("verbes de la chronologie : table, tons et clé inconnue", () => {
  const cas = [["scan", "Inventorié", "neutre"], ["archivage_echec", "Échec d'archivage", "rgpd"], ["premiere_vue", "Vu la première fois", "neutre"],
    ["renomme", "Renommé", "dep"], ["revenu", "Revenu", "ok"], ["quoi_neuf", "quoi_neuf", "neutre"]];
  for (const [k, t, ton] of cas) egal({ ...GED.verbe(k) }, { t, ton }, k);
  assert.equal(Object.keys(GED.VERBES).length, 40);
  egal(GED.FILTRES.map((f) => `${f.cle}:${f.nom}`), ["nature:Nature", "theme:Thème", "periode:Période", "ou:Emplacement",
    "proprietaire:Propriétaire"]);
  assert.ok(RENDU);
});
