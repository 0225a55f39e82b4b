// The console's top bar in Debian's chromium, against the real program on a
// generated index (tests/navigateur/indice.mjs): at every width from 1024 to
// 1920 px, on the dashboard and the inventory, with no one signed in (free use,
// the widest right-hand zone: partition note, test switch, report button) and
// with an administrator signed in, the bar stays one 56-pixel row, nothing in
// it is cut and no tab slides under the right-hand zone. Screenshots of the
// bar at 1280 and 1920 px stay in the captures folder. The first screen's
// start requests go out side by side, and its delays are printed, on the small
// index and on one of 100 000 files. Skipped when the program, chromium or
// playwright-core is missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { arreterConsole, demarrerConsole, programmeAbsent } from './serveur.mjs';
import { MOT_DE_PASSE, agrandirIndice, emailDe, genererIndice } from './indice.mjs';

const absent = programmeAbsent || navigateurAbsent;
const captures = process.env.SORVANE_CAPTURES || tmpdir();

let base = '', navigateur = null;
// The files of the index on which the first screen's delays are measured.
const GRAND = 100000;
const consoles = {};

before(async () => {
  if (absent) return;
  mkdirSync(captures, { recursive: true });
  base = mkdtempSync(join(tmpdir(), 'sorvane-barre-'));
  const indice = genererIndice(base);
  const grand = agrandirIndice(indice, join(base, 'grand.db'), GRAND);
  const [libre, comptes, cent] = await Promise.all([
    demarrerConsole(indice.sansComptes, indice.config, ['--racine', indice.racine]),
    demarrerConsole(indice.index, indice.config),
    demarrerConsole(grand, indice.config, ['--racine', indice.racine]),
  ]);
  Object.assign(consoles, { libre, comptes, grand: cent });
  navigateur = await lancerNavigateur();
});

after(async () => {
  if (navigateur) await navigateur.close();
  await Promise.all(Object.values(consoles).map(arreterConsole));
  if (base) rmSync(base, { recursive: true, force: true });
});

// The bar's geometry: its height, whether a child stands on a second row, the tabs' right edge
// against the right-hand zone's left edge, and every visible piece that overflows its box
// or the window.
function mesurer() {
  const barre = document.querySelector('header.x-barre');
  const b = barre.getBoundingClientRect();
  const visibles = (l) => [...l].filter((x) => x.getClientRects().length > 0);
  const enfants = visibles(barre.children).map((x) => x.getBoundingClientRect());
  const onglets = barre.querySelector('.x-onglets').getBoundingClientRect();
  const droite = barre.querySelector('.x-droite').getBoundingClientRect();
  const coupes = visibles(barre.querySelectorAll('*')).filter((x) => {
    const r = x.getBoundingClientRect();
    return x.scrollWidth > x.clientWidth + 1 && getComputedStyle(x).overflowX !== 'visible'
      || r.right > window.innerWidth + 0.5 || r.left < -0.5;
  }).map((x) => x.className || x.tagName);
  return {
    hauteur: Math.round(b.height),
    // Children standing below the first 56-pixel row.
    rangs: 1 + enfants.filter((r) => r.bottom > b.top + 57.5).length,
    ecart: Math.round(droite.left - onglets.right),
    coupes,
  };
}

// A tab at 1920 px whose script errors are kept, the start screen taken as played already;
// `role` signs that account in first.
async function ouvrirOnglet(origine = '', role = '') {
  const contexte = await navigateur.newContext({ viewport: { width: 1920, height: 1000 } });
  if (role) {
    const r = await contexte.request.post(`${origine}/api/connexion`, {
      headers: { Origin: origine }, data: { email: emailDe(role), mdp: MOT_DE_PASSE },
    });
    assert.equal(r.status(), 200, await r.text());
  }
  const erreurs = [];
  const p = await contexte.newPage();
  p.on('pageerror', (x) => erreurs.push(String(x)));
  await p.addInitScript(() => {
    try { sessionStorage.setItem('sorvane-s', '1'); } catch (x) { /* storage refused: it plays */ }
  });
  return { contexte, p, erreurs };
}

// Each breakpoint and the pixel above it (the narrowest width of the wider band), and the usual screens.
const LARGEURS = [1024, 1100, 1101, 1280, 1300, 1301, 1340, 1341, 1380, 1381, 1440, 1500, 1501, 1600, 1601, 1900, 1901, 1920];
const CAS = [
  { nom: 'sans compte', console: 'libre', role: '' },
  { nom: 'administrateur connecté', console: 'comptes', role: 'admin' },
];

for (const cas of CAS) {
  test(`la barre du haut tient sur un rang de 1024 à 1920 px, ${cas.nom}`, { skip: absent }, async () => {
    const { origine } = consoles[cas.console];
    const { contexte, p, erreurs } = await ouvrirOnglet(origine, cas.role);
    try {
      const fautes = [];
      for (const [ecran, titre] of [['bord', 'Tableau de bord'], ['inventaire', 'Inventaire des fichiers']]) {
        await p.goto(`${origine}/#${ecran}`);
        await p.waitForFunction((t) => document.title === `${t} — Sorvane`, titre);
        await p.waitForLoadState('networkidle');
        await p.evaluate(() => document.fonts.ready);
        if (!cas.role) assert.ok(await p.$('header.x-barre .x-cloison'), 'la note du cloisonnement est dans la barre');
        else assert.ok(await p.$('header.x-barre .x-qui'), 'le compte est dans la barre');
        for (const largeur of LARGEURS) {
          await p.setViewportSize({ width: largeur, height: 900 });
          const m = await p.evaluate(mesurer);
          if (m.hauteur > 57 || m.rangs !== 1 || m.ecart < 0 || m.coupes.length) fautes.push({ ecran, largeur, ...m });
          if (largeur === 1280 || largeur === 1920) {
            await p.locator('header.x-barre').screenshot({ path: join(captures, `barre-${ecran}-${cas.console}-${largeur}.png`) });
          }
        }
      }
      assert.deepEqual(fautes, []);
      assert.deepEqual(erreurs, []);
    } finally {
      await contexte.close();
    }
  });
}

// The "Volume par année" chart of the dashboard drawn from hand-made states in the served page:
// no peak label meets a bar, another label or the five-year line's caption, and each stays above
// its own bar, at widths where the chart is narrow (half a row) and wide (stacked cards).
function chevauchements() {
  const zone = document.querySelector('.b-histo .b-colonnes');
  const boite = (x) => x.getBoundingClientRect();
  const coupe = (a, b) => a.left < b.right - 0.5 && a.right > b.left + 0.5 && a.top < b.bottom - 0.5 && a.bottom > b.top + 0.5;
  const cols = [...zone.querySelectorAll('.b-col')];
  const cinq = zone.querySelector('.b-cinq > span');
  const fautes = [];
  const pics = [];
  for (const c of cols) {
    const pic = c.querySelector('.b-pic');
    if (!pic) continue;
    const r = boite(pic), an = c.dataset.annee;
    if (r.bottom > boite(c.querySelector('i')).top - 3.5) fautes.push(`${an} touche sa barre`);
    for (const d of cols) if (d !== c && coupe(r, boite(d.querySelector('i')))) fautes.push(`${an} sur la barre ${d.dataset.annee}`);
    for (const [a, q] of pics) if (coupe(r, q)) fautes.push(`${an} sur l'étiquette ${a}`);
    if (cinq && coupe(r, boite(cinq))) fautes.push(`${an} sur la ligne des cinq ans`);
    pics.push([an, r]);
  }
  return { fautes, pics: pics.length };
}

const MO = 1024 * 1024;
const ANALYSE = Date.UTC(2026, 5, 1) / 1000;
const ETATS = [
  // As on the sample share: a small peak just before the tallest year.
  { nom: 'pic contre un grand voisin', annees: [[2009, 0.4], [2010, 0.6], [2011, 1.9], [2012, 9], [2013, 0.2], [2014, 1.5],
    [2015, 0.1], [2016, 0.3], [2017, 0.2], [2018, 0.5], [2019, 0.1], [2020, 0.6], [2021, 0.2], [2022, 0.3], [2023, 0.2],
    [2024, 0.4], [2025, 0.1], [2026, 0.2]] },
  { nom: 'trois pics voisins', annees: [[2012, 1.9], [2013, 2], [2014, 1.8], [2015, 0.1], [2016, 0.2], [2017, 0.1], [2018, 0.1],
    [2019, 0.1], [2020, 0.1], [2021, 0.1], [2022, 0.1]] },
  { nom: 'trente années, pics voisins', annees: Array.from({ length: 31 }, (_, i) => [1996 + i, [15, 16, 17].includes(i) ? 90 - Math.abs(i - 16) : i % 7 ? 1 : 30]) },
];

test("les étiquettes du volume par année ne chevauchent ni une barre ni une autre étiquette", { skip: absent }, async () => {
  const { origine } = consoles.libre;
  const { contexte, p, erreurs } = await ouvrirOnglet();
  try {
    await p.goto(`${origine}/#bord`);
    await p.waitForFunction(() => document.title === 'Tableau de bord — Sorvane');
    await p.waitForLoadState('networkidle');
    await p.evaluate(() => document.fonts.ready);
    const fautes = [];
    // The chart of the generated share as the console drew it. The page places its labels again on
    // the resize event, which a loaded machine may dispatch after setViewportSize returns: two frames
    // later it has run (resize steps come before the frame callbacks).
    for (const largeur of [1024, 1280, 1920]) {
      await p.setViewportSize({ width: largeur, height: 1000 });
      await p.evaluate(() => new Promise((fait) => requestAnimationFrame(() => requestAnimationFrame(fait))));
      const m = await p.evaluate(chevauchements);
      if (m.fautes.length) fautes.push({ cas: 'partage généré', largeur, ...m });
    }
    for (const cas of ETATS) {
      const etat = { analyse: ANALYSE, annees: cas.annees.map(([a, o]) => ({ cle: String(a), n: 1, o: Math.round(o * MO) })) };
      await p.evaluate((etat) => {
        const t = document.createElement('div');
        t.innerHTML = BORD.rendre(etat, true);
        document.querySelector('.b-histo').replaceWith(t.querySelector('.b-histo'));
      }, etat);
      for (const largeur of [1024, 1280, 1440, 1920]) {
        await p.setViewportSize({ width: largeur, height: 1000 });
        await p.evaluate(() => BORD.placerEtiquettes(document));
        const m = await p.evaluate(chevauchements);
        assert.equal(m.pics, 3, cas.nom);
        if (m.fautes.length) fautes.push({ cas: cas.nom, largeur, ...m });
        if (largeur === 1280 || largeur === 1920) {
          await p.locator('.b-histo').screenshot({ path: join(captures, `annees-${ETATS.indexOf(cas)}-${largeur}.png`) });
        }
      }
    }
    assert.deepEqual(fautes, []);
    assert.deepEqual(erreurs, []);
  } finally {
    await contexte.close();
  }
});

// The first screen: the preferences and the state are asked beside the reader, not after its
// answer; the time from navigation to the dashboard's figures and to the inventory's first rows is
// printed (the bound asserted is generous: the machine running the tests is shared).
test("premier écran : préférences et état demandés avec le lecteur, délais affichés", { skip: absent }, async () => {
  for (const cas of CAS) {
    const { origine } = consoles[cas.console];
    const { contexte, p, erreurs } = await ouvrirOnglet(origine, cas.role);
    try {
      // The order in which the page sent the requests and received the answers.
      const depart = {}, fin = {};
      let rang = 0;
      p.on('request', (r) => { depart[new URL(r.url()).pathname] ??= ++rang; });
      p.on('requestfinished', (r) => { fin[new URL(r.url()).pathname] ??= ++rang; });
      const figures = [];
      for (const [ecran, attente] of [['bord', '.b-bord .b-valeur'], ['inventaire', '.x-la-liste tbody tr']]) {
        for (const k of Object.keys(depart)) delete depart[k];
        for (const k of Object.keys(fin)) delete fin[k];
        await p.goto('about:blank');
        const t0 = Date.now();
        await p.goto(`${origine}/#${ecran}`);
        await p.waitForSelector(attente, { timeout: 20000 });
        figures.push(`${ecran} ${Date.now() - t0} ms`);
        assert.ok(depart['/api/moi'] < fin['/api/installation'], `${cas.nom} : lecteur après la réponse de l'installation`);
        assert.ok(depart['/api/preferences'] < fin['/api/moi'], `${cas.nom} : préférences après la réponse du lecteur`);
        assert.ok(depart['/api/etat'] < fin['/api/moi'], `${cas.nom} : état après la réponse du lecteur`);
      }
      console.log(`premier écran, ${cas.nom} : ${figures.join(', ')}`);
      for (const f of figures) assert.ok(Number(f.split(' ')[1]) < 15000, f);
      assert.deepEqual(erreurs, []);
    } finally {
      await contexte.close();
    }
  }
});

// The same delays on an index of 100 000 files without accounts, three navigations to each
// screen (each a fresh page load): every figure and the median of each screen are printed.
test(`premier écran sur un index de ${GRAND} fichiers : délais affichés`, { skip: absent }, async () => {
  const { origine } = consoles.grand;
  const { contexte, p, erreurs } = await ouvrirOnglet(origine);
  try {
    const lignes = [];
    for (const [ecran, attente] of [['bord', '.b-bord .b-valeur'], ['inventaire', '.x-la-liste tbody tr']]) {
      const delais = [];
      for (let i = 0; i < 3; i++) {
        await p.goto('about:blank');
        const t0 = Date.now();
        await p.goto(`${origine}/#${ecran}`);
        await p.waitForSelector(attente, { timeout: 30000 });
        delais.push(Date.now() - t0);
      }
      for (const largeur of [1280, 1920]) {
        await p.setViewportSize({ width: largeur, height: 1000 });
        await p.screenshot({ path: join(captures, `grand-${ecran}-${largeur}.png`) });
      }
      await p.setViewportSize({ width: 1920, height: 1000 });
      const mediane = [...delais].sort((a, b) => a - b)[1];
      lignes.push(`${ecran} ${delais.join(' / ')} ms (médiane ${mediane} ms)`);
      assert.ok(mediane < 15000, `${ecran} : ${mediane} ms`);
    }
    const n = await p.evaluate(() => fetch('api/etat').then((r) => r.json()).then((e) => e.resume.n));
    assert.ok(n >= GRAND, `index de ${n} fichiers`);
    console.log(`premier écran, ${n} fichiers : ${lignes.join(', ')}`);
    assert.deepEqual(erreurs, []);
  } finally {
    await contexte.close();
  }
});
