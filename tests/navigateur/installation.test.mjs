// The first-run wizard in Debian's chromium, on the link printed by
// `sorvane demarrer --sans-navigateur` over a fresh configuration folder: the
// four steps and the summary (a screenshot each), the in-page folder picker,
// a share whose name is markup, the launch, the first analysis followed to the
// dashboard, the files written, and the getting-started card hidden for the
// visit; then, each on its own fresh program, the launches the server refuses
// (the page goes back to the step named), the first analysis interrupted at its
// qualification and resumed, the Google button (in a browser, and inside the
// desktop window with its bridge stubbed), and the address confirmed by the
// code mailed through a fake relay and through the harness's fake SMTP server.
// Skipped when the program, chromium or playwright-core is missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { codeDe, demarrerFaux, essaiAbsent, programmeEssai, reglerCourrier, variablesEssai } from './essai.mjs';
import { arreterConsole, demarrerConsole, environnement, programme, programmeAbsent } from './serveur.mjs';

const absent = programmeAbsent || navigateurAbsent;
const captures = process.env.SORVANE_CAPTURES ?? '';
const motDePasse = 'Bonjour-Secret-2026';

let base = '', config = '', partage = '', destination = '', lien = '', navigateur = null;
const programmes = [];

// A fresh program started as `demarrer --sans-navigateur` over its own configuration
// folder (with extra variables, by the program or the harness's): its installation link and that folder.
async function installer(nom, variables = {}, executable = programme) {
  const dossier = join(base, `config-${nom}`);
  const p = spawn(executable, ['demarrer', '--sans-navigateur'], { env: environnement(dossier, variables) });
  programmes.push(p);
  let sortie = '';
  p.stdout.on('data', (b) => { sortie += b; });
  p.stderr.on('data', (b) => { sortie += b; });
  const fin = Date.now() + 30000;
  while (!/console +: (\S+)/.test(sortie)) {
    if (p.exitCode !== null || Date.now() > fin) throw new Error(`pas de lien d'installation : ${sortie}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
  return { lien: /console +: (\S+)/.exec(sortie)[1], config: dossier };
}

// A share of `dossiers` folders of `fichiers` small text files each.
function fabriquerPartage(chemin, dossiers, fichiers) {
  for (let d = 0; d < dossiers; d++) {
    const dossier = join(chemin, `Service ${d}`);
    mkdirSync(dossier, { recursive: true });
    for (let f = 0; f < fichiers; f++) writeFileSync(join(dossier, `note-${f}.txt`), `Compte rendu ${d}-${f}\n`);
  }
}

before(async () => {
  if (absent) return;
  base = mkdtempSync(join(tmpdir(), 'sorvane-installation-'));
  // A share of a few hundred files whose folder name is markup: it must show as text.
  partage = join(base, '<img src=x onerror=alert(1)>');
  fabriquerPartage(partage, 6, 50);
  destination = join(base, 'archives');
  ({ lien, config } = await installer('principal'));
  navigateur = await lancerNavigateur();
});

after(async () => {
  if (navigateur) await navigateur.close();
  for (const p of programmes) {
    if (p.exitCode !== null) continue;
    p.kill('SIGTERM');
    await new Promise((ok) => p.once('exit', ok));
  }
  if (base) rmSync(base, { recursive: true, force: true });
});

// A tab that has seen the start animation already (its layer would take the clicks),
// with the errors of the page, its dialogs and the requests leaving its origin recorded.
async function ouvrirOnglet(origine, initialisation, ailleurs = 'https://accounts.google.com/') {
  const onglet = await navigateur.newPage({ viewport: { width: 1280, height: 900 } });
  const vu = { dehors: [], dialogues: [], erreurs: [] };
  await onglet.addInitScript(() => {
    try { sessionStorage.setItem('sorvane-s', '1'); } catch (x) { /* storage refused: it plays */ }
  });
  if (initialisation) await onglet.addInitScript(initialisation);
  onglet.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(origine) && !u.startsWith('data:') && !u.startsWith(ailleurs)) vu.dehors.push(u);
  });
  onglet.on('dialog', async (d) => { vu.dialogues.push(d.message()); await d.dismiss(); });
  onglet.on('pageerror', (e) => vu.erreurs.push(String(e)));
  const verifier = () => assert.deepEqual(vu, { dehors: [], dialogues: [], erreurs: [] });
  return { onglet, verifier };
}

const erreurPied = (onglet) => onglet.locator('.i-pied .i-erreur').innerText();

// The link opened and step 1 filled for a password account at that address.
async function remplirEtapeUn(onglet, lienInstallation, email) {
  await onglet.goto(lienInstallation);
  await onglet.waitForSelector('text=Étape 1 sur 4');
  await onglet.fill('#i-admin\\.email', email);
  await onglet.fill('#i-admin\\.nom', 'Alice Martin');
  await onglet.fill('#i-admin\\.mdp', motDePasse);
  await onglet.fill('#i-admin\\.confirmation', motDePasse);
}

// A fresh program over a share of `dossiers` × `fichiers` files and an existing destination
// folder, and a tab taken through steps 1 to 3 on a password account (no mail here: the
// address passes unconfirmed), the share and the destination tested.
async function etapesUnATrois(nom, dossiers, fichiers) {
  const cheminPartage = join(base, nom, 'partage');
  const cheminDestination = join(base, nom, 'archives');
  fabriquerPartage(cheminPartage, dossiers, fichiers);
  mkdirSync(cheminDestination);
  const inst = await installer(nom);
  const { onglet, verifier } = await ouvrirOnglet(new URL(inst.lien).origin);
  await remplirEtapeUn(onglet, inst.lien, 'admin@exemple.fr');
  await onglet.click('[data-i="suivant"]:not([disabled])');
  await onglet.waitForSelector('text=Étape 2 sur 4');
  await onglet.fill('#i-partage\\.saisi', cheminPartage);
  await onglet.press('#i-partage\\.saisi', 'Enter');
  await onglet.waitForSelector('.i-cote >> text=Fichiers de premier niveau');
  // The destinations proposed for the share arrive first: they would fill an untested field.
  const propositions = onglet.waitForResponse((r) => r.url().includes('propositions?quoi=destinations'));
  await onglet.click('[data-i="suivant"]:not([disabled])');
  await onglet.waitForSelector('text=Étape 3 sur 4');
  await propositions;
  await onglet.fill('#i-dest\\.saisi', cheminDestination);
  await onglet.click('[data-i="tester-dest"]');
  await onglet.waitForSelector('.i-cote >> text=Existant');
  await onglet.click('[data-i="suivant"]:not([disabled])');
  await onglet.waitForSelector('text=Étape 4 sur 4');
  return { cheminPartage, cheminDestination, config: inst.config, onglet, verifier };
}

// From step 4 to the summary: another host at that price, or the step skipped.
async function etapeQuatre(onglet, prix) {
  if (prix === undefined) {
    await onglet.click('[data-i="passer"]');
  } else {
    await onglet.click('[data-cout="autre"]');
    await onglet.fill('#i-cout\\.nom', 'Hébergeur Essai');
    await onglet.fill('#i-cout\\.prix', String(prix));
    await onglet.click('[data-i="suivant"]:not([disabled])');
  }
  await onglet.waitForSelector('text=4 étapes sur 4');
}

// "Lancer l'analyse": the body sent and the answer.
async function lancerAnalyse(onglet) {
  const requete = onglet.waitForRequest((r) => r.url().endsWith('/api/installation/lancer'));
  const reponse = onglet.waitForResponse((r) => r.url().endsWith('/api/installation/lancer'));
  await onglet.click('[data-i="lancer"]');
  return { corps: (await requete).postDataJSON(), reponse: await reponse };
}

async function capture(onglet, nom) {
  if (captures) await onglet.screenshot({ path: join(captures, `installation-${nom}.png`), fullPage: true });
}

test('installation complète dans chromium, du lien au tableau de bord', { skip: absent }, async () => {
  const onglet = await navigateur.newPage({ viewport: { width: 1280, height: 900 } });
  await onglet.addInitScript(() => {
    try { sessionStorage.setItem('sorvane-s', '1'); } catch (x) { /* storage refused: it plays */ }
  });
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

  // Step 1: the criteria follow the keys; without mail the address passes unconfirmed;
  // without a Google client there is no Google button.
  const suivant = onglet.locator('[data-i="suivant"]');
  assert.equal(await onglet.locator('[data-i="google"]').count(), 0);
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

// Launches the server refuses although the page let them through: the page goes
// back to the step the answer names and shows its message; nothing is installed.
test('lancements refusés : retour à l’étape nommée avec le message du serveur', { skip: absent }, async () => {
  const { cheminPartage, cheminDestination, config: dossierConfig, onglet, verifier } = await etapesUnATrois('refus', 2, 3);

  // A price the page accepts and the server does not: back to step 4.
  await etapeQuatre(onglet, 200000);
  let l = await lancerAnalyse(onglet);
  assert.equal(l.reponse.status(), 400);
  assert.deepEqual(l.corps, {
    admin: { google: false, email: 'admin@exemple.fr', nom: 'Alice Martin', mdp: motDePasse, confirmation: motDePasse, code: '' },
    partage: cheminPartage, destination: cheminDestination,
    cout: { type: 'autre', prix: 200000, nom: 'Hébergeur Essai', archive: l.corps.cout.archive },
  });
  assert.ok(l.corps.cout.archive);
  await onglet.waitForSelector('text=Étape 4 sur 4');
  assert.equal(await erreurPied(onglet), 'prix par To et par an : entre 0 et 100 000 €');
  assert.equal(await onglet.inputValue('#i-cout\\.prix'), '200000');
  await onglet.fill('#i-cout\\.prix', '90,5');
  assert.equal(await erreurPied(onglet), '');
  await onglet.click('[data-i="suivant"]:not([disabled])');
  await onglet.waitForSelector('text=4 étapes sur 4');

  // The destination became a link to the share since its test: back to step 3.
  rmSync(cheminDestination, { recursive: true });
  symlinkSync(cheminPartage, cheminDestination);
  l = await lancerAnalyse(onglet);
  assert.equal(l.corps.cout.prix, 90.5);
  await onglet.waitForSelector('text=Étape 3 sur 4');
  assert.equal(await erreurPied(onglet), 'destination : Contient le dossier analysé');
  rmSync(cheminDestination);
  mkdirSync(cheminDestination);
  await onglet.click('[data-i="suivant"]:not([disabled])');
  await onglet.waitForSelector('text=Étape 4 sur 4');
  await onglet.click('[data-i="suivant"]:not([disabled])');
  await onglet.waitForSelector('text=4 étapes sur 4');

  // The share vanished since its test: back to step 2.
  renameSync(cheminPartage, `${cheminPartage}-parti`);
  l = await lancerAnalyse(onglet);
  await onglet.waitForSelector('text=Étape 2 sur 4');
  assert.equal(await erreurPied(onglet), 'partage : Chemin introuvable');
  assert.equal(l.reponse.status(), 400);

  // Refused before anything was written: still the assistant, no configuration.
  const etat = await onglet.evaluate(async () => (await fetch('api/installation')).json());
  assert.equal(etat.phase, 'assistant');
  assert.equal(existsSync(join(dossierConfig, 'sorvane.json')), false);
  verifier();
  await onglet.close();
});

// "Interrompre" while the qualification runs: the task ends "interrompue" and
// the screen offers "Reprendre", which starts a new task followed to the dashboard.
test('première analyse : « Interrompre » à la qualification, puis « Reprendre »', { skip: absent }, async () => {
  // Ten thousand files in many folders: the qualification stops between two folders.
  // The run gathers up to a batch's worth of files ahead of its writes, so the
  // share holds several times that many for the interruption to land before the
  // last folder is gathered.
  const dossiers = 200, parDossier = 50;
  const { onglet, verifier } = await etapesUnATrois('reprise', dossiers, parDossier);
  await etapeQuatre(onglet);
  const l = await lancerAnalyse(onglet);
  assert.equal(l.reponse.status(), 200);
  assert.equal(l.corps.cout, null);
  const premiere = (await l.reponse.json()).tache.id;

  await onglet.waitForSelector('.i-phase.courante >> text=2. Qualification', { timeout: 120000 });
  const interruption = onglet.waitForRequest((r) => r.url().endsWith('/api/action/interrompre'));
  await onglet.click('[data-a="interrompre"]');
  assert.equal((await interruption).postData(), '{}');
  await onglet.waitForSelector('.x-badge >> text=Interrompue', { timeout: 120000 });
  await onglet.waitForSelector('[data-a="bord"]');
  let t = (await onglet.evaluate(async () => (await fetch('api/tache')).json())).tache;
  assert.equal(t.id, premiere);
  assert.equal(t.etat, 'interrompue');
  assert.equal(t.avancement.phase, 'Qualification');
  assert.ok(t.avancement.fait < dossiers * parDossier, `qualification menée à son terme : ${JSON.stringify(t)}`);
  // The analysis ran to its end: its summary is the interrupted task's result.
  assert.match(t.resultat ?? '', /\S/, JSON.stringify(t));
  assert.equal(await onglet.locator('.x-paire', { hasText: 'Fait' }).count(), 1);
  await capture(onglet, '8-interrompue');

  const reprise = onglet.waitForResponse((r) => r.url().endsWith('/api/installation/reprendre'));
  await onglet.click('[data-a="reprendre"]');
  const r = await reprise;
  assert.equal(r.status(), 200);
  const seconde = (await r.json()).tache.id;
  assert.ok(seconde > premiere, `${seconde} après ${premiere}`);
  await onglet.waitForFunction(() => location.hash === '#bord', null, { timeout: 120000 });
  t = (await onglet.evaluate(async () => (await fetch('api/tache')).json())).tache;
  assert.equal(t.id, seconde);
  assert.equal(t.etat, 'terminee');
  verifier();
  await onglet.close();
});

// The Google button exists only when the server offers Google. In a browser it
// posts its purpose and leaves for Google, whose answer comes back through the
// console's root; inside the desktop window the window's route is polled and
// the identity attested becomes the way of signing in.
test('étape 1 : le bouton Google, dans un navigateur puis dans la fenêtre', { skip: absent }, async () => {
  const inst = await installer('google', { SORVANE_GOOGLE_ID: 'client-essai', SORVANE_GOOGLE_SECRET: 'secret-essai' });
  const origine = new URL(inst.lien).origin;

  const { onglet, verifier } = await ouvrirOnglet(origine);
  let versGoogle = '';
  await onglet.route('https://accounts.google.com/**', (route) => {
    versGoogle = route.request().url();
    const u = new URL(versGoogle);
    const retour = `${u.searchParams.get('redirect_uri')}?error=access_denied&state=${encodeURIComponent(u.searchParams.get('state'))}`;
    return route.fulfill({ status: 302, headers: { Location: retour } });
  });
  await onglet.goto(inst.lien);
  await onglet.waitForSelector('text=Étape 1 sur 4');
  assert.equal(await onglet.locator('.i-ou').innerText(), 'ou');
  const debut = onglet.waitForRequest((r) => r.url().endsWith('/api/google/debut'));
  const chezGoogle = onglet.waitForRequest((r) => r.url().startsWith('https://accounts.google.com/'));
  await onglet.click('[data-i="google"]:has-text("Continuer avec Google")');
  assert.deepEqual((await debut).postDataJSON(), { but: 'installation', garder: false });
  // Refused at Google: the console's root reads the outcome, the page shows it on step 1.
  // The step is awaited on the page that came back, not on the one the click left.
  await chezGoogle;
  await onglet.waitForURL(`${origine}/`);
  await onglet.waitForSelector('text=Étape 1 sur 4');
  await onglet.waitForSelector('.i-pied .i-erreur:text-is("Connexion Google annulée")', { timeout: 15000 }).catch(() => {});
  assert.equal(await erreurPied(onglet), 'Connexion Google annulée');
  const u = new URL(versGoogle);
  assert.equal(u.searchParams.get('client_id'), 'client-essai');
  assert.equal(u.searchParams.get('redirect_uri'), `${origine}/`);
  assert.equal(await onglet.locator('#i-admin\\.email').count(), 1);
  verifier();
  await onglet.close();

  // Inside the window (its bridge stubbed): "Annuler" abandons, then the identity comes.
  const fenetre = await ouvrirOnglet(origine, () => {
    window.__sorvane = {};
    window.webkit = { messageHandlers: { sorvane: { postMessage() {} } } };
  });
  const appels = [];
  let issue = { etat: 'attente' };
  await fenetre.onglet.route(`${origine}/_sorvane/google**`, (route) => {
    const r = route.request();
    appels.push(r.method() === 'POST' ? `POST ${new URL(r.url()).pathname} ${r.postData()}` : 'GET');
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(r.method() === 'POST' ? { ok: true } : issue) });
  });
  await fenetre.onglet.goto(inst.lien);
  await fenetre.onglet.waitForSelector('text=Étape 1 sur 4');
  await fenetre.onglet.click('[data-i="google"]');
  await fenetre.onglet.waitForSelector('[data-i="google"]:disabled:has-text("En attente de Google…")');
  await fenetre.onglet.waitForRequest((r) => r.url().endsWith('/_sorvane/google') && r.method() === 'GET');
  const abandon = fenetre.onglet.waitForRequest((r) => r.url().endsWith('/_sorvane/google/abandon'));
  await fenetre.onglet.click('[data-i="annuler-google"]');
  await fenetre.onglet.waitForSelector('[data-i="google"]:not(:disabled):has-text("Continuer avec Google")');
  await abandon;

  await fenetre.onglet.click('[data-i="google"]');
  await fenetre.onglet.waitForRequest((r) => r.url().endsWith('/_sorvane/google') && r.method() === 'GET');
  issue = { etat: 'fini', erreur: '', resultat: { ok: true, email: 'alice@exemple.fr', nom: 'Alice Martin' } };
  await fenetre.onglet.waitForSelector('.i-google >> text=alice@exemple.fr');
  assert.equal(await fenetre.onglet.inputValue('#i-admin\\.nom'), 'Alice Martin');
  assert.equal(await fenetre.onglet.locator('#i-admin\\.email').count(), 0);
  assert.equal(await fenetre.onglet.locator('[data-i="suivant"]').isDisabled(), false);
  assert.deepEqual(appels.filter((a) => a !== 'GET'), [
    'POST /_sorvane/google {"but":"installation","garder":false}',
    'POST /_sorvane/google/abandon {}',
    'POST /_sorvane/google {"but":"installation","garder":false}',
  ]);
  fenetre.verifier();
  await fenetre.onglet.close();
});

// The whole Google road with the harness's fake provider: the wizard's button,
// the provider's page sending the browser back to the console's root, the code
// exchanged by the server, and the attested identity read by the wizard at its
// next load; step 1 then passes as that Google account.
test('étape 1 : Google jusqu’à l’identité attestée, par le fournisseur factice', { skip: absent || essaiAbsent }, async () => {
  const faux = await demarrerFaux();
  try {
    const inst = await installer('google-faux', variablesEssai(faux), programmeEssai);
    const origine = new URL(inst.lien).origin;
    const { onglet, verifier } = await ouvrirOnglet(origine, undefined, `${faux.google}/`);
    await onglet.goto(inst.lien);
    await onglet.waitForSelector('text=Étape 1 sur 4');
    const debut = onglet.waitForRequest((r) => r.url().endsWith('/api/google/debut'));
    await onglet.click('[data-i="google"]:has-text("Continuer avec Google")');
    assert.deepEqual((await debut).postDataJSON(), { but: 'installation', garder: false });
    await onglet.waitForSelector('.i-google >> text=alice@exemple.fr', { timeout: 30000 });
    assert.equal(new URL(onglet.url()).search, '');
    assert.equal(await onglet.locator('#i-admin\\.email').count(), 0);
    assert.equal(await erreurPied(onglet), '');
    const etat = await onglet.evaluate(async () => (await fetch('api/installation')).json());
    assert.equal(etat.identite.email, 'alice@exemple.fr');
    await onglet.fill('#i-admin\\.nom', 'Alice Martin');
    const compte = onglet.waitForResponse((r) => r.url().endsWith('/api/installation/compte'));
    await onglet.click('[data-i="suivant"]:not([disabled])');
    const r = await (await compte).json();
    assert.equal(r.ok, true, JSON.stringify(r));
    await onglet.waitForSelector('text=Étape 2 sur 4');
    verifier();
    await onglet.close();
  } finally {
    await faux.arreter();
  }
});

// The two mail routes a fresh installation can have, each with its mails seen
// as {a, code, texte}: a fake relay on loopback that keeps every mail it is
// posted, and the fake STARTTLS SMTP server of the tests' harness, set in the
// index beforehand (the program trusting its authority).
const routesCourrier = [
  {
    nom: 'relais',
    absent: false,
    async preparer() {
      const courriers = [];
      const relais = http.createServer((req, res) => {
        let corps = '';
        req.on('data', (b) => { corps += b; });
        req.on('end', () => {
          if (req.method === 'POST') courriers.push(JSON.parse(corps));
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(req.method === 'GET' ? '{"pret": true}' : '{}');
        });
      });
      await new Promise((ok) => relais.listen(0, '127.0.0.1', ok));
      return {
        variables: { SORVANE_RELAIS_URL: `http://127.0.0.1:${relais.address().port}`, SORVANE_RELAIS_CLE: 'cle-de-17-signes!' },
        executable: programme,
        nombre: () => courriers.length,
        async premier() {
          while (!courriers.length) await new Promise((ok) => setTimeout(ok, 50));
          return { a: courriers[0].a, code: courriers[0].code, texte: JSON.stringify(courriers[0]) };
        },
        arreter: () => new Promise((ok) => relais.close(ok)),
      };
    },
  },
  {
    nom: 'smtp',
    absent: essaiAbsent,
    async preparer() {
      const faux = await demarrerFaux();
      // The index of the configuration folder, with an administrator who sets the mail and leaves.
      const dossier = join(base, 'config-smtp');
      mkdirSync(dossier);
      const index = join(dossier, 'sorvane.db');
      const ajout = spawnSync(programme, ['compte', 'ajouter', 'robot-admin@exemple.fr', '--role', 'admin', '--index', index],
        { input: `${motDePasse}\n`, encoding: 'utf8', env: environnement(dossier) });
      if (ajout.status !== 0) throw new Error(`compte : ${ajout.error ?? ajout.signal ?? ajout.stderr}`);
      const c = await demarrerConsole(index, dossier, [], variablesEssai(faux), programmeEssai);
      try {
        await reglerCourrier(c.origine, 'robot-admin@exemple.fr', motDePasse, faux);
      } finally {
        await arreterConsole(c);
      }
      return {
        variables: variablesEssai(faux),
        executable: programmeEssai,
        nombre: () => faux.courriers.length,
        async premier() {
          const m = await faux.courrier('admin@exemple.fr');
          return { a: m.a, code: codeDe(m), texte: m.donnees.replace(/=\r\n/g, '') };
        },
        arreter: () => faux.arreter(),
      };
    },
  },
];

// Step 1 asks for the code sent to the address: a wrong code is refused, a
// resend within 30 seconds sends no second mail, and the right code typed with
// a hyphen between its two groups confirms the address.
for (const route of routesCourrier) {
  test(`étape 1 : le code reçu par mail confirme l’adresse (${route.nom})`, { skip: absent || route.absent }, async () => {
    const courrier = await route.preparer();
    try {
      const inst = await installer(route.nom, courrier.variables, courrier.executable);
      const { onglet, verifier } = await ouvrirOnglet(new URL(inst.lien).origin);
      const compte = () => onglet.waitForResponse((r) => r.url().endsWith('/api/installation/compte'));
      const adresse = () => onglet.locator('.i-cote .x-paire', { hasText: 'Adresse' }).innerText();
      await remplirEtapeUn(onglet, inst.lien, 'Admin@Exemple.fr ');
      let r = compte();
      await onglet.click('[data-i="suivant"]:not([disabled])');
      const envoi = await (await r).json();
      assert.equal(envoi.ok, false);
      assert.equal(envoi.adresse, 'envoye');
      assert.equal(envoi.erreur, undefined);

      // The code field, for the address as typed once trimmed and in lower case.
      await onglet.waitForSelector('#i-admin\\.code');
      assert.equal(await onglet.locator('.i-note').innerText(), 'Envoyé à admin@exemple.fr · valable 30 minutes · Renvoyer le code');
      assert.match(await adresse(), /Code envoyé/);
      assert.equal(await erreurPied(onglet), '');
      assert.equal(await onglet.locator('[data-i="suivant"]').isDisabled(), true);
      const mail = await courrier.premier();
      assert.equal(mail.a, 'admin@exemple.fr');
      assert.ok(mail.texte.includes('30 minutes'), mail.texte);
      const code = String(mail.code).replace(/\D/g, '');
      assert.equal(code.length, 6);

      // A wrong code: refused, the step stays.
      const faux = String((Number(code) + 1) % 1000000).padStart(6, '0');
      await onglet.fill('#i-admin\\.code', faux);
      r = compte();
      await onglet.click('[data-i="suivant"]:not([disabled])');
      await r;
      await onglet.waitForSelector('.i-pied .i-erreur:has-text("code incorrect ou expiré")');
      assert.equal(await onglet.locator('text=Étape 1 sur 4').count(), 1);

      // A resend within 30 seconds: answered, no second mail.
      r = compte();
      await onglet.click('[data-i="renvoyer"]');
      assert.equal((await (await r).json()).adresse, 'envoye');

      // The right code, with a hyphen between its groups: the address is confirmed, on to step 2.
      await onglet.fill('#i-admin\\.code', `${code.slice(0, 3)}-${code.slice(3)}`);
      assert.equal(await onglet.locator('[data-i="suivant"]').isDisabled(), false);
      r = compte();
      await onglet.click('[data-i="suivant"]:not([disabled])');
      const confirme = await (await r).json();
      assert.equal(confirme.ok, true);
      assert.equal(confirme.adresse, 'confirmee');
      await onglet.waitForSelector('text=Étape 2 sur 4');
      await onglet.click('[data-i="precedent"]');
      await onglet.waitForSelector('text=Étape 1 sur 4');
      assert.match(await adresse(), /Confirmée/);
      assert.equal(await onglet.locator('#i-admin\\.code').count(), 0);
      assert.equal(courrier.nombre(), 1);
      verifier();
      await onglet.close();
    } finally {
      await courrier.arreter();
    }
  });
}
