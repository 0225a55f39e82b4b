// The console's work screens and list gestures in Debian's chromium, against
// the real program on a generated index (tests/navigateur/indice.mjs): every
// screen from its tab, the settings menu or its address, with screenshots at
// two widths; the inventory's pages; what each reader is offered; checked rows,
// sorting, row and column menus, hand-set widths, the shortcut help and the
// keyboard; the journal's tabs; and a hostile file name that stays text.
// Every page is watched: no script error, no dialog, no request outside the
// console, no content-security-policy violation. Skipped when the program,
// chromium or playwright-core is missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { arreterConsole, demarrerConsole, programmeAbsent } from './serveur.mjs';
import { DOSSIER_PIEGE, GENRE_INCONNU, MOT_DE_PASSE, PIEGE, emailDe, genererIndice } from './indice.mjs';

const absent = programmeAbsent || navigateurAbsent;
const captures = process.env.SORVANE_CAPTURES || tmpdir();
const NB = '\u00a0';

let base = '', indice = null, navigateur = null;
const consoles = {};

before(async () => {
  if (absent) return;
  mkdirSync(captures, { recursive: true });
  base = mkdtempSync(join(tmpdir(), 'sorvane-ecrans-'));
  indice = genererIndice(base);
  const demo = join(base, 'demo.db');
  copyFileSync(indice.sansComptes, demo);
  const [libre, comptes, dsi] = await Promise.all([
    demarrerConsole(indice.sansComptes, indice.config, ['--racine', indice.racine]),
    demarrerConsole(indice.index, indice.config),
    demarrerConsole(demo, indice.config, ['--role-demo', 'dsi', '--lecture-seule']),
  ]);
  Object.assign(consoles, { libre, comptes, dsi });
  navigateur = await lancerNavigateur();
});

after(async () => {
  if (navigateur) await navigateur.close();
  await Promise.all(Object.values(consoles).map(arreterConsole));
  if (base) rmSync(base, { recursive: true, force: true });
});

// A watched tab; `role` signs that account in first.
async function onglet(origine, { role = '', largeur = 1400 } = {}) {
  const contexte = await navigateur.newContext({ viewport: { width: largeur, height: 900 }, acceptDownloads: true });
  await contexte.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: origine });
  const p = await contexte.newPage();
  const vu = { dehors: [], erreurs: [], csp: [], api: [], prefs: [] };
  p.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(`${origine}/`) && !u.startsWith('data:') && !u.startsWith('blob:')) vu.dehors.push(u);
    else if (u.startsWith(`${origine}/api/`)) vu.api.push(u.slice(origine.length + 1));
    if (u === `${origine}/api/preferences` && r.method() === 'POST') vu.prefs.push(JSON.parse(r.postData()));
  });
  p.on('pageerror', (x) => vu.erreurs.push(String(x)));
  p.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) vu.csp.push(m.text()); });
  p.on('dialog', async (d) => { vu.erreurs.push(`dialogue ${d.message()}`); await d.dismiss(); });
  await p.addInitScript(() => {
    // The start screen has played in this tab already: it would cover the rows the gestures aim at.
    try { sessionStorage.setItem('sorvane-s', '1'); } catch (x) { /* storage refused: it plays */ }
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (role) {
    const r = await contexte.request.post(`${origine}/api/connexion`, {
      headers: { Origin: origine }, data: { email: emailDe(role), mdp: MOT_DE_PASSE },
    });
    assert.equal(r.status(), 200, await r.text());
  }
  const verifier = async () => {
    assert.deepEqual(vu.dehors, []);
    assert.deepEqual(vu.erreurs, []);
    assert.deepEqual(vu.csp, []);
    assert.deepEqual(await p.evaluate(() => window.violations), []);
    await contexte.close();
  };
  return { p, vu, contexte, verifier };
}

const titre = (p, t) => p.waitForFunction((t) => document.title === `${t} — Sorvane`, t);
const textes = (p, sel) => p.$$eval(sel, (l) => l.map((x) => x.textContent.trim()));
const menu = (p) => textes(p, '#menu-ctx:not([hidden]) .x-menu-item > span:not(.x-menu-coche)');
const nomsListe = (p) => textes(p, '.x-la-liste tbody td.x-nom b');
// The list drawn and the page quiet: a late answer redraws, and a redraw closes any menu.
async function attendreListe(p) {
  await p.waitForSelector('.x-la-liste tbody tr');
  await p.waitForLoadState('networkidle');
}
// Waits up to 3 s for a condition on what the test saw.
async function jusqua(condition) {
  for (let i = 0; i < 60 && !condition(); i++) await new Promise((ok) => setTimeout(ok, 50));
  assert.ok(condition(), 'attendu en vain');
}
// Opens the settings menu once the page is quiet (any redraw closes a menu).
async function reglages(p) {
  await p.waitForLoadState('networkidle');
  await p.click('[data-reglages]');
  await p.waitForSelector('#menu-ctx:not([hidden]) .x-menu');
}
async function aller(p, origine, fragment, t) {
  await p.goto(`${origine}/#${fragment}`);
  await titre(p, t);
}

test('les treize écrans : onglet, menu des réglages ou adresse, titre, chiffres et tableau, captures à 1920 et 1100 px', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, verifier } = await onglet(origine, { largeur: 1920 });
  // [screen, title, how it is reached: [top tab, sub-tab], "reglages" or an address]
  const ecrans = [
    ['inventaire', 'Inventaire des fichiers', ['inventaire', null], true],
    ['exceptions', 'Non analysés', ['inventaire', 'exceptions'], true],
    ['dossiers', 'Dossiers et applications', ['inventaire', 'dossiers'], true],
    ['doublons', 'Doublons', ['inventaire', 'doublons'], true],
    ['personnelles', 'Données personnelles', ['personnelles', null], true],
    ['revue', 'Revue des décisions', ['revue', null], true],
    ['lots', "Lots d'archivage", ['lots', null], true],
    ['validation', 'Lot Factures anciennes', 'validation?lotID=1', true],
    ['archives', 'Archives', ['lots', 'archives'], true],
    ['journal', "Journal d'audit", ['journal', null], true],
    ['audit', "Rapport d'audit", ['journal', 'audit'], true],
    ['parametres', 'Paramètres', 'reglages', false],
    ['apropos', 'À propos de Sorvane', 'reglages', false],
  ];
  await aller(p, origine, 'bord', 'Tableau de bord');
  for (const [id, t, chemin, chiffres] of ecrans) {
    if (typeof chemin === 'string' && chemin !== 'reglages') {
      await p.evaluate((f) => { location.hash = f; }, chemin);
    } else if (chemin === 'reglages') {
      await reglages(p);
      await p.click(`#menu-ctx .x-menu-item:has-text("${t === 'Paramètres' ? 'Paramètres' : 'À propos de Sorvane'}")`);
    } else {
      await p.click(`.x-onglets a[href="#${chemin[0]}"]`);
      if (chemin[1]) await p.click(`.x-sous-onglets a[href="#${chemin[1]}"]`);
    }
    await titre(p, t);
    assert.equal(new URL(p.url()).hash.split('?')[0], `#${id}`, id);
    assert.equal(await p.textContent('.x-titre'), t);
    if (chiffres) assert.ok((await p.$$('.x-kpi')).length >= 2, `${id} : chiffres`);
    assert.ok((await p.$$('table')).length >= 1, `${id} : tableau`);
    for (const largeur of [1920, 1100]) {
      await p.setViewportSize({ width: largeur, height: 1000 });
      await p.screenshot({ path: join(captures, `ecran-${id}-${largeur}.png`), fullPage: true });
    }
    await p.setViewportSize({ width: 1920, height: 1000 });
    // Every screen also opens from its address alone.
    await p.goto('about:blank');
    await aller(p, origine, typeof chemin === 'string' && chemin !== 'reglages' ? chemin : id, t);
  }
  // The lot's content from its sub-tab: the newest lot, here the empty one.
  await p.click('.x-onglets a[href="#lots"]');
  await p.click('.x-sous-onglets a[href="#validation"]');
  await titre(p, 'Lot Lot vide');
  // A lot's row opens its content; the empty lot reads "À valider", the archived one "Archivé".
  await aller(p, origine, 'lots', "Lots d'archivage");
  const etats = await p.$$eval('.x-la-liste tbody tr', (l) => l.map((tr) => [tr.cells[0].textContent, tr.cells[7].textContent]));
  assert.deepEqual(etats.sort(), [['Factures anciennes', 'Archivé'], ['Lot vide', 'À valider']]);
  await p.click('.x-la-liste tbody tr:has-text("Factures anciennes")');
  await titre(p, 'Lot Factures anciennes');
  assert.equal(new URL(p.url()).hash, '#lots', 'le contenu d’un lot se charge sans écrire l’adresse');
  await verifier();
});

test('inventaire : page 13 de 1 234, onglet Non analysés avec Raison', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  await aller(p, origine, 'inventaire?page=13', 'Inventaire des fichiers');
  await attendreListe(p);
  assert.equal(await p.textContent('.x-liste-pied > span'), `1${NB}201 à 1${NB}234 sur 1${NB}234`);
  assert.deepEqual(await textes(p, '.x-pages > *'), ['1', '2', '…', '12', '13']);
  assert.equal(await p.textContent('.x-pages a.actif'), '13');
  assert.ok(vu.api.some((u) => u.startsWith('api/fichiers?') && u.includes('decalage=1200')));
  // A page link loads that page without writing the address.
  await p.click('.x-pages a[data-page="2"]');
  await p.waitForFunction(() => document.querySelector('.x-liste-pied > span')?.textContent.startsWith('101'));
  assert.equal(new URL(p.url()).hash, '#inventaire?page=13');
  await p.click('.x-filtres a:has-text("Non analysés")');
  await p.waitForFunction(() => [...document.querySelectorAll('.x-la-liste th')].some((t) => t.textContent === 'Raison'));
  assert.ok(!(await textes(p, '.x-la-liste th')).includes('Décision'));
  assert.ok(vu.api.some((u) => u.startsWith('api/fichiers?') && u.includes('nonlu=1')));
  await verifier();
});

test('ce que chaque lecteur se voit offrir : Rapport d’audit, Paramètres, compteur rouge', { skip: absent }, async () => {
  const cas = [
    // [console, role, audit tab, settings entry]
    ['comptes', 'lecture', false, false],
    ['comptes', 'admin', true, true],
    ['dsi', '', false, false],
    ['libre', '', true, true],
  ];
  for (const [nom, role, audit, parametres] of cas) {
    const origine = consoles[nom].origine;
    const { p, verifier } = await onglet(origine, { role });
    await aller(p, origine, 'lots', "Lots d'archivage");
    await p.click('.x-onglets a[href="#journal"]');
    await titre(p, "Journal d'audit");
    assert.equal(!!(await p.$('.x-sous-onglets a[href="#audit"]')), audit, `${nom} ${role} : rapport`);
    await reglages(p);
    const entrees = await menu(p);
    assert.equal(entrees.includes('Paramètres'), parametres, `${nom} ${role} : ${entrees}`);
    assert.ok(entrees.includes('Raccourcis clavier') && entrees.includes('À propos de Sorvane'), `${nom} ${role} : ${entrees}`);
    await p.keyboard.press('Escape');
    const rouges = await p.$$eval('.x-compteur.rgpd', (l) => l.map((x) => x.closest('a')?.getAttribute('href')));
    assert.ok(rouges.every((h) => h === '#personnelles'), `${nom} ${role} : ${rouges}`);
    await verifier();
  }
});

test('lignes cochées : Maj+clic sur six lignes sauf la masquée, Ctrl+A, case d’en-tête, revue sans case masquée', { skip: absent }, async () => {
  const origine = consoles.comptes.origine;
  const { p, verifier } = await onglet(origine, { role: 'dsi' });
  await aller(p, origine, 'inventaire?tri=modifie', 'Inventaire des fichiers');
  await attendreListe(p);
  // A masked row with five unmasked rows around it: boxes at m-2 then, with Shift, m+3.
  const masques = await p.$$eval('.x-la-liste tbody tr', (l) => l.map((tr) => !tr.querySelector('.x-coche')));
  const m = masques.findIndex((x, i) => x && i >= 2 && i + 3 < masques.length &&
    masques.slice(i - 2, i + 4).filter(Boolean).length === 1);
  assert.ok(m >= 2, 'une ligne masquée parmi d’autres');
  const cases = () => p.$$eval('.x-la-liste tbody tr', (l) => l.map((tr, i) => (tr.querySelector('.x-coche.on') ? i : -1)).filter((i) => i >= 0));
  await p.click(`.x-la-liste tbody tr:nth-child(${m - 1}) td.x-coche-cell`);
  await p.click(`.x-la-liste tbody tr:nth-child(${m + 4}) td.x-coche-cell`, { modifiers: ['Shift'] });
  assert.deepEqual(await cases(), [m - 2, m - 1, m + 1, m + 2, m + 3]);
  assert.match(await p.textContent('.x-selection'), /5\s*fichiers sélectionnés/);
  assert.equal(await p.evaluate(() => document.activeElement.matches('td.x-coche-cell')), true);
  await p.focus('.x-la-liste tbody tr');
  await p.keyboard.press('Control+a');
  const tous = masques.map((x, i) => (x ? -1 : i)).filter((i) => i >= 0);
  assert.deepEqual(await cases(), tous);
  await p.click('.x-la-liste [data-toutes]');
  assert.deepEqual(await cases(), []);
  // Ctrl+click on a row adds it alone.
  await p.click(`.x-la-liste tbody tr:nth-child(${m - 1}) td:nth-child(3)`, { modifiers: ['Control'] });
  assert.deepEqual(await cases(), [m - 2]);

  await aller(p, origine, 'revue', 'Revue des décisions');
  await attendreListe(p);
  const revue = await p.$$eval('.x-la-liste tbody tr', (l) => l.map((tr) => [tr.textContent.includes('Document protégé'), !!tr.querySelector('.x-coche')]));
  assert.ok(revue.some(([masque]) => masque));
  for (const [masque, caseVue] of revue) assert.equal(caseVue, !masque);
  await verifier();
});

test('tri : Taille décroissant puis croissant à chaque fois redemandé ; Lots triés dans la page', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  await aller(p, origine, 'inventaire', 'Inventaire des fichiers');
  await attendreListe(p);
  const tri = () => vu.api.filter((u) => u.startsWith('api/fichiers?')).map((u) => {
    const q = new URLSearchParams(u.split('?')[1]);
    return `${q.get('tri')} ${q.get('sens')}`;
  });
  for (const attendu of ['taille desc', 'taille asc']) {
    const avant = tri().length;
    await p.click('.x-la-liste th[data-tri="taille"]');
    await p.waitForFunction((a) => document.querySelector('.x-la-liste th[data-tri="taille"]')?.getAttribute('aria-sort') === a,
      attendu.endsWith('desc') ? 'descending' : 'ascending');
    assert.deepEqual(tri().slice(avant), [attendu]);
  }
  await aller(p, origine, 'lots', "Lots d'archivage");
  const avant = vu.api.length;
  await p.click('.x-la-liste th[data-tri="nom"]');
  assert.deepEqual(await textes(p, '.x-la-liste tbody tr td:first-child'), ['Factures anciennes', 'Lot vide']);
  assert.equal(await p.evaluate(() => document.activeElement.getAttribute('data-tri')), 'nom');
  await p.click('.x-la-liste th[data-tri="nom"]');
  assert.deepEqual(await textes(p, '.x-la-liste tbody tr td:first-child'), ['Lot vide', 'Factures anciennes']);
  assert.equal(vu.api.length, avant, 'aucune requête pour trier les lots');
  await verifier();
});

test('menus des lignes : copier le chemin par le presse-papiers et sans lui, export de la sélection, journal', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, verifier } = await onglet(origine);
  await aller(p, origine, `inventaire?q=${encodeURIComponent('onerror')}`, 'Inventaire des fichiers');
  await attendreListe(p);
  const attendu = `${indice.racine}/${DOSSIER_PIEGE}/${PIEGE}`;
  assert.deepEqual(await nomsListe(p), [PIEGE]);
  // Through the clipboard interface.
  await p.click('.x-la-liste tbody tr', { button: 'right' });
  assert.deepEqual(await menu(p), ['Ouvrir la fiche', 'Copier le chemin', "Proposer à l'archivage", 'Garder sur place', 'Exporter la liste (CSV)']);
  await p.click('#menu-ctx .x-menu-item:has-text("Copier le chemin")');
  await p.waitForSelector('#signal:not([hidden])');
  assert.equal(await p.textContent('#signal'), 'Chemin copié');
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), attendu);
  // Without it: the hidden text area and the copy command.
  await p.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    window.copies = [];
    const copier = document.execCommand.bind(document);
    document.execCommand = (c, ...r) => { window.copies.push([c, document.activeElement.value]); return copier(c, ...r); };
  });
  await p.click('.x-la-liste tbody tr', { button: 'right' });
  await p.click('#menu-ctx .x-menu-item:has-text("Copier le chemin")');
  assert.deepEqual(await p.evaluate(() => window.copies), [['copy', attendu]]);
  assert.equal(await p.$('textarea'), null);

  // Three checked rows: the export of the selection carries their ids. The title is the same as the
  // filtered list's, so the wait is for the full list to have replaced the one-row one.
  await aller(p, origine, 'inventaire', 'Inventaire des fichiers');
  await p.waitForSelector('.x-la-liste tbody tr:nth-child(3)');
  await attendreListe(p);
  for (const n of [1, 2, 3]) await p.click(`.x-la-liste tbody tr:nth-child(${n}) td.x-coche-cell`);
  assert.equal((await p.$$('.x-la-liste tbody .x-coche[aria-checked="true"]')).length, 3);
  const noms = (await nomsListe(p)).slice(0, 3);
  await p.click('.x-la-liste tbody tr:nth-child(2)', { button: 'right' });
  const [telechargement] = await Promise.all([p.waitForEvent('download'),
    p.click('#menu-ctx .x-menu-item:has-text("Exporter la sélection (CSV)")')]);
  const csv = readFileSync(await telechargement.path(), 'utf8').replace(/^\ufeff/, '').trim().split('\r\n');
  assert.equal(csv.length, 4);
  assert.deepEqual(csv.slice(1).map((l) => l.split(';')[0]).sort(), noms.sort());
  assert.ok(telechargement.url().includes('ids='));

  await aller(p, origine, 'journal', "Journal d'audit");
  await attendreListe(p);
  await p.click('.x-la-liste tbody tr', { button: 'right' });
  assert.ok((await menu(p)).includes('Exporter la liste (CSV)'));
  await p.keyboard.press('Escape');
  await verifier();
});

test('ligne masquée : pas de « Copier le chemin »', { skip: absent }, async () => {
  const origine = consoles.comptes.origine;
  const { p, verifier } = await onglet(origine, { role: 'dsi' });
  await aller(p, origine, 'revue', 'Revue des décisions');
  await attendreListe(p);
  await p.click('.x-la-liste tbody tr:has-text("Document protégé")', { button: 'right' });
  const entrees = await menu(p);
  assert.equal(entrees[0], 'Ouvrir la fiche');
  assert.ok(!entrees.includes('Copier le chemin'));
  await verifier();
});

test('largeurs à la main : 20 px donne 48, rendue après rechargement, 1 px rien, double clic oublie ; colonne cachée', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  await aller(p, origine, 'inventaire', 'Inventaire des fichiers');
  await attendreListe(p);
  const poignee = async () => p.$eval('.x-la-liste [data-poignee="Taille"]', (x) => {
    const r = x.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, th: x.closest('th').getBoundingClientRect().width };
  });
  let h = await poignee();
  await p.mouse.move(h.x, h.y);
  await p.mouse.down();
  await p.mouse.move(h.x - (h.th - 20), h.y, { steps: 4 });
  await p.mouse.up();
  await jusqua(() => vu.prefs.length === 1);
  assert.deepEqual(vu.prefs, [{ cle: 'colonnes.inventaire', valeur: { caches: [], largeurs: { Taille: 48 } } }]);
  await p.reload();
  await attendreListe(p);
  h = await poignee();
  assert.ok(Math.abs(h.th - 48) <= 2, `largeur ${h.th}`);
  // A travel of one pixel stores nothing.
  await p.mouse.move(h.x, h.y);
  await p.mouse.down();
  await p.mouse.move(h.x + 1, h.y);
  await p.mouse.up();
  assert.equal(vu.prefs.length, 1);
  await p.waitForTimeout(200);
  assert.equal(vu.prefs.length, 1);
  await p.dblclick('.x-la-liste [data-poignee="Taille"]');
  await jusqua(() => vu.prefs.length === 2);
  assert.deepEqual(vu.prefs.at(-1), { cle: 'colonnes.inventaire', valeur: null });
  // Hiding a column from the heading's menu.
  await p.click('.x-la-liste th[data-col="Emplacement"]', { button: 'right' });
  const entrees = await menu(p);
  assert.deepEqual(entrees, ['Emplacement', 'Taille', 'Modifié', 'Décision', 'Largeurs automatiques']);
  await p.click('#menu-ctx .x-menu-item:has-text("Modifié")');
  await jusqua(() => vu.prefs.length === 3);
  assert.deepEqual(vu.prefs.at(-1), { cle: 'colonnes.inventaire', valeur: { caches: ['Modifié'], largeurs: {} } });
  assert.ok(!(await textes(p, '.x-la-liste th')).includes('Modifié'));
  await p.click('.x-la-liste th[data-col="Taille"]', { button: 'right' });
  await p.click('#menu-ctx .x-menu-item:has-text("Modifié")');
  await jusqua(() => vu.prefs.length === 4);
  assert.deepEqual(vu.prefs.at(-1), { cle: 'colonnes.inventaire', valeur: null });
  await verifier();
});

test('clavier : touche Menu sur une ligne, F1, Échap, Entrée sur une ligne', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  await aller(p, origine, 'inventaire', 'Inventaire des fichiers');
  await attendreListe(p);
  await p.focus('.x-la-liste tbody tr:nth-child(2)');
  await p.keyboard.press('ContextMenu');
  await p.waitForTimeout(100);
  assert.equal((await p.$$('#menu-ctx:not([hidden]) .x-menu')).length, 1);
  assert.equal(await p.evaluate(() => document.activeElement.querySelector('span').textContent), 'Ouvrir la fiche');
  await p.keyboard.press('ArrowDown');
  assert.equal(await p.evaluate(() => document.activeElement.querySelector('span').textContent), 'Copier le chemin');
  await p.keyboard.press('ArrowUp');
  await p.keyboard.press('ArrowUp');
  assert.match(await p.evaluate(() => document.activeElement.textContent), /Exporter la liste/);
  await p.keyboard.press('Escape');
  assert.ok(await p.$('#menu-ctx[hidden]'));
  assert.equal(await p.evaluate(() => document.activeElement.matches('.x-la-liste tbody tr')), true);
  await p.keyboard.press('Shift+F10');
  assert.equal((await p.$$('#menu-ctx:not([hidden]) .x-menu')).length, 1);
  await p.keyboard.press('Escape');

  await p.keyboard.press('F1');
  await p.waitForSelector('#raccourcis:not([hidden]) .x-aide');
  assert.equal(await p.textContent('#raccourcis h3'), 'Raccourcis clavier');
  assert.deepEqual(await textes(p, '#raccourcis dt:nth-of-type(4) kbd'), ['Maj', 'clic']);
  await p.keyboard.press('F1');
  assert.ok(await p.$('#raccourcis[hidden]'));
  await p.keyboard.press('F1');
  await p.keyboard.press('Escape');
  assert.ok(await p.$('#raccourcis[hidden]'));

  // Enter on a focused row opens its detail.
  const avant = vu.api.filter((u) => u.startsWith('api/fichier?')).length;
  await p.focus('.x-la-liste tbody tr:nth-child(3)');
  await p.keyboard.press('Enter');
  await p.waitForSelector('.x-detail');
  assert.equal(vu.api.filter((u) => u.startsWith('api/fichier?')).length, avant + 1);
  await p.click('[data-fermer-detail]');
  assert.equal(await p.$('.x-detail'), null);
  await verifier();
});

test('journal : Activité sans les connexions, onglet Connexions, genre inconnu sous sa clé', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  await aller(p, origine, 'journal', "Journal d'audit");
  await attendreListe(p);
  const compte = await p.evaluate(async () => (await (await fetch('api/journal')).json()).compte);
  const connexions = (compte.connexion ?? 0) + (compte.connexion_refusee ?? 0);
  const tout = Object.values(compte).reduce((s, n) => s + n, 0);
  assert.ok(connexions >= 2);
  const onglets = await p.$$eval('.x-filtres a', (l) => l.map((a) => [a.firstChild.textContent.trim(), a.querySelector('.x-compteur')?.textContent]));
  const n = (v) => String(v).replace(/\B(?=(\d{3})+$)/g, NB);
  assert.deepEqual(onglets[0], ['Activité', n(tout - connexions)]);
  assert.deepEqual(onglets.at(-2), ['Connexions', n(connexions)]);
  assert.deepEqual(onglets.at(-1), ['Tout', n(tout)]);
  assert.ok(onglets.some(([t, c]) => t === GENRE_INCONNU && c === '1'));
  await p.click(`.x-filtres a:has-text("${GENRE_INCONNU}")`);
  await p.waitForFunction(() => document.querySelectorAll('.x-la-liste tbody tr').length === 1);
  assert.ok(vu.api.some((u) => u.startsWith(`api/journal?quoi=${GENRE_INCONNU}`)));
  await verifier();
});

test('entrée hostile : nom et dossier restent du texte partout ; un état sans chiffres donne 0 et —', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, verifier } = await onglet(origine);
  await aller(p, origine, `inventaire?q=${encodeURIComponent('onerror')}`, 'Inventaire des fichiers');
  await attendreListe(p);
  assert.deepEqual(await nomsListe(p), [PIEGE]);
  assert.equal(await p.textContent('.x-la-liste tbody td.x-mono-cell'), `${indice.racine}/${DOSSIER_PIEGE}`);
  await p.click('.x-la-liste tbody tr td.x-mono-cell');
  await p.waitForSelector('.x-detail');
  assert.equal(await p.textContent('.x-detail-nom'), PIEGE);
  assert.equal(await p.textContent('.x-detail .x-chemin'), `${indice.racine}/${DOSSIER_PIEGE}`);
  assert.equal(await p.$('#app img'), null);
  await p.click('.x-la-liste tbody tr', { button: 'right' });
  assert.equal(await p.$('#menu-ctx img'), null);
  await p.keyboard.press('Escape');
  await aller(p, origine, 'journal?quoi=tout', "Journal d'audit");
  await aller(p, origine, 'revue', 'Revue des décisions');
  await attendreListe(p);
  assert.ok((await nomsListe(p)).includes(PIEGE));
  assert.equal(await p.$('#app img'), null);

  // A state that lacks its figures still draws.
  await p.route('**/api/etat', (route) => route.fulfill({ json: {} }));
  for (const [id, t] of [['inventaire', 'Inventaire des fichiers'], ['lots', "Lots d'archivage"], ['audit', "Rapport d'audit"],
    ['journal', "Journal d'audit"]]) {
    await p.goto('about:blank');
    await aller(p, origine, id, t);
    const chiffres = await textes(p, '.x-kpi-v');
    assert.ok(chiffres.length > 0 && chiffres.every((v) => /^(0|—|0\s?o|0\s?%)/.test(v.replace(/\u00a0/g, ' '))) || id === 'journal', `${id} : ${chiffres}`);
  }
  await verifier();
});

test('palette : Ctrl+K, une requête 160 ms après la dernière touche, redemandée pendant la construction, Ctrl+Entrée', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  // The page's clock only moves when told: the delays are counted on it, not against a loaded machine.
  await p.clock.install();
  await aller(p, origine, 'lots', "Lots d'archivage");
  await p.waitForLoadState('networkidle');
  await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
  const recherches = () => vu.api.filter((u) => u.startsWith('api/recherche?'));
  await p.keyboard.press('Control+k');
  await p.waitForSelector('#palette:not([hidden]) input');
  assert.equal(await p.evaluate(() => document.activeElement.closest('#palette') !== null && document.activeElement.tagName), 'INPUT');
  await p.keyboard.press('Control+Enter');
  assert.ok(await p.$('#palette:not([hidden])'), 'Ctrl+Entrée sans texte ne fait rien');
  for (const c of 'fac') { await p.keyboard.type(c); await p.clock.runFor(40); }
  await p.clock.runFor(100);
  await p.waitForTimeout(200);
  assert.equal(recherches().length, 0, 'rien avant 160 ms');
  await p.clock.runFor(60);
  await jusqua(() => recherches().length === 1);
  assert.deepEqual(recherches(), ['api/recherche?q=fac']);
  await p.keyboard.press('Escape');
  assert.ok(await p.$('#palette[hidden]'));

  // While the index is built, asked again every 2 s until the palette closes.
  await p.route('**/api/recherche?*', (route) => route.fulfill({ status: 503, json: { construction: true, phase: 'Index', fait: 1, total: 9 } }));
  await p.click('[data-palette]');
  await p.keyboard.type('devis');
  // The last key handled before the page's clock moves, so that its delay starts before.
  await p.waitForFunction(() => document.querySelector('#palette input').value === 'devis');
  await p.clock.runFor(160);
  await jusqua(() => recherches().length === 2);
  await p.waitForLoadState('networkidle');
  await p.clock.runFor(2000);
  await jusqua(() => recherches().length === 3);
  await p.waitForLoadState('networkidle');
  await p.keyboard.press('Escape');
  await p.clock.runFor(2200);
  await p.waitForTimeout(200);
  assert.equal(recherches().length, 3);
  await p.unroute('**/api/recherche?*');

  await p.keyboard.press('Control+k');
  await p.keyboard.type('facture');
  await p.keyboard.press('Control+Enter');
  await p.waitForFunction(() => location.hash === '#recherche?q=facture');
  assert.ok(await p.$('#palette[hidden]'));
  await verifier();
});
