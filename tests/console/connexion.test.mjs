// The sign-in card's criteria over the table of cases that the server's tests
// read too, the account name as the server makes it, the card's views, and the
// accounts screen's description; ged.js loaded as the page loads it, after N.
process.env.TZ = "Europe/Paris";

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const lire = (p) => readFileSync(new URL(p, import.meta.url), "utf8");
const contexte = vm.createContext({});
vm.runInContext(lire("../../internal/web/console/noyau.js") + "\n" + lire("../../internal/web/console/ged.js") + "\nthis.N = N; this.GED = GED;", contexte);
const { GED } = contexte;
// Values from the script's realm, compared as plain data.
const pur = (v) => JSON.parse(JSON.stringify(v));
const table = JSON.parse(lire("../../internal/comptes/criteres_cas.json"));

test("critères : la table partagée avec le serveur", () => {
  assert.ok(table.cas.length >= 10);
  for (const c of table.cas) {
    const l = pur(GED.criteres(c.mdp, c.nom, c.email));
    assert.deepEqual(l.map((x) => x.cle), ["longueur", "casse", "chiffre", "nom"]);
    assert.deepEqual(l.map((x) => x.ok), c.ok, `« ${c.mdp} » nom « ${c.nom} » e-mail « ${c.email} »`);
  }
});

test("critères : libellés et confirmation identique, propre à la page", () => {
  const l = pur(GED.criteres("Ab1defghijkl", "", "lea@exemple.fr", "Ab1defghijkl "));
  assert.deepEqual(l.map((x) => x.libelle), ["12 caractères au moins", "Minuscule et majuscule", "Chiffre ou symbole",
    "Sans le nom du compte", "Confirmation identique"]);
  assert.equal(l[4].ok, false);
  assert.equal(GED.criteres("Ab1defghijkl", "", "", "Ab1defghijkl")[4].ok, true);
  assert.equal(GED.criteres("", "", "", "")[4].ok, false);
});

test("nom du compte : comme le serveur le fait", () => {
  for (const [nom, email, attendu] of [
    [" Claire ", "claire@exemple.fr", "Claire"], ["", "claire@exemple.fr", "claire"], ["c@x.fr", "claire@exemple.fr", "claire"],
    [" c@x.fr ", "", "c"], ["", "", ""],
  ]) assert.equal(GED.nomDeCompte(nom, email), attendu, `${nom} / ${email}`);
});

const vue = (vue, info = {}, c = {}) => GED.connexion({ vue, erreur: "", info: "", email: "", garder: false, googleAttente: false, ...c }, info);

test("carte : champs, boutons et liens de chaque vue, avec et sans envoi de mail", () => {
  const cas = [
    ["connexion", true, ['data-connexion="connexion"', 'name="email"', 'name="mdp"', 'name="garder"', "30 jours sur ce poste", "Se connecter",
      "Recevoir un code par mail", "Mot de passe oublié ?", "Code d'invitation"], ["<h2", "Continuer avec Google"]],
    ["connexion", false, ["Se connecter"], ["Recevoir un code par mail"]],
    ["oubli", true, ["Mot de passe oublié", 'name="email"', "Envoyer le code", "J'ai un code", "Retour"], ["Envoi de mail non configuré"]],
    ["oubli", false, ["Envoi de mail non configuré — un administrateur peut réinitialiser votre mot de passe", "J'ai un code"],
      ['type="submit"', 'name="email"']],
    ["code", false, ["Connexion par code", "Envoi de mail non configuré — connectez-vous avec le mot de passe"], ['type="submit"']],
    ["code-saisie", true, ["Connexion par code", "Code reçu par mail", 'maxlength="9"', 'autocomplete="one-time-code"', 'name="garder"',
      "Nouveau code"], []],
    ["nouveau", true, ["Nouveau mot de passe", 'name="code"', 'name="confirmation"', "data-criteres", "Enregistrer", "Nouveau code"], []],
    ["invitation", true, ["Invitation", 'placeholder="Prénom Nom"', "Code d'invitation", "Créer le compte", "data-criteres"], ["Mot de passe oublié"]],
  ];
  for (const [v, courrier, oui, non] of cas) {
    const html = vue(v, { courrier });
    for (const t of oui) assert.ok(html.includes(t), `${v} (${courrier}) : ${t}`);
    for (const t of non) assert.ok(!html.includes(t), `${v} (${courrier}) sans ${t}`);
  }
});

test("carte : le bloc Google, son attente, l'erreur et l'adresse gardée échappées", () => {
  contexte.GOOGLE = { possible: (r) => !!r.google && !!r.googleWeb, prendreRetour: () => null };
  const info = { google: true, googleWeb: true };
  assert.ok(vue("connexion", info).includes("Continuer avec Google"));
  assert.ok(vue("invitation", info).includes("Continuer avec Google"));
  assert.ok(!vue("oubli", info).includes("Continuer avec Google"));
  assert.ok(!vue("connexion", { google: true }).includes("Continuer avec Google"));
  const attente = vue("connexion", info, { googleAttente: true });
  assert.ok(attente.includes("En attente de Google…") && attente.includes("data-cx-google-annuler") && attente.includes("disabled"));
  const x = '<img src=x onerror=alert(1)>';
  const html = vue("connexion", {}, { erreur: x, email: x });
  assert.ok(!html.includes("<img"));
  assert.ok(html.includes("&lt;img src=x onerror=alert(1)&gt;"));
  delete contexte.GOOGLE;
});

const donnees = {
  comptes: [
    { id: 1, nom: "Claire", email: "claire@exemple.fr", role: "admin", google: true, mdp: true, cree: 1700000000, connexion: 1710000000 },
    { id: 2, nom: "paie1", email: "", role: "paie", google: false, mdp: true, cree: 1700000000, connexion: 0 },
    { id: 3, nom: "Léa", email: "lea@exemple.fr", role: "paie", google: false, mdp: false, cree: 1700000000, connexion: 0 },
  ],
  invitations: [
    { email: "marc@exemple.fr", role: "dsi", nom: "", par: "Claire", cree: 1700000000, expire: 1700600000, expiree: true, envoye: false },
  ],
  roles: ["admin", "direction", "paie", "comptabilite", "dsi", "lecture"],
  cloisonnement: [{ libelle: "bulletins de paie", roles: ["admin", "paie"] }],
  courrier: false,
};
const admin = { mode: "compte", role: "admin", nom: "Claire", gereComptes: true };

test("comptes : sous-titre, actions, onglets, lignes et gestes", () => {
  const d = pur(GED.comptesEcran({}, { donnees, filtre: "" }, admin));
  assert.equal(d.titre, "Comptes et rôles");
  assert.equal(d.sous, "3 comptes · 1 invitation · 1 catégories protégées · envoi de mail non configuré");
  assert.deepEqual(d.actions.map((a) => a.outil || a.t), ["Inviter", "Changer le rôle", "Supprimer un compte"]);
  assert.deepEqual(d.onglets.map((o) => [o.t, o.n, o.cle, o.actif]), [["Tous", 3, "", true], ["Admin", 1, "admin", false],
    ["Direction", 0, "direction", false], ["Paie", 2, "paie", false], ["Comptabilité", 0, "comptabilite", false], ["DSI", 0, "dsi", false],
    ["Lecture", 0, "lecture", false]]);
  assert.equal(d.compte, "3 comptes");
  const [liste, invit, qui] = d.blocs;
  assert.deepEqual(liste.lignes.map((l) => l.cellules[3].t), ["Google · Mot de passe", "Mot de passe", "—"]);
  assert.deepEqual(liste.lignes[1].cellules[1], { t: "Sans adresse", doux: true });
  assert.equal(liste.lignes[1].cellules[5].t, "—");
  assert.deepEqual(JSON.parse(JSON.stringify(liste.lignes[1].cellules[6].gestes)), [
    { t: "Réinitialiser", outil: "Réinitialiser le mot de passe", imp: { nom: "paie1" } },
    { t: "Ajouter l'adresse", outil: "Adresse e-mail", imp: { nom: "paie1" } }]);
  assert.deepEqual(JSON.parse(JSON.stringify(liste.lignes[0].cellules[6].gestes)).map((g) => g.imp), [{ nom: "claire@exemple.fr" }]);
  assert.equal(invit.titre, "Invitations en attente");
  assert.deepEqual(JSON.parse(JSON.stringify(invit.lignes[0].slice(0, 5))), [{ t: "marc@exemple.fr", fort: true }, { t: "DSI" },
    { t: "Claire" }, { t: "Code remis" }, { b: "Expirée", ton: "todo" }]);
  assert.equal(qui.titre, "Qui ouvre quoi");
  assert.equal(qui.lignes[0][0].t, "Bulletins de paie");
  assert.deepEqual(JSON.parse(JSON.stringify(qui.lignes[0].slice(1, 3))), [{ b: "Ouvre", ton: "ok" }, { t: "Voit l'existence", doux: true }]);
});

test("comptes : un onglet de rôle filtre dans la page, un lecteur sans gestion n'a ni actions ni gestes", () => {
  const d = pur(GED.comptesEcran({}, { donnees, filtre: "paie" }, admin));
  assert.deepEqual(d.blocs[0].lignes.map((l) => l.cellules[0].t), ["paie1", "Léa"]);
  assert.equal(d.compte, "2 comptes");
  assert.equal(d.onglets.find((o) => o.actif).cle, "paie");
  const un = GED.comptesEcran({}, { donnees, filtre: "admin" }, admin);
  assert.equal(un.compte, "1 compte");
  const lecteur = pur(GED.comptesEcran({}, { donnees: { comptes: donnees.comptes } }, { mode: "compte", role: "admin" }));
  assert.deepEqual(lecteur.actions, []);
  assert.equal(lecteur.lectureComptes, true);
  assert.equal(d.lectureComptes, false);
  assert.equal(lecteur.blocs.length, 2);
  assert.equal(lecteur.sous, "3 comptes · 0 catégories protégées");
  assert.deepEqual(lecteur.onglets.map((o) => o.t), ["Tous", "Admin", "Direction", "Paie", "Comptabilité", "DSI", "Lecture"]);
  const vide = GED.comptesEcran({}, {}, admin);
  assert.equal(vide.sous, "0 comptes · 0 catégories protégées");
});

// google.js loaded at an address: what prendreRetour gives and the address it leaves.
function googleA(adresse, fenetre = {}) {
  const u = new URL(adresse);
  const ctx = { URLSearchParams, location: { search: u.search, pathname: u.pathname, hash: u.hash }, remplacee: null, window: fenetre };
  ctx.history = { state: null, replaceState: (s, t, a) => { ctx.remplacee = a; } };
  vm.runInContext(lire("../../internal/web/console/google.js") + "\nthis.GOOGLE = GOOGLE;", vm.createContext(ctx));
  return { G: ctx.GOOGLE, remplacee: ctx.remplacee };
}

test("Google : l'issue lue une fois dans l'adresse, puis l'adresse sans sa requête", () => {
  for (const [adresse, attendu, reste] of [
    ["http://h/?google=ok#bord", { ok: true, erreur: "" }, "/#bord"],
    ["http://h/?google=inconnu", { ok: false, erreur: "Aucun compte pour cette adresse" }, "/"],
    ["http://h/?google=expire#recherche", { ok: false, erreur: "Connexion Google expirée — recommencez" }, "/#recherche"],
    ["http://h/?google=autre", { ok: false, erreur: "Adresse liée à un autre compte Google" }, "/"],
    ["http://h/?google=installe", { ok: false, erreur: "Installation déjà faite" }, "/"],
    ["http://h/?google=n-importe", { ok: false, erreur: "Connexion Google refusée" }, "/"],
    ["http://h/?q=facture#recherche", null, null],
  ]) {
    const { G, remplacee } = googleA(adresse);
    assert.deepEqual(pur(G.prendreRetour()), attendu, adresse);
    assert.deepEqual(pur(G.prendreRetour()), attendu, `${adresse} relu`);
    assert.equal(remplacee, reste, adresse);
  }
});

test("Google : possible dans la fenêtre dès qu'un client est configuré, dans un navigateur avec googleWeb seulement", () => {
  const navigateur = googleA("http://h/").G;
  const fenetre = googleA("http://h/", { __sorvane: {}, webkit: { messageHandlers: { sorvane: {} } } }).G;
  assert.equal(navigateur.natif, false);
  assert.equal(fenetre.natif, true);
  for (const [r, nav, fen] of [
    [{ google: true, googleWeb: true }, true, true], [{ google: true }, false, true], [{ googleWeb: true }, false, false], [null, false, false],
  ]) {
    assert.equal(navigateur.possible(r), nav, JSON.stringify(r));
    assert.equal(fenetre.possible(r), fen, JSON.stringify(r));
  }
});
