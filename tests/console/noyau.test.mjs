// The functions of the console's N (its API call against a recording fetch), loaded as the page loads it (a classic
// script) in a vm context, with the time zone fixed.
process.env.TZ = "Europe/Paris";

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../internal/web/console/noyau.js", import.meta.url), "utf8");
const contexte = vm.createContext({});
vm.runInContext(source + "\nthis.N = N;", contexte);
const N = contexte.N;
const s = (t) => t.replace(/ /g, "\u00a0"); // the expected texts are written with ordinary spaces

function table(nom, f, cas) {
  test(nom, () => {
    for (const [entree, attendu] of cas) assert.equal(f(...entree), attendu, JSON.stringify(entree));
  });
}

const To = 2 ** 40;
table("o : tailles tronquées, groupées, insécables", N.o, [
  [[null], "—"], [[undefined], "—"], [[0], s("0 o")], [[1], s("1 o")], [[1023], s("1 023 o")],
  [[1024], s("1 Ko")], [[1075], s("1 Ko")], [[1536], s("1,5 Ko")], [[10485759], s("9,9 Mo")],
  [[2 ** 30], s("1 Go")], [[To], s("1 To")], [[1023 * To], s("1 023 To")], [[2 ** 50], s("1 024 To")],
]);

table("nb : groupes de trois chiffres", N.nb, [
  [[1234567], s("1 234 567")], [[-1234], s("-1 234")], [[999], "999"], [[0], "0"], [[null], ""], [[undefined], ""],
]);

table("pc : parts", N.pc, [
  [[1, 1000], s("< 1 %")], [[0, 5], s("0 %")], [[3, 0], "—"], [[3, undefined], "—"], [[1, 3], s("33 %")],
  [[1, 200], s("1 %")], [[5, 5], s("100 %")],
]);

// 5 March 2024 09:41 and 31 December 2023 23:59 in Paris.
const mars = Date.UTC(2024, 2, 5, 8, 41) / 1000;
const reveillon = Date.UTC(2023, 11, 31, 22, 59) / 1000;
table("dt : dates locales", N.dt, [[[0], "—"], [[""], "—"], [[null], "—"], [[mars], "05/03/2024"], [[reveillon], "31/12/2023"]]);
table("dtl : dates et heures locales", N.dtl, [[[0], "—"], [[mars], "05/03/2024 09:41"], [[reveillon], "31/12/2023 23:59"]]);

table("euro : à l'euro près", N.euro, [
  [[1234567.6], s("1 234 568 €")], [[null], s("0 €")], [[0.4], s("0 €")], [[-1500], s("-1 500 €")],
]);

table("esc : texte sûr dans le HTML", N.esc, [
  [["<img src=x onerror=alert(1)>"], "&lt;img src=x onerror=alert(1)&gt;"], [['a & "b"'], "a &amp; &quot;b&quot;"],
  [[null], ""], [[0], "0"],
]);

table("ico : tuiles d'extension", N.ico, [
  [[".pdf"], "PDF"], [[".PDF"], "PDF"], [[".docx"], "DOC"], [[".jpeg"], "IMG"], [[".mdb"], "BDD"], [[".dll"], "SYS"],
  [[".ini"], "CFG"], [[".odt"], "ODT"], [[".markdown"], "MAR"], [[".tar.gz"], "TAR"], [[""], "—"], [[undefined], "—"],
]);

table("motif : libellés des données personnelles", N.motif, [
  [["iban"], "IBAN"], [["nir"], "Numéro de sécurité sociale"], [["date_naissance"], "Date de naissance"],
  [["inconnu"], "Motif non répertorié"], [[""], "Motif non répertorié"], [["toString"], "Motif non répertorié"],
]);

test("dossierDe, nomDe, sep", () => {
  assert.equal(N.sep("C:\\Partage\\a.txt"), "\\");
  assert.equal(N.sep("/srv/a.txt"), "/");
  assert.equal(N.dossierDe("\\\\srv\\Compta\\2021\\a.pdf"), "\\\\srv\\Compta\\2021");
  assert.equal(N.nomDe("\\\\srv\\Compta\\2021\\a.pdf"), "a.pdf");
  assert.equal(N.dossierDe("/srv/Compta/a.pdf"), "/srv/Compta");
  assert.equal(N.nomDe("a.pdf"), "a.pdf");
});

test("difference : ce qui diffère entre deux dossiers", () => {
  assert.deepEqual({ ...N.difference("\\\\srv\\Partage\\Commercial\\2021", "/archive/Partage/Commercial/2021") },
    { a: "\\\\srv\\…", b: "/archive/…", fin: "Partage\\Commercial\\2021" });
  assert.deepEqual({ ...N.difference("/a/x", "/b/y") }, { a: "/a/x", b: "/b/y", fin: "" });
  // at least one leading segment stays on each side
  assert.deepEqual({ ...N.difference("Compta/2021", "Compta/2021") }, { a: "Compta/…", b: "Compta/…", fin: "2021" });
});

test("dort : part du volume endormi depuis cinq ans", () => {
  assert.equal(N.dort([]), 0);
  assert.equal(N.dort(undefined), 0);
  assert.equal(N.dort([{ depuis: 0, o: 0 }]), 0);
  assert.equal(N.dort([{ depuis: 1, o: 300 }, { depuis: 5, o: 100 }, { depuis: 10, o: 600 }]), 0.7);
});

test("etiq et lecture : libellés reçus avec l'état", () => {
  assert.equal(N.etiq("facture"), "");
  N.poserNatures({ facture: "Facture", non_classe: "Non classé" }, "Nature inconnue");
  assert.equal(N.etiq("facture"), "Facture");
  assert.equal(N.etiq(""), "Non classé");
  assert.equal(N.etiq(undefined), "Non classé");
  assert.equal(N.etiq("contrat"), "Nature inconnue"); // never derived from the key
  assert.equal(N.ETIQ.facture, "Facture");
  N.poserNatures({ contrat: "Contrat" }, "Autre");
  assert.equal(N.etiq("facture"), "Autre"); // the whole table is replaced

  assert.equal(N.lecture("chiffre"), "");
  N.poserLectures({ chiffre: "Fichier chiffré", non_renseigne: "Non renseigné" });
  assert.equal(N.lecture("chiffre"), "Fichier chiffré");
  assert.equal(N.lecture("inconnu"), "Non renseigné");
  N.poserLectures({ chiffre: "Fichier chiffré" });
  assert.equal(N.lecture("inconnu"), ""); // an unknown key never shows
});

test("images : icônes, marque et attente", () => {
  assert.match(N.svg("loupe"), /width="16"/);
  assert.match(N.svg("loupe", 22), /width="22"[^>]*stroke-width="1.4"/);
  assert.equal(N.svg("nimporte"), N.svg("point"));
  assert.match(N.LOGO, /class="x-logo"[^>]*aria-hidden="true"/);
  assert.match(N.ATTENTE, /role="status" aria-label="Chargement"/);
  assert.match(N.ATTENTE, /class="x-niveau"/);
  assert.doesNotMatch(N.LOGO + N.ATTENTE + Object.keys(N.SVG).map((k) => N.svg(k)).join(""), /\son[a-z]+=|<script/i);
});

table("pluriel : un « s » à partir de deux, le nombre groupé", N.pluriel, [
  [[0, "lot"], "0 lot"], [[1, "fichier"], "1 fichier"], [[2, "compte"], "2 comptes"], [[1500, "fichier"], "1\u00a0500 fichiers"],
]);

// N.appel against a fetch that records what it is given and answers a chosen status and text.
function appelContre(statut, texte) {
  const vus = [];
  const ctx = vm.createContext({
    fetch: (adresse, o) => {
      vus.push({ adresse, o: JSON.parse(JSON.stringify(o)) });
      return Promise.resolve({ status: statut, ok: statut >= 200 && statut < 300, statusText: "Motif", text: () => Promise.resolve(texte) });
    },
  });
  vm.runInContext(source + "\nthis.N = N;", ctx);
  return { N: ctx.N, vus };
}

test("appel : en-têtes, méthode et corps JSON, en-têtes ajoutés", async () => {
  const { N: n, vus } = appelContre(200, "{}");
  await n.appel("api/moi");
  await n.appel("api/action/archiver", "POST", { lot: 3 }, { "X-Sorvane-Mode": "test" });
  await n.appel("api/comptes/1", "DELETE");
  assert.deepEqual(vus, [
    { adresse: "api/moi", o: { method: "GET", credentials: "same-origin", headers: { Accept: "application/json" } } },
    { adresse: "api/action/archiver", o: { method: "POST", credentials: "same-origin", body: '{"lot":3}',
      headers: { Accept: "application/json", "Content-Type": "application/json", "X-Sorvane-Mode": "test" } } },
    { adresse: "api/comptes/1", o: { method: "DELETE", credentials: "same-origin", headers: { Accept: "application/json" } } },
  ]);
});

test("appel : la réponse lue entière, JSON ou non, objet ou non", async () => {
  for (const [statut, texte, json, objet] of [
    [200, '{"a":1}', { ok: true, v: { a: 1 } }, { a: 1 }],
    [200, "[1]", { ok: true, v: [1] }, null],
    [200, "null", { ok: true, v: null }, null],
    [502, " Passerelle en panne \n", { ok: false }, null],
  ]) {
    const r = await appelContre(statut, texte).N.appel("api/x");
    assert.deepEqual(JSON.parse(JSON.stringify(r)),
      { statut, ok: statut === 200, statutTexte: "Motif", texte, json, objet }, texte);
  }
});
