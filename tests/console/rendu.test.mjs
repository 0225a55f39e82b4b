// The console's renderer RENDU where it is a pure function of its description:
// the width plan of tables, the fitting of that plan to a drawn width, the
// frame's pieces that depend on the reader, pairs and key figures. noyau.js and
// rendu.js are loaded as the page loads them (classic scripts) in a vm context.
process.env.TZ = "Europe/Paris";

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const lire = (f) => readFileSync(new URL(`../../internal/web/console/${f}`, import.meta.url), "utf8");
const contexte = vm.createContext({});
vm.runInContext(lire("noyau.js") + "\n" + lire("rendu.js") + "\nthis.N = N; this.RENDU = RENDU;", contexte);
const { RENDU } = contexte;

// The width plan written on the first table of some HTML.
function planDe(html) {
  const m = /data-plan="([^"]*)"/.exec(html);
  assert.ok(m, "pas de plan");
  return JSON.parse(decodeURIComponent(m[1].replace(/&quot;/g, '"').replace(/&amp;/g, "&")));
}
const entetes = (html) => [...html.matchAll(/<th[ >][^>]*/g)].map((m) => /data-col="([^"]*)"/.exec(m[0])?.[1] ?? "");
// The tags of some HTML that carry a script, an image or an event attribute
// (attribute values, all double-quoted, are set aside first).
const dangereux = (html) => (html.replace(/="[^"]*"/g, "").match(/<[^>]*>/g) ?? []).filter((t) => /^<(script|img)|\son[a-z]+/i.test(t));
const compter = (html, motif) => html.split(motif).length - 1;

test("plan des largeurs : une colonne par règle", () => {
  const cas = [
    // [columns, rows, expected plan]
    [[{ t: "", coche: true }], [[{ coche: false }]], [{ f: 52 }]],
    // numeric with a date heading: at least 104, plus the border bonus of an outer column
    [[{ t: "Nom" }, { t: "Modifié", n: true }, { t: "Taille", n: true }], [["a", "05/03/2024", "1 Ko"]],
      [{ w: Math.sqrt(6) * 1.5, m: Math.round(3 * 7.4 + 28) + 8 }, { f: 104 }, { f: 76 + 8 }]],
    // a long number: length x 7.4 + 30
    [[{ t: "Fichiers", n: true }, { t: "x" }], [["12345678901234", "y"]],
      [{ f: Math.round(14 * 7.4 + 30) + 8 }, { w: Math.sqrt(6), m: Math.round(1 * 7.2 + 34) + 8 }]],
    // label column (short texts, badges): floor from length x 7.2 + 34
    [[{ t: "Décision" }, { t: "Nature" }], [[{ b: "À archiver", ton: "arch" }, "Facture"]],
      [{ w: Math.sqrt(12), m: Math.round(12 * 7.2 + 34) + 8 }, { w: Math.sqrt(7) * 1.5, m: Math.round(6 * 7.4 + 28) + 8 }]],
    // a monospaced path: weight capped at 56 characters and times 0.75; floor is the heading's width
    [[{ t: "Emplacement", mono: true }, { t: "Où" }], [[{ t: "/".repeat(80), mono: true }, { lignes: ["/a/b", "/c/d/e"] }]],
      [{ w: Math.sqrt(56) * 0.75, m: Math.round(11 * 7.4 + 28) + 8 }, { w: Math.sqrt(56) * 1.2, m: Math.round(2 * 7.4 + 28) + 8 }]],
    // cell lengths: tile +4, lock +3, note +2, pill +4, tags +3 each, gestures +6 each
    [[{ t: "A" }, { t: "B" }, { t: "C" }], [[{ t: "x".repeat(30), ext: ".pdf", cadenas: true, note: "nn", pill: "pp" },
      { tags: ["ab", "cd"] }, { gestes: [{ t: "Voir", outil: "Voir" }] }]],
      [{ w: Math.sqrt(30 + 4 + 3 + 4 + 6), m: Math.round(7.4 + 28) + 8 }, { w: Math.sqrt(10), m: Math.round(10 * 7.2 + 34) },
        { w: Math.sqrt(10), m: Math.round(7.4 + 28) + 8 }]],
  ];
  for (const [colonnes, lignes, attendu] of cas) {
    const plan = planDe(RENDU.tableau({ type: "tableau", colonnes, lignes }));
    assert.equal(plan.length, attendu.length, JSON.stringify(colonnes));
    plan.forEach((p, i) => {
      if (attendu[i].f !== undefined) assert.deepEqual(p, attendu[i], `${JSON.stringify(colonnes)} colonne ${i}`);
      else {
        assert.ok(Math.abs(p.w - attendu[i].w) < 1e-9, `${JSON.stringify(colonnes)} poids ${i} : ${p.w} ≠ ${attendu[i].w}`);
        assert.equal(p.m, attendu[i].m, `${JSON.stringify(colonnes)} plancher ${i}`);
      }
    });
  }
});

test("plan des largeurs : tri, largeurs à la main, colonnes cachées", () => {
  const colonnes = [{ t: "Nom", k: "nom" }, { t: "Taille", n: true, k: "taille" }, { t: "Modifié", n: true, k: "modifie" },
    { t: "Décision", k: "decision" }];
  const lignes = [["a.pdf", "1 Ko", "05/03/2024", { b: "À décider", ton: "todo" }]];
  // the sorted fixed column gets 14 more for its arrow, unless its width was set by hand
  let html = RENDU.tableau({ type: "tableau", colonnes, lignes, triK: "taille", sens: "desc" });
  assert.equal(planDe(html)[1].f, 76 + 14);
  html = RENDU.tableau({ type: "tableau", colonnes, lignes, triK: "taille", prefs: { largeurs: { Taille: 200, Nom: -3 } } });
  assert.equal(planDe(html)[1].f, 200);
  assert.equal(planDe(html)[0].f, undefined); // a width that is not positive is no hand-set width
  // without sortable headings, `tri` names the sorted heading
  html = RENDU.tableau({ type: "tableau", colonnes: colonnes.map(({ k, ...c }) => c), lignes, tri: "Modifié" });
  assert.equal(planDe(html)[2].f, 104 + 14);
  assert.equal(compter(html, "data-tri="), 0);
  // the name column can never be hidden; the others can, and the plan follows
  html = RENDU.tableau({ type: "tableau", colonnes, lignes, prefs: { caches: ["Nom", "Taille"] } });
  assert.deepEqual(entetes(html), ["Nom", "Modifié", "Décision"]);
  assert.equal(planDe(html).length, 3);
  assert.equal(planDe(html)[1].f, 104); // no longer an outer column... and still a date
  // a numeric "Nom" is not the name column, the first textual one is
  html = RENDU.tableau({ type: "tableau", colonnes: [{ t: "Nom", n: true }, { t: "Dossier" }], lignes: [["1", "x"]],
    prefs: { caches: ["Nom", "Dossier"] } });
  assert.deepEqual(entetes(html), ["Dossier"]);
});

test("en-têtes : tri annoncé, flèche, case de tête, poignées de la liste", () => {
  const colonnes = [{ t: "", coche: true, toutes: true }, { t: "Nom", k: "nom" }, { t: "Taille", n: true, k: "taille" },
    { t: "Nature" }];
  const html = RENDU.tableau({ type: "tableau", liste: true, colonnes, lignes: [[{ coche: true }, "a", "1", "b"]],
    triK: "taille", sens: "desc", prefCle: "inventaire" });
  assert.match(html, /<th class="n trie" data-col="Taille" data-tri="taille" tabindex="0" aria-sort="descending">/);
  assert.match(html, /data-tri="nom" tabindex="0" aria-sort="none"/);
  assert.match(html, /data-col="Nature" title="Catégorie de contenu du fichier">/);
  assert.equal(compter(html, "data-poignee="), 3); // every heading with a text but the checkbox
  assert.match(html, /class="x-coche on" role="checkbox" aria-checked="true" aria-label="Tout cocher" data-toutes/);
  assert.match(html, /data-pref="inventaire"/);
  // ascending shows the up arrow; a table that is not the list gets no handle
  const asc = RENDU.tableau({ type: "tableau", colonnes, lignes: [], triK: "taille" });
  assert.ok(asc.includes(contexte.N.svg("haut", 12)));
  assert.equal(compter(asc, "data-poignee="), 0);
});

test("cellules : la première forme qui s'applique, tout texte échappé", () => {
  const piege = "<img src=x onerror=alert(1)>";
  const r = [{ t: piege, fiche: 'a"b', ext: ".pdf", cadenas: true, note: piege, pill: "archivé", sel: true },
    { t: "\\\\srv\\Compta\\" + piege, mono: true }, { jauge: 1 }, { jauge: 150 }, { tags: [piege] },
    { gestes: [{ t: "Décider", outil: "Garder sur place", imp: { qui: piege } }] }, { b: piege, ton: "rgpd", pill: "x" },
    { badges: [{ b: "IBAN", ton: "rgpd" }, "RIB"] }, { lignes: ["/a/" + piege, "/b"] }];
  r.ref = piege;
  const colonnes = r.map((_, i) => ({ t: "c" + i }));
  const html = RENDU.tableau({ type: "tableau", colonnes, lignes: [r] });
  assert.deepEqual(dangereux(html), []);
  assert.match(html, /<tr class="sel" data-ref="&lt;img src=x onerror=alert\(1\)&gt;">/);
  assert.match(html, /<span class="x-tuile">PDF<\/span><span class="x-cadenas">.*?<\/span><a href="#fiche\?id=a%22b" data-fiche="a&quot;b">&lt;img/);
  assert.match(html, /<td class="x-mono x-mono-cell" title="[^"]*"><bdi>\\\\srv\\Compta\\&lt;img/);
  assert.match(html, /<i style="width:3%"><\/i><\/span>1\u00a0%/);
  assert.match(html, /<i style="width:100%"><\/i><\/span>150\u00a0%/);
  assert.match(html, /data-outil="Garder sur place" data-imp="\{&quot;qui&quot;:&quot;&lt;img src=x onerror=alert\(1\)&gt;&quot;\}"/);
  assert.match(html, /<span class="x-badge rgpd">IBAN<\/span> <span class="x-badge neutre">RIB<\/span>/);
  assert.match(html, /<td class="x-lignes"[^>]*><div class="x-mono"><bdi>\/a\/&lt;img/);
  // a badge carries no tooltip, a text does
  assert.match(html, /<td><span class="x-badge rgpd">&lt;img/);
  // rows given as {cellules, ref}, cells given as plain text
  const objet = RENDU.tableau({ type: "tableau", colonnes: [{ t: "Lot" }], lignes: [{ cellules: ["L1"], ref: 7 }] });
  assert.match(objet, /<tr data-ref="7"><td class="x-nom" title="L1">L1<\/td><\/tr>/);
});

test("ajusterTableaux : pourcentages de la largeur réelle", () => {
  // A drawn table as the browser gives it: a width and a heading row.
  function table(plan, largeur, n = plan.length) {
    const cells = Array.from({ length: n }, () => ({ style: {} }));
    return {
      cells,
      getAttribute: () => encodeURIComponent(JSON.stringify(plan)),
      getBoundingClientRect: () => ({ width: largeur }),
      offsetWidth: largeur,
      tHead: { rows: [{ cells }] },
    };
  }
  const cas = [
    // fixed 100 and two flexible of equal weight in 1000: 10 %, 45 %, 45 %
    [[{ f: 100 }, { w: 1, m: 10 }, { w: 1, m: 10 }], 1000, ["10%", "45%", "45%"]],
    // a floor above its share is kept, the rest shared by the others
    [[{ f: 100 }, { w: 1, m: 600 }, { w: 2, m: 10 }], 1000, ["10%", "60%", "30%"]],
    // two floors above their shares in one pass
    [[{ w: 1, m: 400 }, { w: 1, m: 300 }, { w: 4, m: 10 }], 1000, ["40%", "30%", "30%"]],
    // two passes: fixing the first floor pushes the second under its own
    [[{ w: 1, m: 600 }, { w: 1, m: 300 }, { w: 1, m: 0 }], 1000, ["60%", "30%", "10%"]],
    // no third pass: the last column's floor is not kept
    [[{ w: 1, m: 500 }, { w: 1, m: 200 }, { w: 1, m: 160 }, { w: 1, m: 0 }], 1000, ["50%", "20%", "15%", "15%"]],
    // the floor never takes more than what is left
    [[{ f: 900 }, { w: 1, m: 500 }], 1000, ["90%", "10%"]],
    // thirds, to three decimals
    [[{ w: 1, m: 0 }, { w: 1, m: 0 }, { w: 1, m: 0 }], 999, ["33.333%", "33.333%", "33.333%"]],
  ];
  const tables = cas.map(([plan, largeur]) => table(plan, largeur));
  const faux = table([{ f: 10 }], 500, 2); // the number of headings differs from the plan: left alone
  contexte.document = { querySelectorAll: () => [...tables, faux] };
  try {
    RENDU.ajusterTableaux();
  } finally {
    delete contexte.document;
  }
  cas.forEach(([plan, , attendu], i) => assert.deepEqual(tables[i].cells.map((c) => c.style.width), attendu, JSON.stringify(plan)));
  assert.deepEqual(faux.cells.map((c) => c.style.width), [undefined, undefined]);
});

test("ajusterTableaux : rangs hors de la mesure, largeur revue une fois la page posée", () => {
  // A drawn table whose width is read while its three rows are out of the layout (`mesuree`),
  // and whose width once laid out with them is `posee` (the page's scrollbar came with them).
  function table(mesuree, posee) {
    const cells = [{ style: {} }, { style: {} }];
    const corps = { rows: [1, 2, 3], style: { display: "" } };
    const t = {
      cells, corps, style: { height: "" }, vus: [], posee,
      getAttribute: () => encodeURIComponent(JSON.stringify([{ f: 100 }, { w: 1, m: 0 }])),
      getBoundingClientRect() {
        if (corps.style.display === "none") {
          t.vus.push(t.style.height);
          return { width: mesuree };
        }
        return { width: t.posee };
      },
      tHead: { rows: [{ cells }] },
      tBodies: [corps],
    };
    return t;
  }
  const observes = [];
  let rappel = null;
  contexte.ResizeObserver = class {
    constructor(f) { rappel = f; }
    observe(t) { observes.push(t); }
    disconnect() { observes.length = 0; }
  };
  const cas = [
    ["même largeur une fois posée", 1000, 1000, ["10%", "90%"]],
    ["la barre de défilement est venue avec les rangs", 1000, 800, ["12.5%", "87.5%"]],
  ];
  const tables = cas.map(([, m, p]) => table(m, p));
  contexte.document = { querySelectorAll: () => tables };
  try {
    RENDU.ajusterTableaux();
    tables.forEach((t, i) => {
      // Measured once, rows out, their height (heading and three rows of 38 px) kept; all put back.
      assert.deepEqual(t.vus, ["152px"], cas[i][0]);
      assert.equal(t.corps.style.display, "", cas[i][0]);
      assert.equal(t.style.height, "", cas[i][0]);
      assert.deepEqual(t.cells.map((c) => c.style.width), ["10%", "90%"], cas[i][0]);
    });
    assert.deepEqual(observes, tables);
    rappel(tables.map((t) => ({ target: t })));
    cas.forEach(([nom, , , attendu], i) => assert.deepEqual(tables[i].cells.map((c) => c.style.width), attendu, nom));
    // Fitted again (a window resize): measured with its rows, which may hold the focus; only the
    // tables drawn now are observed.
    contexte.document = { querySelectorAll: () => [tables[1]] };
    tables[1].posee = 500;
    RENDU.ajusterTableaux();
    assert.deepEqual(tables[1].vus, ["152px"]);
    assert.deepEqual(tables[1].cells.map((c) => c.style.width), ["20%", "80%"]);
    assert.deepEqual(observes, [tables[1]]);
  } finally {
    delete contexte.document;
    delete contexte.ResizeObserver;
  }
});

test("paire : valeur longue sous son libellé, ton, chemin isolé", () => {
  const cas = [
    [["Taille", "1 Ko"], '<div class="x-paire"><span>Taille</span><span>1 Ko</span></div>'],
    [["Fichier", "/srv/<x>", "mono"], '<div class="x-paire mono"><span>Fichier</span><span><bdi>/srv/&lt;x&gt;</bdi></span></div>'],
    [["État", "Prêt", "ok"], '<div class="x-paire ok"><span>État</span><span>Prêt</span></div>'],
    [["Fondement", "x".repeat(61)], `<div class="x-paire long"><span>Fondement</span><span>${"x".repeat(61)}</span></div>`],
    [["Fondement", "x".repeat(60)], `<div class="x-paire"><span>Fondement</span><span>${"x".repeat(60)}</span></div>`],
  ];
  for (const [p, attendu] of cas) assert.equal(RENDU.paire(p), attendu);
});

test("chiffres clés : unité en petit, valeur sans chiffre plus petite, tons", () => {
  const cas = [
    [{ l: "Volume", v: "1,5\u00a0Ko" }, '<div class="x-kpi-v">1,5<span class="x-unite">Ko</span></div>'],
    [{ l: "Part", v: "< 1\u00a0%" }, '<div class="x-kpi-v">&lt; 1<span class="x-unite">%</span></div>'],
    [{ l: "Fichiers", v: "41\u00a0544" }, '<div class="x-kpi-v">41\u00a0544</div>'],
    [{ l: "État", v: "À valider", ton: "todo" }, '<div class="x-kpi-v x-sans-chiffre todo">À valider</div>'],
    [{ l: "Retenus", v: 12, ton: "rgpd" }, '<div class="x-kpi-v rgpd">12</div>'],
    [{ l: "Coût", v: "12 euros" }, '<div class="x-kpi-v">12 euros</div>'],
  ];
  for (const [k, attendu] of cas) {
    const html = RENDU.rendre({ kpi: [k] }, "bord");
    assert.ok(html.includes(attendu), `${JSON.stringify(k)} : ${html.match(/<div class="x-kpi-v[^]*?<\/div>/)?.[0]}`);
  }
  const cinq = RENDU.rendre({ kpi: [1, 2, 3, 4, 5].map((v) => ({ l: "n", v })) }, "bord");
  assert.match(cinq, /grid-template-columns:repeat\(4,/);
});

const ECRANS = [
  { id: "recherche", nom: "Rechercher", groupe: "Rechercher" },
  { id: "bord", nom: "Tableau de bord", court: "Vue d'ensemble", groupe: "Tableau de bord" },
  { id: "activite", nom: "Activité par entité", court: "Activité par entité", groupe: "Tableau de bord" },
  { id: "inventaire", nom: "Inventaire des fichiers", court: "Fichiers", groupe: "Inventaire" },
  { id: "exceptions", nom: "Non analysés", groupe: "Inventaire", pastille: 12 },
  { id: "personnelles", nom: "Données personnelles", groupe: "Données personnelles", pastille: 1234, ton: "rgpd" },
  { id: "revue", nom: "Revue des décisions", groupe: "Décisions", pastille: 3 },
  { id: "lots", nom: "Lots d'archivage", court: "Lots", groupe: "Archivage", pastille: 4 },
  { id: "archives", nom: "Archives", groupe: "Archivage" },
  { id: "fiche", nom: "Fiche du fichier", cache: true },
];

test("cadre : onglets groupés, compteurs, sous-onglets", () => {
  RENDU.poserEcrans(ECRANS);
  const html = RENDU.rendre({ titre: "Non analysés" }, "exceptions");
  const onglets = html.match(/<nav class="x-onglets">.*?<\/nav>/)[0];
  assert.equal(compter(onglets, "<a "), 6); // six groups, the hidden screen has none
  assert.match(onglets, /<a href="#inventaire" class="actif" aria-current="page">Inventaire<\/a>/); // a group of several counts nothing
  assert.match(onglets, /<a href="#personnelles" title="Données qui identifient une personne">Données personnelles <span class="x-compteur rgpd">1\u00a0234<\/span><\/a>/);
  assert.match(onglets, /<a href="#revue">Décisions <span class="x-compteur">3<\/span><\/a>/);
  assert.match(onglets, /<a href="#lots">Archivage<\/a>/); // even when its first screen has a counter
  assert.match(onglets, /data-palette title="Recherche rapide">Ctrl K<\/kbd>/);
  const sous = html.match(/<nav class="x-sous-onglets">.*?<\/nav>/)[0];
  assert.match(sous, /<a href="#inventaire">Fichiers<\/a><a href="#exceptions" class="actif" aria-current="page">Non analysés <span class="x-compteur">12<\/span><\/a>/);
  assert.doesNotMatch(RENDU.rendre({}, "revue"), /x-sous-onglets/); // a group of one screen
  RENDU.poserEcrans([]);
});

test("cadre : ce que le lecteur voit selon qui il est", () => {
  const peutTout = () => true;
  const sauf = (nom) => (o) => o !== nom;
  const cas = [
    // [description, present, absent]
    [{ moi: { mode: "libre", bascule: true, fermees: [] }, peut: peutTout }, ["data-mode-test", 'data-outil="Rapport"'], ["x-test\""]],
    [{ moi: { mode: "compte", nom: "<b>Claire</b>", role: "paie", fermees: ["santé"] } },
      ["<b>&lt;b&gt;Claire&lt;/b&gt;</b>", "Paie", "data-deconnexion", "Rôle Paie · 1 catégorie protégée"], ['data-outil="Rapport"']],
    [{ moi: { mode: "compte", nom: "A", role: "lecture", fermees: ["a", "b"] } }, ["Rôle Lecture · 2 catégories protégées"], []],
    [{ moi: { mode: "demo", demo: true, bascule: true, role: "dsi", rolesDemo: ["direction", "dsi"], site: "https://exemple.fr/" } },
      ['<option value="dsi" selected>DSI</option>', "Voir comme", 'href="https://exemple.fr/"'], ["data-mode-test", "data-deconnexion"]],
    [{ moi: { mode: "demo", demo: true, site: "javascript:alert(1)" } }, ['class="x-marque" href="#bord"'], ["javascript:"]],
    [{ moi: { mode: "libre", test: true, bascule: true }, peut: peutTout },
      ['<div class="x-racine test">', "<b>Mode test</b><span>— aucun fichier n'est déplacé</span>",
        'data-outil="Réinitialiser les données de test"', 'aria-checked="true" data-mode-test'], []],
    [{ moi: { mode: "libre", test: true, bascule: true }, peut: sauf("Réinitialiser les données de test") },
      ["<b>Mode test</b>"], ['data-outil="Réinitialiser les données de test"']],
    [{ moi: { mode: "libre", test: true, bascule: false } }, ["<b>Mode test</b>"], ["Réinitialiser les données de test"]],
    [{ lecture: true, etat: { dov: true, cloisonnement: "actif", serveur: "FS01", version: "1.2", analyse: 1709628060 }, serveurLecture: true },
      ['<div class="x-racine lecture">', "Dov configuré", 'title="Serveur analysé">FS01', "Sorvane 1.2", "Dernière analyse le 05/03/2024 09:41",
        "Console de démonstration — lecture seule"], ["Cloisonnement inactif", "Dov absent"]],
    [{ etat: { cloisonnement: "inactif" } },
      ['title="Qualification plafonnée sans clé Dov">Dov absent<span class="x-dov-local"> — classement local</span>',
        "Cloisonnement inactif<span class=\"x-cloison-detail\"> — aucun compte</span>", "Aucune analyse"], []],
  ];
  for (const [d, present, absent] of cas) {
    const html = RENDU.rendre(d, "bord");
    for (const p of present) assert.ok(html.includes(p), `${JSON.stringify(d)} devrait montrer ${p}`);
    for (const p of absent) assert.ok(!html.includes(p), `${JSON.stringify(d)} ne devrait pas montrer ${p}`);
  }
});

const ARCHIVER = {
  route: "archiver", titre: "Archiver un lot", engage: true, apres: "copie · relecture · comparaison · effacement",
  demande: [{ cle: "lot", libelle: "Lot" }, { cle: "qui", libelle: "Qui lance", facultatif: true }],
};
const ANALYSER = {
  route: "analyser", titre: "Analyser un dossier", apres: "Rien n'est déplacé.",
  demande: [{ cle: "racine", libelle: "Dossier à analyser", exemple: "\\\\serveur\\partage", dossier: true }],
};

test("dialogue d'action : étiquette, champs, note, boutons", () => {
  const cas = [
    [{ boite: { nom: "Archiver", outil: ARCHIVER, valeurs: { lot: 'L"1' }, erreur: "Lot : à remplir." } },
      ["<h3>Archiver un lot</h3><span class=\"x-tag x-tag-engage\">déplace des fichiers</span>", 'value="L&quot;1"',
        'Qui lance <span class="x-doux">(facultatif)</span>', "copie · relecture · comparaison · effacement", "Lot : à remplir.",
        ">Confirmer et lancer</button>", 'data-boite="blanc">Passe à blanc', 'data-boite="annuler">Annuler'], ["Mode test"]],
    [{ moi: { test: true }, boite: { nom: "Archiver", outil: ARCHIVER } },
      ['<span class="x-tag x-tag-test">Mode test</span>', "Aucun fichier déplacé"], ["déplace des fichiers", "copie · relecture"]],
    [{ moi: { test: true }, boite: { nom: "Valider", outil: { route: "valider", titre: "Valider un lot", demande: [] } } },
      ["Mode test", ">Lancer</button>"], ["Passe à blanc", "Confirmer"]],
    [{ parcourir: true, boite: { nom: "Analyser", outil: ANALYSER } },
      ['data-parcourir="racine">Parcourir…', 'placeholder="\\\\serveur\\partage"', 'spellcheck="false"', "Rien n'est déplacé.", ">Lancer</button>"],
      ["x-tag"]],
    [{ boite: { nom: "Analyser", outil: ANALYSER } }, [], ["Parcourir…"]],
    [{ boite: { nom: "Supprimer un compte", outil: { titre: "Supprimer un compte", confirmer: true, demande: [{ cle: "nom", libelle: "Compte" }] } } },
      [">Confirmer et lancer</button>"], ["Passe à blanc", "x-tag"]],
    [{ boite: { nom: "Changer de mot de passe", outil: { titre: "Changer de mot de passe", demande: [{ cle: "actuel", libelle: "Mot de passe actuel", secret: true }] } } },
      ['type="password"', 'autocomplete="new-password"'], []],
  ];
  for (const [d, present, absent] of cas) {
    const html = RENDU.rendre(d, "bord");
    for (const p of present) assert.ok(html.includes(p), `${d.boite.nom} devrait montrer ${p}`);
    for (const p of absent) assert.ok(!html.includes(p), `${d.boite.nom} ne devrait pas montrer ${p}`);
  }
});

test("bandes : progression pendant une tâche, message sinon", () => {
  const tache = { etat: "en_cours", nom: "Analyse", avancement: { phase: "Inventaire", fait: 2500, total: 3000, detail: "/srv/<a>" } };
  let html = RENDU.rendre({ tache, message: { ton: "ok", texte: "caché" }, peut: () => true }, "bord");
  assert.match(html, /<b>Inventaire<\/b><span class="x-num">2\u00a0500 sur 3\u00a0000<\/span><span class="x-doux x-progres-detail">\/srv\/&lt;a&gt;<\/span>/);
  assert.match(html, /<i style="width:83.3%">/);
  assert.match(html, /data-outil="Interrompre"/);
  assert.doesNotMatch(html, /caché/); // no message while a task runs
  html = RENDU.rendre({ tache: { etat: "en_cours", nom: "Recherche de doublons", avancement: { fait: 7 } }, peut: () => false }, "bord");
  assert.match(html, /<b>Recherche de doublons<\/b><span class="x-num">7<\/span>/);
  assert.doesNotMatch(html, /x-progres-jauge|Interrompre/);
  html = RENDU.rendre({ tache: { etat: "terminee" }, message: { ton: "erreur", texte: "Lot <x> introuvable" } }, "bord");
  assert.match(html, /<div class="x-bande refus" role="status"><b>Refusé<\/b><span>Lot &lt;x&gt; introuvable<\/span>/);
  assert.match(RENDU.rendre({ message: { ton: "ok", texte: "Lot créé" } }, "bord"), /<b>Fait<\/b><span>Lot créé<\/span>/);
});

test("carte de liste : outils, sélection, vide, pied", () => {
  const bloc = { type: "tableau", liste: true, colonnes: [{ t: "Nom" }], lignes: [["a"], ["b"]] };
  const d = {
    blocs: [bloc], onglets: [{ t: "Tous", n: 1234, actif: true }, { t: "À archiver", n: 2, cle: "archiver" }],
    recherche: "Rechercher un fichier…", exporter: "api/fichiers?format=csv", proteges: 2, compte: "2 fichiers",
    detail: { nom: "a.pdf", ext: ".pdf", chemin: "\\\\srv\\a.pdf", badge: "À archiver", ton: "arch", actions: [{ t: "Ouvrir la fiche", p: true, fiche: 9 }] },
  };
  let html = RENDU.rendre(d, "inventaire");
  for (const p of ['<a data-onglet="0" class="actif" aria-current="true">Tous <span class="x-compteur">1\u00a0234</span>',
    'title="Masqués pour votre rôle">', "2 protégés", 'href="api/fichiers?format=csv" download title="Exporter la liste (CSV)"',
    'placeholder="Rechercher un fichier…"', "<span>2 fichiers</span>", '<aside class="x-carte x-detail">', 'data-fiche="9">Ouvrir la fiche']) {
    assert.ok(html.includes(p), p);
  }
  // checked rows replace the filters
  html = RENDU.rendre({ ...d, selection: { n: 3, outils: ["Proposer à l'archivage", "Garder sur place", "Archiver"] }, peut: (o) => o !== "Archiver" }, "inventaire");
  assert.ok(html.includes("<b>3</b> fichiers sélectionnés"));
  assert.ok(html.includes('class="x-btn x-op p" data-outil="Proposer à l\'archivage"'));
  assert.ok(html.includes('class="x-btn x-op" data-outil="Garder sur place"'));
  assert.ok(!html.includes('data-outil="Archiver"') && !html.includes("data-onglet") && html.includes("Désélectionner"));
  assert.ok(RENDU.rendre({ ...d, selection: { n: 1, outils: [] } }, "inventaire").includes("<b>1</b> fichier sélectionné<"));
  // an empty list: no table, no detail, the filter's removal when a filter is active
  html = RENDU.rendre({ ...d, filtre: true }, "inventaire", { vide: true });
  assert.ok(html.includes("Aucun résultat") && html.includes("data-sans-filtre") && !html.includes("<table") && !html.includes("x-detail"));
  assert.ok(!RENDU.rendre({ ...d, blocs: [{ ...bloc, lignes: [] }] }, "inventaire").includes("Retirer le filtre"));
  // footer: pagination, else the row count
  html = RENDU.rendre({ blocs: [{ ...bloc, pagination: { de: "1 201 à 1 234", sur: "1 234", pages: [1, 2, "…", 12, 13], courante: 13 } }] }, "inventaire");
  assert.ok(html.includes('1 201 à 1 234 sur <b>1 234</b>') && html.includes('<span class="x-ellipse">…</span>') &&
    html.includes('<a data-page="13" class="actif" aria-current="page">13</a>'));
  assert.ok(RENDU.rendre({ blocs: [bloc] }, "inventaire").includes("<span>2 lignes</span>"));
});

test("zone de travail : brut, avant, blocs en grille", () => {
  assert.ok(RENDU.rendre({ brut: "<p>tableau de bord</p>", kpi: [{ l: "x", v: 1 }] }, "bord").includes("<main class=\"x-principal\"><div class=\"x-tete\"><h1 class=\"x-titre\"></h1></div><p>tableau de bord</p>"));
  const html = RENDU.rendre({
    avant: "<div id=avant></div>",
    blocs: [{ type: "alerte", html: "<b>Attention</b>" }, { type: "paires", titre: "Index", items: [["Fichier", "/x.db", "mono"]] },
      { type: "tableau", titre: "Nature d'après", moitie: true, haut: true, colonnes: [{ t: "Source" }], lignes: [["Dov"]] },
      { type: "repartition", entetes: ["Âge", "Fichiers", "Volume", "% du volume"], items: [{ l: "> 10 ans", a: 3, b: 1536, pc: 0.3, ton: "arch" }] },
      { type: "bandeau", titre: "Doublons", items: [["Groupes", "3"]] }, { type: "tableau", colonnes: [{ t: "A" }], lignes: [] }],
  }, "audit");
  assert.ok(html.indexOf("<div id=avant></div>") < html.indexOf('<div class="x-grille">'));
  for (const p of ['<div class="x-plein x-bande alerte"><b>Attention</b></div>', '<section class="x-carte x-moitie"><h3>Index</h3>',
    "<section class=\"x-carte x-moitie x-haut\"><h3>Nature d'après</h3>",
    '<i class="arch" style="width:0.3%"></i><span>&lt;\u00a01\u00a0%</span>', '<td class="n">1,5\u00a0Ko</td>',
    '<section class="x-carte x-moitie"><h3>Doublons</h3>', '<section class="x-carte x-plein"><div class="x-table-cadre">']) {
    assert.ok(html.includes(p), p);
  }
});

test("tables fixes : tons, rôles, termes", () => {
  assert.deepEqual({ ...RENDU.TONS }, { arch: "neutre", neutre: "neutre", rgpd: "rgpd", ok: "ok", todo: "todo", dep: "dep" });
  assert.equal(RENDU.ROLES.comptabilite, "Comptabilité");
  assert.equal(Object.keys(RENDU.TERMES).length, 21);
  assert.equal(RENDU.TERMES["En trop"], "Place occupée par les copies");
  assert.equal(RENDU.e('<a href="x">'), "&lt;a href=&quot;x&quot;&gt;");
  assert.equal(RENDU.tuile("<PDF>"), '<span class="x-tuile">&lt;PDF&gt;</span>');
  // a role the table lacks shows its key; an unknown tone is neutral
  assert.ok(RENDU.rendre({ moi: { mode: "compte", nom: "A", role: "stagiaire" } }, "bord").includes('<span class="x-qui-role">stagiaire</span>'));
  assert.ok(RENDU.tableau({ colonnes: [{ t: "X" }], lignes: [[{ b: "B", ton: "violet" }]] }).includes('class="x-badge neutre"'));
  // nothing drawn carries a script or an event attribute
  const tout = RENDU.rendre({ moi: { mode: "libre", test: true, bascule: true }, boite: { nom: "Archiver", outil: ARCHIVER }, kpi: [{ l: "a", v: 1 }] }, "bord");
  assert.deepEqual(dangereux(tout), []);
  assert.deepEqual(dangereux('<td title="x"><img src=x onerror=alert(1)></td>'), ["<img src=x onerror=alert(1)>"]);
});
