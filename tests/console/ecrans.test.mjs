// The console's screen list ECRANS where it is a pure function of the state and
// the page: who sees which screen and its counters, the list pagination, the
// sort in the page, the move cell, a lot's state, dollars, the journal's tabs
// and totals, and screens drawn from a state that lacks everything. noyau.js,
// rendu.js and ecrans.js are loaded as the page loads them, in a vm context.
process.env.TZ = "Europe/Paris";

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const lire = (f) => readFileSync(new URL(`../../internal/web/console/${f}`, import.meta.url), "utf8");
const contexte = vm.createContext({});
vm.runInContext(lire("noyau.js") + "\n" + lire("rendu.js") + "\n" + lire("ecrans.js") +
  "\nthis.N = N; this.RENDU = RENDU; this.ECRANS = ECRANS;", contexte);
const { ECRANS, RENDU } = contexte;
const NB = "\u00a0";
const plain = (v) => JSON.parse(JSON.stringify(v));

test("liste : écrans vus selon le lecteur", () => {
  const ids = (moi, etat) => ECRANS.liste(etat, moi).map((s) => s.id);
  const tous = ECRANS.LISTE.map((s) => s.id);
  const sans = (...x) => tous.filter((id) => !x.includes(id));
  const cas = [
    // [reader, expected ids]
    [{ mode: "libre" }, sans("comptes")],
    [{ mode: "jeton", gereComptes: true }, tous],
    [{ mode: "compte", role: "admin", gereComptes: true }, tous],
    [{ mode: "compte", role: "lecture" }, sans("comptes", "parametres")],
    [{ mode: "compte", role: "paie", fermees: ["sante"] }, sans("comptes", "parametres", "audit")],
    [{ mode: "demo", demo: true, role: "admin" }, sans("comptes", "parametres")],
    [null, sans("comptes", "parametres")],
  ];
  for (const [moi, attendu] of cas) assert.deepEqual(ids(moi), attendu, JSON.stringify(moi));
});

test("liste : compteurs non nuls, seul celui des données personnelles en rouge", () => {
  const etat = { resume: { sensibles: 3, aDecider: 0, exceptions: 12 }, lots: [{}, {}] };
  const vus = plain(ECRANS.liste(etat, { mode: "libre" })).filter((s) => s.pastille);
  assert.deepEqual(vus.map((s) => [s.id, s.pastille, s.ton ?? ""]),
    [["exceptions", 12, ""], ["personnelles", 3, "rgpd"], ["lots", 2, ""]]);
  // Without a state: the filtered list as is, and LISTE itself untouched.
  assert.ok(ECRANS.liste(null, { mode: "libre" }).every((s) => !s.pastille));
  ECRANS.liste(etat, { mode: "libre" });
  assert.ok(ECRANS.LISTE.every((s) => !s.pastille));
});

test("administre", () => {
  const cas = [
    [null, false], [{ mode: "libre" }, true], [{ mode: "jeton" }, true], [{ mode: "compte", role: "admin" }, true],
    [{ mode: "compte", role: "dsi" }, false], [{ mode: "demo", demo: true, role: "admin" }, false],
  ];
  for (const [moi, attendu] of cas) assert.equal(ECRANS.administre(moi), attendu, JSON.stringify(moi));
});

test("pagination de 100 lignes", () => {
  const cas = [
    // [total, page, rows shown, footer, pages]
    [1234, 13, 34, `1${NB}201 à 1${NB}234`, [1, 2, "…", 12, 13]],
    [1234, 1, 100, "1 à 100", [1, 2, "…", 12, 13]],
    [1234, 6, 100, "501 à 600", [1, 2, "…", 5, 6, 7, "…", 12, 13]],
    [1234, 3, 100, "201 à 300", [1, 2, 3, 4, "…", 12, 13]],
    [700, 4, 100, "301 à 400", [1, 2, 3, 4, 5, 6, 7]],
  ];
  for (const [total, page, montres, de, pages] of cas) {
    const p = plain(ECRANS.pagination(total, page, montres));
    assert.equal(p.de, de, `${total} p${page}`);
    assert.deepEqual(p.pages, pages, `${total} p${page}`);
    assert.equal(p.courante, page);
  }
  assert.equal(ECRANS.pagination(1234, 13, 34).sur, `1${NB}234`);
  assert.equal(ECRANS.pagination(40, 1, 40), null, "tout sur la page 1 : pas de pagination");
});

test("trierLocal : français sans casse ni accents, chiffres en nombres, manquant = 0, clé inconnue = ordre reçu", () => {
  const l = [{ nom: "Été 10", n: 3 }, { nom: "azur", n: 10 }, { nom: "ete 9" }, { nom: "Zèbre", n: 2 }];
  const cles = { nom: "nom", n: "n" };
  const noms = (tri, sens) => ECRANS.trierLocal(l, tri, sens, cles).map((x) => x.nom);
  assert.deepEqual(noms("nom", "asc"), ["azur", "ete 9", "Été 10", "Zèbre"]);
  assert.deepEqual(noms("nom", "desc"), ["Zèbre", "Été 10", "ete 9", "azur"]);
  assert.deepEqual(noms("n", "asc"), ["ete 9", "Zèbre", "Été 10", "azur"]);
  assert.deepEqual(noms("n", "desc"), ["azur", "Été 10", "Zèbre", "ete 9"]);
  assert.deepEqual(noms("inconnu", "desc"), ["Été 10", "azur", "ete 9", "Zèbre"]);
  assert.deepEqual(noms("", "asc"), ["Été 10", "azur", "ete 9", "Zèbre"]);
  // A text against a number compares as text.
  assert.deepEqual(ECRANS.trierLocal([{ v: "b" }, { v: 10 }, { v: 9 }], "v", "asc", { v: "v" }).map((x) => x.v), [9, 10, "b"]);
});

test("déplacement : renommage, changement de dossier, un seul chemin, séparateur du chemin", () => {
  const cas = [
    [["Partage\\Compta\\a.pdf", "Partage\\Compta\\b.pdf"], { nom: "b.pdf", source: "a.pdf", cible: "Partage\\Compta" }],
    [["Partage\\Compta\\2019\\f.pdf", "Archives\\Compta\\2019\\f.pdf"], { nom: "f.pdf", source: "Partage\\Compta\\2019", cible: "Archives\\…" }],
    [["/srv/partage/rh/x.txt", "/srv/archives/y.txt"], { nom: "y.txt", source: "/srv/partage/rh", cible: "/srv/archives" }],
    [["/srv/partage/rh/x.txt", ""], { nom: "x.txt", source: "/srv/partage/rh", cible: "—" }],
    [["", "/srv/archives/rh/x.txt"], { nom: "x.txt", source: "—", cible: "/srv/archives/rh" }],
    [["", ""], { nom: "—", source: "—", cible: "—" }],
  ];
  for (const [[avant, apres], attendu] of cas) assert.deepEqual(plain(ECRANS.deplacement(avant, apres)), attendu, `${avant} → ${apres}`);
});

test("état d’un lot", () => {
  const cas = [
    [{ n: 10, archives: 10 }, "Archivé", "ok"],
    [{ n: 10, archives: 3 }, "Archivé en partie", "todo"],
    [{ n: 10, restaures: 10 }, "Restitué", "neutre"],
    [{ n: 10, valide: 1700000000 }, "Validé", "ok"],
    [{ n: 0 }, "À valider", "todo"],
    [{}, "À valider", "todo"],
  ];
  for (const [lot, t, ton] of cas) assert.deepEqual(plain(ECRANS.etatLot(lot)), { t, ton }, JSON.stringify(lot));
});

test("dollars jamais convertis", () => {
  const cas = [[0.004, "moins de 0,01 $"], [0, "0,00 $"], [0.01, "0,01 $"], [12.345, "12,35 $"], [1234.5, `1${NB}234,50 $`],
    [undefined, "0,00 $"]];
  for (const [v, t] of cas) assert.equal(ECRANS.dollars(v), t, String(v));
});

test("journal : onglets et totaux, connexions à part, genre hors table sous sa clé", () => {
  const compte = { scan: 5, archivage: 7, connexion: 4, connexion_refusee: 1, genre_nouveau: 2, decision: 2 };
  const t = plain(ECRANS.totauxJournal(compte));
  assert.equal(t.tout, 21);
  assert.equal(t.connexions, 5);
  assert.equal(t.activite, 16);
  assert.equal(t.dominant, "archivage");
  const d = plain(ECRANS.E.journal({}, { compte, entrees: [], page: 1 }));
  assert.deepEqual(d.onglets.map((o) => [o.t, o.n, o.cle]), [
    ["Activité", 16, ""], ["Archivage", 7, "archivage"], ["Inventaire", 5, "scan"], ["Décision humaine", 2, "decision"],
    ["genre_nouveau", 2, "genre_nouveau"], ["Connexions", 5, "connexions"], ["Tout", 21, "tout"]]);
  assert.equal(d.sous, "21 entrées");
  // Without sign-ins there is no "Connexions" tab; the state's counts serve without the page's.
  const sans = plain(ECRANS.E.journal({ journal: { scan: 1 } }, { entrees: [] }));
  assert.deepEqual(sans.onglets.map((o) => o.t), ["Activité", "Inventaire", "Tout"]);
});

test("journal : cellules Quoi, Qui, Fichier", () => {
  const entrees = [
    { quoi: "archivage", qui: "léa", avant: "/p/rh/a.pdf", apres: "/arch/rh/a.pdf", fichier: 4 },
    { quoi: "gel", detail: "Document protégé — Paie", avant: "/p", fichier: 9 },
    { quoi: "scan", detail: "archiver", test: true },
    { quoi: "connexion_refusee", qui: "x" },
    { quoi: "genre_nouveau" },
  ];
  const d = plain(ECRANS.E.journal({}, { compte: { archivage: 3, gel: 1 }, entrees }));
  const l = d.blocs[0].lignes;
  assert.deepEqual(l[0][1], { t: "Archivage" }, "genre dominant en texte");
  assert.deepEqual(l[0][3], { t: "a.pdf", fiche: 4 });
  assert.deepEqual(l[1][1], { b: "Gel", ton: "rgpd" }, "exception en badge");
  assert.deepEqual(l[1][3], { t: "Document protégé — Paie", cadenas: true, fiche: 9 });
  assert.equal(l[1][4].t, "/p");
  assert.deepEqual(l[2][1], { t: "Inventaire", pill: "test" });
  assert.deepEqual(l[2][2], { t: "Analyse", doux: true });
  assert.deepEqual(l[2][3], { t: "À archiver", doux: true });
  assert.deepEqual(l[3][1], { b: "Connexion refusée", ton: "rgpd" });
  assert.deepEqual(l[4][1], { t: "genre_nouveau" });
  assert.deepEqual(l[4][2], { t: "—", doux: true });
  assert.deepEqual(l[4][3], { t: "—", doux: true });
});

test("inventaire : onglets dans l’ordre des décisions, Non analysés seulement s’il y en a, Raison sous cet onglet", () => {
  const etat = { resume: { n: 10, exceptions: 2 }, decisions: [{ cle: "garder", n: 3 }, { cle: "archiver", n: 7 }] };
  const d = plain(ECRANS.E.inventaire(etat, { filtre: "non_analyse", lignes: [{ id: 1, nom: "a.zip", ext: "zip", lecture: "archive" }] }));
  assert.deepEqual(d.onglets.map((o) => [o.t, o.cle, o.actif]),
    [["Tous", "", false], ["À archiver", "archiver", false], ["Reste sur place", "garder", false], ["Non analysés", "non_analyse", true]]);
  assert.deepEqual(d.blocs[0].colonnes.map((c) => c.t), ["", "Nom", "Emplacement", "Taille", "Modifié", "Raison"]);
  const sans = plain(ECRANS.E.inventaire({ resume: { n: 3 } }, {}));
  assert.ok(!sans.onglets.some((o) => o.cle === "non_analyse"));
  assert.equal(sans.blocs[0].colonnes.at(-1).t, "Décision");
});

test("revue : case absente sur une ligne masquée, case d’en-tête cochée seulement quand tout l’est", () => {
  const lignes = [{ id: 1, nom: "a" }, { id: 2, nom: "Document protégé — Paie", masque: true }, { id: 3, nom: "c" }];
  const cas = [[[1], false], [[1, 3], true], [[], false]];
  for (const [coches, toutes] of cas) {
    const d = plain(ECRANS.E.revue({}, { lignes, coches }));
    const b = d.blocs[0];
    assert.equal(b.colonnes[0].toutes, toutes, JSON.stringify(coches));
    assert.deepEqual(b.lignes.map((l) => l[0]), [{ coche: coches.includes(1) }, { t: "" }, { coche: coches.includes(3) }]);
    assert.deepEqual(b.lignes[1][1], { t: "Document protégé — Paie", fort: true, fiche: 2, cadenas: true });
  }
  // A reader who may not decide gets no check-box column.
  const sans = plain(ECRANS.E.revue({}, { lignes, peut: () => false }));
  assert.equal(sans.blocs[0].colonnes[0].t, "Nom");
});

test("doublons avant toute recherche, lots triés dans la page", () => {
  const d = plain(ECRANS.E.doublons({}, { groupes: [], n: 0, exporter: "api/doublons?format=csv" }));
  assert.equal(d.sous, "recherche non lancée");
  assert.deepEqual(d.kpi, []);
  assert.equal(d.exporter, "");
  const lots = [{ id: 1, nom: "B", n: 3, archives: 3 }, { id: 2, nom: "a", n: 0 }, { id: 3, nom: "C", n: 8 }];
  const noms = (page) => plain(ECRANS.E.lots({ lots }, page)).blocs[0].lignes.map((l) => l.cellules[0].t);
  assert.deepEqual(noms({}), ["B", "a", "C"]);
  assert.deepEqual(noms({ tri: "nom" }), ["a", "B", "C"]);
  assert.deepEqual(noms({ tri: "n", sens: "desc" }), ["C", "B", "a"]);
  const l = plain(ECRANS.E.lots({ lots }, {})).blocs[0].lignes;
  assert.deepEqual(l.map((x) => [x.ref, x.cellules[7].b]), [["1", "Archivé"], ["2", "À valider"], ["3", "À valider"]]);
});

test("paramètres : dix blocs dans l’ordre, dollars, voie des mails", () => {
  const donnees = { politique: { nom: "Standard", seuil: 0.8 }, dov: { derniere: { dollars: 0.004, sources: [{ source: "Dov", n: 2 }] } },
    courrier: { hote: "smtp.exemple.fr", port: 587, securite: "starttls", mdp: true } };
  const d = plain(ECRANS.E.parametres({}, { donnees }));
  assert.deepEqual(d.blocs.map((b) => b.titre), ["Politique", "Dov — dernière analyse", "Nature d'après", "Index", "Envoi des mails",
    "Durées de conservation", "Coût du stockage", "Dossier analysé et destinations", "Cloisonnement", "Dossiers exclus"]);
  const paires = Object.fromEntries(d.blocs[1].items.map((p) => [p[0], p[1]]));
  assert.equal(paires["Coût estimé"], "moins de 0,01 $");
  assert.equal(paires["Plafond par analyse"], "aucun");
  assert.deepEqual(d.blocs[4].items.slice(0, 3).map((p) => p[1]), ["SMTP smtp.exemple.fr:587", "Envoi de mail non configuré", "STARTTLS"]);
  assert.deepEqual(d.blocs[6].items, [["Prix du stockage", "non renseigné"]]);
});

test("un état qui manque de tout se dessine avec des 0 et des tirets, et le texte du serveur reste du texte", () => {
  const piege = 'a&b <img src=x onerror=alert(1)>.pdf';
  const page = { lignes: [{ id: 1, nom: piege, dossier: '"x"', ext: "pdf" }], entrees: [{ quoi: "<b>", apres: `"x"/${piege}` }],
    fichiers: [{ id: 1, nom: piege }], lot: { id: 1, nom: piege }, dossiers: [{ chemin: piege }], groupes: [{ nom: piege, chemins: [piege] }] };
  for (const id of Object.keys(ECRANS.E)) {
    for (const [etat, p] of [[{}, {}], [undefined, undefined], [{}, page]]) {
      const d = ECRANS.E[id](etat, p);
      const html = RENDU.rendre(Object.assign({}, d, { moi: {} }), id);
      const balises = html.replace(/="[^"]*"/g, "").match(/<[^>]*>/g) ?? [];
      assert.deepEqual(balises.filter((t) => /^<(script|img)|\son[a-z]+/i.test(t)), [], id);
    }
  }
  const inv = plain(ECRANS.E.inventaire({}, {}));
  assert.equal(inv.sous, "0 fichiers · 0 dossiers");
  assert.deepEqual(inv.kpi.map((k) => k.v), ["0", `0${NB}o`, `0${NB}o`, "0"]);
  const lots = plain(ECRANS.E.lots({ lots: [{}] }, {}));
  assert.deepEqual(lots.blocs[0].lignes[0].cellules.map((c) => c.t ?? c.b), ["", "—", "0", `0${NB}o`, "", "—", "—", "À valider"]);
});

test("tableau de bord : date longue, choix d’entité dès deux entités, corps de BORD sur l’état de l’entité", () => {
  const ctx = vm.createContext({});
  vm.runInContext(lire("noyau.js") + "\n" + lire("ecrans.js") +
    "\nvar BORD = { rendre: function (e, f) { return 'corps ' + e.nom + ' ' + f; } }; this.ECRANS = ECRANS;", ctx);
  const analyse = new Date(2026, 8, 23, 10).getTime() / 1000;
  const d = plain(ctx.ECRANS.E.bord({ analyse, nom: "global" }, { entites: ["A", "B"], entite: "B", etatEntite: { nom: "B" } }));
  assert.equal(d.sous, "analyse du 23 septembre 2026");
  assert.deepEqual(d.choix.options.map((o) => o.t), ["Toutes", "A", "B"]);
  assert.equal(d.choix.valeur, "B");
  assert.equal(d.brut, "corps B true");
  const seul = plain(ctx.ECRANS.E.bord({}, { entites: ["A"], peut: () => false }));
  assert.equal(seul.sous, "aucune analyse");
  assert.equal(seul.choix, undefined);
  assert.equal(seul.brut, "corps undefined false");
  // Without GED the forwarded screens are empty screens with their title.
  assert.deepEqual(plain(ctx.ECRANS.E.comptes({}, {})), { titre: "Comptes et rôles" });
});
