// The first-run wizard in Debian's chromium, on the link printed by
// `sorvane demarrer --sans-navigateur` over a fresh configuration folder: the
// four steps and the summary (a screenshot each), the in-page folder picker,
// a share whose name is markup, the launch, the first analysis followed to the
// dashboard, the files written, and the getting-started card hidden for the
// visit. Skipped when the program, chromium or playwright-core is missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { environnement, programme, programmeAbsent } from './serveur.mjs';

const absent = programmeAbsent || navigateurAbsent;
const captures = process.env.SORVANE_CAPTURES ?? '';
const motDePasse = 'Bonjour-Secret-2026';

let base = '', config = '', partage = '', destination = '', lien = '', p = null, navigateur = null;

before(async () => {
  if (absent) return;
  base = mkdtempSync(join(tmpdir(), 'sorvane-installation-'));
  config = join(base, 'config');
  // A share of a few hundred files whose folder name is markup: it must show as text.
  partage = join(base, '<img src=x onerror=alert(1)>');
  for (let d = 0; d < 6; d++) {
    const dossier = join(partage, `Service ${d}`);
    mkdirSync(dossier, { recursive: true });
    for (let f = 0; f < 50; f++) writeFileSync(join(dossier, `note-${f}.txt`), `Compte rendu ${d}-${f}\n`);
  }
  destination = join(base, 'archives');
  p = spawn(programme, ['demarrer', '--sans-navigateur'], { env: environnement(config) });
  let sortie = '';
  p.stdout.on('data', (b) => { sortie += b; });
  const fin = Date.now() + 30000;
  while (!/console +: (\S+)/.test(sortie)) {
    if (p.exitCode !== null || Date.now() > fin) throw new Error(`pas de lien d'installation : ${sortie}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
  lien = /console +: (\S+)/.exec(sortie)[1];
  navigateur = await lancerNavigateur();
});

after(async () => {
  if (navigateur) await navigateur.close();
  if (p && p.exitCode === null) {
    p.kill('SIGTERM');
    await new Promise((ok) => p.once('exit', ok));
  }
  if (base) rmSync(base, { recursive: true, force: true });
});

async function capture(onglet, nom) {
  if (captures) await onglet.screenshot({ path: join(captures, `installation-${nom}.png`), fullPage: true });
}

test('installation complète dans chromium, du lien au tableau de bord', { skip: absent }, async () => {
  const onglet = await navigateur.newPage({ viewport: { width: 1280, height: 900 } });
  const origine = new URL(lien).origin;
  const dehors = [], dialogues = [], erreursPage = [], premiersPas = [];
  onglet.on('request', (r) => {
    if (!r.url().startsWith(origine) && !r.url().startsWith('data:')) dehors.push(r.url());
    if (r.url().includes('/api/premiers-pas') && !r.url().includes('masquer')) premiersPas.push(r.url());
  });
  onglet.on('dialog', async (d) => { dialogues.push(d.message()); await d.dismiss(); });
  onglet.on('pageerror', (e) => erreursPage.push(String(e)));

  await onglet.goto(lien);
  await onglet.waitForSelector('text=Étape 1 sur 4');
  assert.equal(await onglet.title(), 'Compte administrateur — Installation — Sorvane');

  // Step 1: the criteria follow the keys; without mail the address passes unconfirmed.
  const suivant = onglet.locator('[data-i="suivant"]');
  await onglet.fill('#i-admin\\.email', 'admin@exemple.fr');
  await onglet.fill('#i-admin\\.nom', 'Alice Martin');
  await onglet.fill('#i-admin\\.mdp', motDePasse);
  assert.equal(await suivant.isDisabled(), true);
  await onglet.fill('#i-admin\\.confirmation', motDePasse);
  assert.equal(await onglet.locator('.i-criteres li.ok').count(), 5);
  assert.equal(await suivant.isDisabled(), false);
  await capture(onglet, '1-compte');
  await suivant.click();
  await onglet.waitForSelector('text=Étape 2 sur 4');

  // Step 2: the picker on a deleted folder opens the list of volumes; Escape closes it.
  await onglet.fill('#i-partage\\.saisi', join(base, 'supprime'));
  await onglet.click('[data-i="choisir-partage"]');
  await onglet.waitForSelector('.p-boite li');
  assert.equal(await onglet.locator('.p-chemin').count(), 0);
  assert.equal(await onglet.locator('[data-p="choisir"]').isDisabled(), true);
  await onglet.keyboard.press('Escape');
  assert.equal(await onglet.locator('.p-voile').count(), 0);

  await onglet.fill('#i-partage\\.saisi', partage);
  await onglet.press('#i-partage\\.saisi', 'Enter');
  await onglet.waitForSelector('.i-cote >> text=Fichiers de premier niveau');
  assert.ok((await onglet.locator('.i-cote').innerText()).includes('<img src=x onerror=alert(1)>'));
  assert.equal(await onglet.locator('.i-cote img').count(), 0);
  assert.equal(await suivant.isDisabled(), false);
  await capture(onglet, '2-partage');
  await suivant.click();
  await onglet.waitForSelector('text=Étape 3 sur 4');

  // Step 3: a new folder is tried, then created.
  await onglet.waitForFunction(() => !document.querySelector('[data-i="suivant"][disabled]') || document.querySelector('#i-dest\\.saisi'));
  await onglet.fill('#i-dest\\.saisi', destination);
  await onglet.click('[data-i="tester-dest"]');
  await onglet.waitForSelector('[data-i="creer"]');
  assert.ok((await onglet.locator('.i-cote').innerText()).includes('À créer'));
  await onglet.click('[data-i="creer"]');
  await onglet.waitForSelector('.i-cote >> text=Existant');
  assert.equal((statSync(destination).mode & 0o777), 0o700);
  await capture(onglet, '3-destination');
  await onglet.click('[data-i="suivant"]');
  await onglet.waitForSelector('text=Étape 4 sur 4');

  // Step 4: the server already paid for, at 120 € a terabyte and a year.
  await onglet.click('[data-cout="serveur"]');
  await onglet.fill('#i-cout\\.prix', '120');
  assert.ok((await onglet.locator('.i-cote').innerText()).includes('aucune · dépense non supprimée'));
  await capture(onglet, '4-cout');
  await onglet.click('[data-i="suivant"]');
  await onglet.waitForSelector('text=4 étapes sur 4');
  const recap = await onglet.locator('.i-recap').innerText();
  for (const attendu of ['Alice Martin', 'admin@exemple.fr', partage, destination, 'Serveur déjà payé · 120\u00a0€ / To / an', config]) {
    assert.ok(recap.includes(attendu), `récapitulatif sans ${attendu} : ${recap}`);
  }
  assert.equal(await onglet.locator('.i-recap img').count(), 0);
  await capture(onglet, '5-recapitulatif');

  // Launch: the first analysis, then the dashboard, signed in as the new administrator.
  await onglet.click('[data-i="lancer"]');
  await onglet.waitForSelector('text=Première analyse');
  await capture(onglet, '6-analyse');
  await onglet.waitForFunction(() => location.hash === '#bord', null, { timeout: 120000 });
  const moi = await onglet.evaluate(async () => (await fetch('api/moi')).json());
  assert.equal(moi.nom, 'Alice Martin');
  assert.equal(moi.role, 'admin');
  const tache = await onglet.evaluate(async () => (await fetch('api/tache')).json());
  assert.equal(tache.tache.nom, 'Première analyse');
  assert.equal(tache.tache.etat, 'terminee');

  // The configuration: keys in order, owner-only files.
  const conf = JSON.parse(readFileSync(join(config, 'sorvane.json'), 'utf8'));
  assert.deepEqual(Object.keys(conf), ['version', 'index', 'racine', 'destination', 'politique', 'cout', 'adresse', 'installe', 'par']);
  assert.equal(conf.racine, partage);
  for (const f of ['sorvane.json', 'politique.json', 'cout.json']) assert.equal(statSync(join(config, f)).mode & 0o777, 0o600, f);
  assert.equal(JSON.parse(readFileSync(join(config, 'cout.json'), 'utf8')).actuel_to_an, 120);

  // The getting-started card, hidden for the visit: no further request for it.
  await onglet.waitForSelector('[data-pp-masquer]', { timeout: 20000 });
  await capture(onglet, '7-bord');
  await onglet.click('[data-pp-masquer]');
  await onglet.waitForFunction(() => !document.querySelector('[data-premiers-pas]'));
  const avant = premiersPas.length;
  await onglet.evaluate(() => { location.hash = '#fichiers'; });
  await onglet.waitForTimeout(500);
  await onglet.evaluate(() => { location.hash = '#bord'; });
  await onglet.waitForTimeout(1000);
  assert.equal(await onglet.locator('[data-premiers-pas]').count(), 0);
  assert.equal(premiersPas.length, avant);

  assert.deepEqual(dehors, []);
  assert.deepEqual(dialogues, []);
  assert.deepEqual(erreursPage, []);
  await onglet.close();
});

// The in-page picker against listing and creation routes answered by the test:
// in test mode the server creates nothing and says "simule", and "Créer" closes
// the dialog on that path.
test('sélecteur de dossiers : en mode test, « Créer » ferme sur le chemin simulé', { skip: absent }, async () => {
  const onglet = await navigateur.newPage();
  const creations = [];
  await onglet.route('**/api/dossiers-serveur*', (r) => r.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ chemin: '/srv', parent: '/', dossiers: [{ nom: 'compta', chemin: '/srv/compta' }] }),
  }));
  await onglet.route('**/api/creer-dossier', (r) => {
    creations.push(r.request().postDataJSON());
    return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ chemin: '/srv/Nouveau dossier', simule: true }) });
  });
  await onglet.goto(new URL(lien).origin + '/');
  await onglet.waitForFunction(() => typeof PARCOURIR === 'object');
  assert.equal(await onglet.evaluate(() => PARCOURIR.natif), false);
  const choix = onglet.evaluate(() => PARCOURIR.choisir('/srv', 'api/dossiers-serveur'));
  await onglet.waitForSelector('.p-boite li');
  assert.deepEqual(await onglet.locator('.p-liste li').allInnerTexts(), ['..', 'compta']);
  await onglet.click('[data-p="nouveau"]');
  await onglet.click('[data-p="creer"]');
  assert.equal(await choix, '/srv/Nouveau dossier');
  assert.deepEqual(creations, [{ parent: '/srv', nom: 'Nouveau dossier' }]);
  assert.equal(await onglet.locator('.p-voile').count(), 0);
  await onglet.close();
});
