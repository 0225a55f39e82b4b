// The dashboard's body BORD.rendre, read from its markup: complete years, the
// five-year line, the dormant share, the ring's arcs, the headline's bars and
// fallbacks, the retention timeline, the legend's shares and the personal-data
// card. noyau.js and bord.js are loaded as the page loads them, in a vm context.
process.env.TZ = "Europe/Paris";

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const lire = (f) => readFileSync(new URL(`../../internal/web/console/${f}`, import.meta.url), "utf8");
const contexte = vm.createContext({});
vm.runInContext(lire("noyau.js") + "\n" + lire("bord.js") + "\nthis.N = N; this.BORD = BORD;", contexte);
const { BORD, N } = contexte;
N.poserNatures({ bulletin_paie: "Bulletin de paie", facture: "Facture" }, "Non classé");

const NBSP = "\u00a0";
const t2026 = new Date(2026, 8, 23, 10, 0).getTime() / 1000;
const annees = (...cles) => cles.map((c, i) => ({ cle: String(c), n: i + 1, o: (i + 1) * 1000 }));
const colonnes = (h) => [...h.matchAll(/class="b-col" data-annee="(\d+)"><i style="height:([\d.]+)%/g)].map((m) => [Number(m[1]), Number(m[2])]);
const ligneCinq = (h) => /class="b-cinq" style="left:calc\(([\d.]+)% - 2px\)"/.exec(h)?.[1] ?? null;

test("années complètes : les années manquantes à zéro, les clés hors de quatre chiffres ignorées", () => {
  const cas = [
    // [annees, expected years, expected heights]
    [[{ cle: "2015", o: 100 }, { cle: "2018", o: 400 }, { cle: "2017", o: 200 }, { cle: "", o: 9e9 }, { cle: "20x6", o: 9e9 }],
      [2015, 2016, 2017, 2018], [22, 1.5, 44, 88]],
    [[{ cle: "inconnue", o: 5 }], [], []],
    [[], [], []],
    [[{ cle: "2020", o: 0 }], [2020], [1.5]],
  ];
  for (const [a, ans, hauteurs] of cas) {
    const h = BORD.rendre({ analyse: t2026, annees: a }, true);
    const cols = colonnes(h);
    assert.deepEqual(cols.map((c) => c[0]), ans, JSON.stringify(a));
    assert.deepEqual(cols.map((c) => c[1]), hauteurs, JSON.stringify(a));
    assert.equal((h.match(/<i data-annee=/g) ?? []).length, ans.length, "micro histogramme");
  }
});

test("ligne des cinq ans : avant la première année récente, jamais en tête ni absente de la série", () => {
  const cas = [
    // [analysis time, years, expected left position in % or null]
    [t2026, annees(2019, 2020, 2021, 2022, 2023, 2024, 2025, 2026), "37.5"],
    [t2026, annees(2022, 2023, 2024), null],
    [t2026, annees(2010, 2011, 2012), null],
    [t2026, annees(2021, 2022), "50"],
  ];
  for (const [t, a, attendu] of cas) assert.equal(ligneCinq(BORD.rendre({ analyse: t, annees: a }, true)), attendu, JSON.stringify(a));
  // Without analysis, the reference year is this year.
  const ici = new Date().getFullYear();
  assert.equal(ligneCinq(BORD.rendre({ annees: annees(ici - 6, ici - 5, ici - 4) }, true)), String(Math.round(2 / 3 * 100000) / 1000));
});

test("histogramme : trois pics étiquetés sauf autour de la ligne, axe une année sur trois et la dernière", () => {
  const a = [2018, 2019, 2020, 2021, 2022, 2023, 2024].map((y, i) => ({ cle: String(y), o: [5, 90, 10, 70, 80, 20, 60][i] * 1024 }));
  const h = BORD.rendre({ analyse: t2026, annees: a }, true);
  // Largest: 2019 (90), 2022 (80), 2021 (70); 2021 and 2022 touch the line before 2022.
  const pics = [...h.matchAll(/data-annee="(\d+)"><i[^>]*><\/i><span class="b-pic"/g)].map((m) => m[1]);
  assert.deepEqual(pics, ["2019"]);
  const axe = /class="b-axe-annees">(.*?)<\/div>/.exec(h)[1].match(/<span>([^<]*)<\/span>/g).map((s) => s.replace(/<\/?span>/g, ""));
  assert.deepEqual(axe, ["'18", "", "", "'21", "", "", "'24"]);
  assert.ok(h.includes(`pic : 2019 · 90${NBSP}Ko`));
  assert.ok(h.includes('title="2019 · 90' + NBSP + 'Ko"'));
  assert.ok(h.includes("background:#2C6A60") && h.includes("background:#B3D3C8"));
});

test("part dormante et jauge de 20 segments", () => {
  const cas = [
    // [slices, lit segments, percentage shown]
    [[{ cle: "< 1 an", o: 70, depuis: 0 }, { cle: "5 à 10 ans", o: 20, depuis: 5 }, { cle: "> 10 ans", o: 10, depuis: 10 }], 6, 30],
    [[{ cle: "a", o: 0, depuis: 0 }], 0, 0],
    [[], 0, 0],
    [[{ cle: "vieux", o: 3, depuis: 7 }], 20, 100],
  ];
  for (const [tranches, allumes, pc] of cas) {
    const h = BORD.rendre({ tranches }, true);
    assert.ok(h.includes(`data-allumes="${allumes}"`), JSON.stringify(tranches));
    assert.equal((/class="b-segments"[^>]*>(.*?)<\/div>/.exec(h)[1].match(/class="on"/g) ?? []).length, allumes);
    assert.ok(h.includes(`<span class="b-valeur">${pc}<small>%</small></span>`), JSON.stringify(tranches));
  }
});

test("anneau : arcs raccourcis de 2, arc extérieur de rayon 144 sur les tranches de 5 ans et plus", () => {
  const tranches = [{ cle: "< 1 an", o: 500, depuis: 0 }, { cle: "1 à 5 ans", o: 300, depuis: 1 }, { cle: "> 5 ans", o: 200, depuis: 5 },
    { cle: "vide", o: 0, depuis: 10 }];
  const h = BORD.rendre({ tranches }, true);
  const C = 2 * Math.PI * 118, Cx = 2 * Math.PI * 144, r = (v) => Math.round(v * 1000) / 1000;
  const arcs = [...h.matchAll(/class="b-arc" cx="150" cy="150" r="118" fill="none" stroke="([^"]+)" stroke-width="34" stroke-dasharray="([\d.]+) [\d.]+" stroke-dashoffset="(-?[\d.]+)"/g)]
    .map((m) => [m[1], Number(m[2]), Number(m[3])]);
  assert.deepEqual(arcs, [
    ["#DCE9E4", r(0.5 * C - 2), 0],
    ["#B3D3C8", r(0.3 * C - 2), r(-0.5 * C)],
    ["#7FB3A4", r(0.2 * C - 2), r(-0.8 * C)],
    ["#4E8F80", 0, r(-C)],
  ]);
  const ext = /class="b-arc-ext" cx="150" cy="150" r="144" fill="none" stroke="#161615" stroke-width="2" stroke-dasharray="([\d.]+) [\d.]+" stroke-dashoffset="(-?[\d.]+)"/.exec(h);
  assert.ok(ext, "arc extérieur");
  assert.equal(Number(ext[1]), r(0.2 * Cx - 2));
  assert.equal(Number(ext[2]), r(-0.8 * Cx));
  assert.ok(h.includes(`<title>&gt; 5 ans : 200${NBSP}o</title>`));
  assert.ok(h.includes(`<b>200${NBSP}o</b> plus de 5 ans`));
  // Seven slices: the seventh takes the last colour. No old slice: no outer arc, no brace.
  const sept = Array.from({ length: 7 }, (_, i) => ({ cle: `t${i}`, o: 10, depuis: 0 }));
  const h7 = BORD.rendre({ tranches: sept }, true);
  assert.equal((h7.match(/stroke="#16433F" stroke-width="34"/g) ?? []).length, 2);
  assert.ok(!h7.includes("b-arc-ext") && !h7.includes("plus de 5 ans</div>"));
  // No slices: an empty ring with 0 at its centre.
  const vide = BORD.rendre({}, true);
  assert.ok(!vide.includes('class="b-arc"') && vide.includes('font-weight="500" fill="#161615">0</text>'));
});

test("légende : « < 1 » sous 1 %, « 0 » sans volume, sinon le pourcentage arrondi", () => {
  const tranches = [{ cle: "a", o: 997, depuis: 0 }, { cle: "b", o: 3, depuis: 1 }, { cle: "c", o: 0, depuis: 2 }];
  const h = BORD.rendre({ tranches }, true);
  const parts = [...h.matchAll(/<td class="n">([^<]*)<\/td><\/tr>/g)].map((m) => m[1]);
  assert.deepEqual(parts, [`100${NBSP}%`, `&lt;${NBSP}1${NBSP}%`, `0${NBSP}%`]);
});

test("carte d'économie : la valeur, les deux barres (1,2 % au moins) et les quatre replis", () => {
  const base = { chiffrable: true, economie: 896.6, coutActuel: 900, coutArchive: 3, nomActuel: "NAS", nomArchive: "" };
  const h = BORD.rendre({ cout: base }, true);
  assert.ok(h.includes(`897${NBSP}€<small>par an</small>`));
  assert.ok(h.includes('class="b-apres" style="width:1.2%'));
  assert.ok(h.includes(`<b>900${NBSP}€</b>`) && h.includes(`<b>3${NBSP}€</b>`));
  assert.ok(h.includes("NAS → archive froide"));
  assert.ok(BORD.rendre({ cout: { ...base, coutActuel: 0, coutArchive: 0.5 } }, true).includes("width:50%"));
  const replis = [
    [{ memeDisque: true, connu: true, supprimable: true }, "Même disque — aucune place libérée"],
    [{ connu: false }, "Prix du stockage non renseigné"],
    [{ connu: true, supprimable: false }, "Stockage déjà payé"],
    [{ connu: true, supprimable: true, economie: 0.4 }, "Économie inférieure à 1 € par an"],
  ];
  for (const [cout, attendu] of replis) {
    const r = BORD.rendre({ cout: { chiffrable: false, ...cout }, resume: { oArchivables: 562 * 2 ** 30 } }, true);
    assert.ok(r.includes("Peut sortir du stockage actif") && r.includes(`<div class="b-une-note">${attendu}</div>`), attendu);
    assert.ok(r.includes('<span class="b-une-v">562<small>Go</small></span>'));
  }
});

test("frise des durées légales : positions sur 12 ans, or au-delà, gris sans obligation, « Art. »", () => {
  const retentions = [
    { etiquette: "facture", annees: 10, fondement: "article L123-22 du code de commerce ; article 54 du LPF", n: 4, o: 4096 },
    { etiquette: "bulletin_paie", annees: 50, fondement: "article L3243-4 du code du travail", n: 2, o: 2048 },
    { etiquette: "devis", annees: 3, fondement: "aucune obligation ; usage", n: 9, o: 100 },
    { etiquette: "contrat", annees: 5, fondement: "article 2224 du code civil", n: 1, o: 10 },
    { etiquette: "facture2", annees: 5, fondement: "x", n: 1, o: 20 },
  ];
  const h = BORD.rendre({ retentions }, true);
  const lignes = [...h.matchAll(/<div class="b-frise-ligne"><span>([^<]*)<\/span>.*?<span class="b-duree([^"]*)" style="width:([\d.]+)%([^"]*)">([^<]*)<\/span><\/span><span class="b-fondement"[^>]*>([^<]*)<\/span>/g)]
    .map((m) => [m[1], m[2].trim(), Number(m[3]), m[4], m[5], m[6]]);
  assert.deepEqual(lignes, [
    ["Bulletin de paie", "or", 100, "", "50 ans", "Art. L3243-4 du code du travail"],
    ["Facture", "", Math.round(10 / 12 * 100000) / 1000, ";background:#16433F", "10 ans", "Art. L123-22 du code de commerce"],
    ["facture2", "", Math.round(5 / 12 * 100000) / 1000, ";background:#4E8F80", "5 ans", "x"],
    ["contrat", "", Math.round(5 / 12 * 100000) / 1000, ";background:#4E8F80", "5 ans", "Art. 2224 du code civil"],
    ["devis", "doux", 25, ";background:#EFEDE7", "3 ans · usage", "aucune obligation"],
  ]);
  const tics = [...h.matchAll(/<span style="left:([\d.]+)%">([^<]*)<\/span>/g)].map((m) => [Number(m[1]), m[2]]);
  assert.deepEqual(tics.map((x) => x[1]), ["1 an", "3 ans", "5 ans", "10 ans"]);
  assert.ok(h.includes('<span class="b-fin">50 ans →</span>'));
  assert.ok(!BORD.rendre({ retentions: [] }, true).includes("Durées légales"));
});

test("libérer, données personnelles et droits : le bouton du lot selon le droit, les libellés propres", () => {
  const etat = { resume: { archivables: 12, oArchivables: 2048, aDecider: 3, sensibles: 5 }, decisions: [{ cle: "a_decider", n: 3, o: 3072 }],
    motifs: [{ cle: "iban", n: 4, o: 10 }, { cle: "nir", n: 3, o: 10 }, { cle: "piece_identite", n: 2, o: 10 }, { cle: "email", n: 1, o: 1 }] };
  const h = BORD.rendre(etat, true);
  assert.ok(h.includes('data-outil="Nouveau lot">Préparer un lot d\'archivage →</button>'));
  assert.ok(!BORD.rendre(etat, false).includes("Préparer un lot"));
  assert.ok(h.includes(`<div class="b-sous">12 fichiers</div>`) && h.includes(`<div class="b-sous">3${NBSP}Ko</div>`));
  const motifs = [...h.matchAll(/<div class="b-motif"><span>([^<]*)<\/span>/g)].map((m) => m[1]);
  assert.deepEqual(motifs, ["RIB / IBAN", "Numéro de sécurité sociale", "Pièces d'identité"]);
  assert.ok(h.includes("Envoyés hors du serveur</span><b>0</b>"));
  const rien = BORD.rendre({}, true);
  assert.ok(rien.includes('<div class="b-motif"><span>Aucune</span><b>0</b><span class="b-sous">rien de détecté</span></div>'));
  assert.ok(rien.includes('href="#personnelles"') && rien.includes('href="#exceptions"'));
});

test("textes hostiles : libellés de tranche, de nature et de fondement montrés comme texte", () => {
  const x = "<img src=x onerror=alert(1)>";
  const h = BORD.rendre({ tranches: [{ cle: x, o: 5, depuis: 6 }], retentions: [{ etiquette: x, annees: 3, fondement: x, n: 1, o: 1 }],
    cout: { chiffrable: true, nomActuel: x, nomArchive: x, coutActuel: 1 } }, true);
  assert.ok(!/<img/i.test(h));
  assert.ok(h.includes("&lt;img src=x onerror=alert(1)&gt;"));
});
