// The console's conductor in Debian's chromium, on the page served by the real
// program over a small scanned share: routing and late answers, the start
// queries, the state's re-reading under a controlled clock, the failure screen,
// the operations with their dialogs and the task progress, test mode and the
// demonstrations. Every page is watched: no request leaves the console's
// origin and no content-security-policy violation is reported. Skipped when
// the program, chromium or playwright-core is missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { arreterConsole, demarrerConsole, environnement, programme, programmeAbsent, scanner } from './serveur.mjs';

const absent = programmeAbsent || navigateurAbsent;
const gedEssai = readFileSync(new URL('./ged-essai.js', import.meta.url), 'utf8');

let base = '', racine = '', navigateur = null;
const consoles = {};

const motDePasse = 'Bonjour-Secret-1';

// One index per console, from the same share; `compte` adds an account of that role first.
async function lancer(nom, options, compte) {
  const config = join(base, `config-${nom}`);
  mkdirSync(config);
  const index = join(base, `${nom}.db`);
  scanner(racine, index, config);
  if (compte) {
    const r = spawnSync(programme, ['compte', 'ajouter', compte.email, '--role', compte.role, '--index', index],
      { input: `${motDePasse}\n`, encoding: 'utf8', env: environnement(config) });
    if (r.status !== 0) throw new Error(`compte : ${r.error ?? r.signal ?? r.stderr}`);
  }
  consoles[nom] = await demarrerConsole(index, config, options);
  return consoles[nom].origine;
}

before(async () => {
  if (absent) return;
  base = mkdtempSync(join(tmpdir(), 'sorvane-conducteur-'));
  racine = join(base, 'partage');
  mkdirSync(join(racine, 'compta'), { recursive: true });
  writeFileSync(join(racine, 'compta', 'facture 2019.txt'), 'Facture numero 2019-001\n');
  writeFileSync(join(racine, 'compta', 'avoir.txt'), 'Avoir numero 7\n');
  await Promise.all([
    lancer('libre', ['--racine', racine]),
    lancer('dsi', ['--role-demo', 'dsi', '--lecture-seule']),
    lancer('choix', ['--role-demo', 'choix', '--lecture-seule']),
    lancer('comptes', [], { email: 'lea@exemple.fr', role: 'lecture' }),
  ]);
  navigateur = await lancerNavigateur();
});

after(async () => {
  if (navigateur) await navigateur.close();
  await Promise.all(Object.values(consoles).map(arreterConsole));
  if (base) rmSync(base, { recursive: true, force: true });
});

// A new tab on a console, watched, with stand-ins for the GED screens the console lacks.
async function onglet(origine, { horloge = false } = {}) {
  const contexte = await navigateur.newContext({ viewport: { width: 1400, height: 900 } });
  const p = await contexte.newPage();
  const vu = { dehors: [], erreurs: [], csp: [], api: [] };
  p.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(`${origine}/`) && !u.startsWith('data:')) vu.dehors.push(u);
    else if (u.startsWith(`${origine}/api/`)) vu.api.push({ u: u.slice(origine.length + 1), t: Date.now(), r });
  });
  p.on('pageerror', (x) => vu.erreurs.push(String(x)));
  p.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) vu.csp.push(m.text()); });
  p.on('dialog', async (d) => { vu.erreurs.push(`dialogue ${d.message()}`); await d.dismiss(); });
  await p.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await p.route(`${origine}/static/ged.js`, async (route) => {
    const r = await route.fetch();
    await route.fulfill({ response: r, body: `${await r.text()}\n${gedEssai}` });
  });
  if (horloge) await p.clock.install();
  const appels = (debut) => vu.api.filter((x) => x.u.split('?')[0] === debut).length;
  const verifier = async () => {
    assert.deepEqual(vu.dehors, []);
    assert.deepEqual(vu.erreurs, []);
    assert.deepEqual(vu.csp, []);
    assert.deepEqual(await p.evaluate(() => window.violations), []);
    await contexte.close();
  };
  return { p, vu, appels, verifier };
}

const titre = (p, t) => p.waitForFunction((t) => document.title === `${t} — Sorvane`, t);
const texteDe = (p, sel) => p.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const bande = (p) => p.evaluate(() => [...document.querySelectorAll('.x-bande:not(.x-progres)')].map((b) => b.textContent));

// Waits until the server's task of this id has ended.
async function finie(origine, id) {
  for (let i = 0; i < 400; i++) {
    const t = await (await fetch(`${origine}/api/tache`)).json();
    if (t.tache && t.tache.id === id && t.tache.etat !== 'en_cours') return t.tache;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`tâche ${id} toujours en cours`);
}

// A gate that holds the answers of a route until opened.
function retenue() {
  let ouvrir;
  const porte = new Promise((ok) => { ouvrir = ok; });
  return { porte, ouvrir };
}

test('routage : la liste triée par nom, Retour, et la réponse tardive d’un écran quitté', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  await p.goto(`${origine}/#bord`);
  await titre(p, 'Tableau de bord');
  await p.click('.x-onglets a[href="#inventaire"]');
  await titre(p, 'Inventaire des fichiers');
  await p.waitForSelector('.x-la-liste tbody tr');
  const liste = vu.api.filter((x) => x.u.startsWith('api/fichiers?'));
  assert.equal(liste.length, 1);
  const q = new URLSearchParams(liste[0].u.split('?')[1]);
  assert.equal(q.get('tri'), 'nom');
  assert.equal(q.get('sens'), 'asc');
  assert.deepEqual(await p.$$eval('.x-la-liste tbody tr td.x-nom b', (l) => l.map((x) => x.textContent)),
    ['avoir.txt', 'facture 2019.txt']);
  await p.goBack();
  await titre(p, 'Tableau de bord');
  assert.equal(new URL(p.url()).hash, '#bord');

  // The inventory's answer is held; the lots screen opened meanwhile stays.
  const r = retenue();
  let tenue = 0;
  await p.route('**/api/fichiers?*', async (route) => { tenue++; await r.porte; await route.continue(); });
  await p.evaluate(() => { location.hash = 'inventaire'; });
  await p.waitForFunction(() => true);
  while (tenue === 0) await p.waitForTimeout(20);
  await p.evaluate(() => { location.hash = 'lots'; });
  await titre(p, "Lots d'archivage");
  r.ouvrir();
  await p.waitForResponse((x) => x.url().includes('/api/fichiers?'));
  await p.waitForTimeout(300);
  assert.equal(await p.title(), "Lots d'archivage — Sorvane");
  assert.equal(await p.$('.x-la-liste'), null);
  await verifier();
});

// The screen's loader goes out with the reader's answer, beside the state; its answer is
// drawn only once the state is installed and the screen found in the reader's list.
test('premier chargement : la liste demandée pendant que l’état attend, réponse jetée si l’écran n’est pas offert', { skip: absent }, async () => {
  // Drops the inventory from the list whenever the state is given, as a state closing a
  // screen would: its answer, asked without the state, must never be drawn.
  const fermerParEtat = `;ECRANS.liste = (function (l) { return function (etat, moi) {
    return (l(etat, moi) || []).filter(function (s) { return !etat || s.id !== "inventaire"; }); }; })(ECRANS.liste);`;
  const cas = [
    { nom: 'liste dessinée', adresse: 'inventaire', titre: 'Inventaire des fichiers', avant: 'api/fichiers', liste: true },
    { nom: 'état en échec', adresse: 'inventaire', avant: 'api/fichiers', etat: 'index verrouillé', echec: /^index verrouillé$/ },
    { nom: 'fermé par l’état', adresse: 'inventaire', titre: 'Tableau de bord', avant: 'api/fichiers', ecrans: fermerParEtat, apres: 'api/activite' },
    { nom: 'fermé au lecteur', adresse: 'comptes', titre: 'Tableau de bord', jamais: 'api/comptes', apres: 'api/activite' },
    { nom: 'réservé à l’administrateur', console: 'dsi', adresse: 'parametres', titre: 'Tableau de bord', jamais: 'api/parametres', apres: 'api/activite' },
  ];
  for (const c of cas) {
    const origine = consoles[c.console ?? 'libre'].origine;
    const { p, vu, appels, verifier } = await onglet(origine);
    await p.addInitScript(() => {
      window.listeVue = false;
      new MutationObserver(() => { if (document.querySelector('.x-la-liste')) window.listeVue = true; })
        .observe(document, { childList: true, subtree: true });
    });
    if (c.ecrans) {
      await p.route(`${origine}/static/ecrans.js`, async (route) => {
        const r = await route.fetch();
        await route.fulfill({ response: r, body: `${await r.text()}\n${c.ecrans}` });
      });
    }
    const r = retenue();
    let etatDemande = 0;
    await p.route('**/api/etat', async (route) => {
      etatDemande++;
      await r.porte;
      if (c.etat) await route.fulfill({ status: 500, contentType: 'text/plain', body: c.etat });
      else await route.continue();
    });
    await p.goto(`${origine}/#${c.adresse}`);
    if (c.avant) {
      // The loader's answer is in while the state is still held.
      const debut = c.avant;
      const reponse = await p.waitForResponse((x) => x.url().includes(`/${debut}?`) || x.url().endsWith(`/${debut}`));
      await reponse.finished();
      assert.equal(etatDemande, 1, c.nom);
      await p.waitForTimeout(100);
      assert.equal(await p.evaluate(() => window.listeVue), false, `${c.nom} : rien de dessiné avant l’état`);
    }
    r.ouvrir();
    if (c.echec) {
      await p.waitForSelector('.x-echec [data-reessayer]');
      assert.match(await p.$eval('.x-echec p:nth-of-type(2)', (x) => x.textContent), c.echec, c.nom);
    } else {
      await titre(p, c.titre);
    }
    if (c.apres) await p.waitForFunction(() => document.querySelector('.b-bord'));
    assert.equal(await p.evaluate(() => window.listeVue), !!c.liste, `${c.nom} : liste dessinée`);
    if (c.avant) assert.equal(appels(c.avant), 1, `${c.nom} : une seule demande`);
    if (c.jamais) assert.equal(appels(c.jamais), 0, `${c.nom} : jamais demandé`);
    if (c.apres) assert.equal(appels(c.apres), 1, `${c.nom} : le chargeur du tableau de bord`);
    assert.equal(vu.api.filter((x) => x.u === 'api/etat').length, 1, c.nom);
    await verifier();
  }
});

test('requêtes de départ : fiche et jeton deviennent l’adresse de la fiche, une seule fois', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, verifier } = await onglet(origine);
  const chemin = join(racine, 'compta', 'facture 2019.txt');
  await p.goto(`${origine}/?fiche=${encodeURIComponent(chemin)}&jeton=abc`);
  const attendue = `${origine}/#fiche?jeton=abc&chemin=${encodeURIComponent(chemin)}`;
  await p.waitForFunction((a) => location.href === a, attendue);
  await p.waitForFunction(() => document.title.endsWith(' — Sorvane'));
  const fiche = vu.api.filter((x) => x.u.startsWith('api/fiche?'));
  assert.equal(fiche.length, 1);
  assert.deepEqual([...new URLSearchParams(fiche[0].u.split('?')[1])], [['jeton', 'abc'], ['chemin', chemin]]);

  await p.reload();
  await p.waitForFunction(() => document.title.endsWith(' — Sorvane'));
  assert.equal(p.url(), attendue);
  assert.equal(new URL(p.url()).search, '');
  assert.notEqual(await p.title(), 'Tableau de bord — Sorvane');

  // "q" alone becomes the search's address.
  await p.goto(`${origine}/?q=${encodeURIComponent('facture été')}`);
  await p.waitForFunction(() => location.search === '');
  assert.equal(new URL(p.url()).hash, `#recherche?q=${encodeURIComponent('facture été')}`);
  await verifier();
});

test('horloge : l’état relu aux lots et après 30 s, le voile après 200 ms, la recherche en construction redemandée', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, appels, verifier } = await onglet(origine, { horloge: true });
  const aller = async (ecran, t) => {
    await p.evaluate((e) => { location.hash = e; }, ecran);
    await titre(p, t);
  };
  await p.goto(`${origine}/#inventaire`);
  await titre(p, 'Inventaire des fichiers');
  assert.equal(appels('api/etat'), 1);
  await aller('lots', "Lots d'archivage");
  assert.equal(appels('api/etat'), 2, 'chaque arrivée aux lots relit l’état');
  await aller('inventaire', 'Inventaire des fichiers');
  await p.clock.fastForward(5000);
  await aller('lots', "Lots d'archivage");
  assert.equal(appels('api/etat'), 3, 'retour aux lots après 5 s');
  await p.clock.fastForward(5000);
  await aller('inventaire', 'Inventaire des fichiers');
  assert.equal(appels('api/etat'), 3, 'l’inventaire après 5 s ne relit pas l’état');
  await p.clock.fastForward(31000);
  await aller('bord', 'Tableau de bord');
  assert.equal(appels('api/etat'), 4, 'après 31 s, l’état est relu');

  // The veil over the drawn screen only after 200 ms of waiting, gone at the end; the clock now only moves when told.
  await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
  const r = retenue();
  await p.route('**/api/fichiers?*', async (route) => { await r.porte; await route.continue(); });
  const voile = () => p.evaluate(() => !document.getElementById('voile').hidden);
  await p.evaluate(() => { location.hash = 'inventaire'; });
  await p.waitForRequest((x) => x.url().includes('/api/fichiers?'));
  await p.clock.runFor(150);
  assert.equal(await voile(), false);
  await p.clock.runFor(100);
  assert.equal(await voile(), true);
  r.ouvrir();
  await titre(p, 'Inventaire des fichiers');
  assert.equal(await voile(), false);

  // A search under construction asks again every 2 seconds while its screen stays.
  await p.route('**/api/recherche?*', (route) => route.fulfill({ status: 503, json: { construction: true, phase: 'Index', fait: 1, total: 9 } }));
  await aller('recherche?q=facture', 'Rechercher');
  assert.equal(appels('api/recherche'), 1);
  await p.clock.runFor(2000);
  await p.waitForFunction(() => true);
  await p.waitForTimeout(100);
  assert.equal(appels('api/recherche'), 2);
  await aller('bord', 'Tableau de bord');
  await p.clock.runFor(5000);
  await p.waitForTimeout(100);
  assert.equal(appels('api/recherche'), 2, 'plus rien une fois la recherche quittée');
  await verifier();
});

test('écran d’échec : ligne d’état pour un long corps, le corps s’il est court, et Réessayer', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, verifier } = await onglet(origine);
  const cas = [
    { corps: 'x'.repeat(300), attendu: /^500\b/ },
    { corps: '  disque plein  ', attendu: /^disque plein$/ },
  ];
  for (const { corps, attendu } of cas) {
    await p.route('**/api/fichiers?*', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: corps }));
    await p.goto('about:blank');
    await p.goto(`${origine}/#inventaire`);
    await p.waitForSelector('.x-echec [data-reessayer]');
    assert.match(await texteDe(p, '.x-echec'), /L'index n'a pas répondu/);
    const ligne = await p.$eval('.x-echec p:nth-of-type(2)', (x) => x.textContent);
    assert.match(ligne, attendu);
    assert.ok(!ligne.includes('xxxx'));
    await p.unroute('**/api/fichiers?*');
  }
  await Promise.all([p.waitForEvent('load'), p.click('[data-reessayer]')]);
  await p.waitForSelector('.x-la-liste tbody tr');
  await verifier();
});

test('Analyser : racine proposée, bande de progression toutes les 700 ms, résultat dit une fois', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, vu, appels, verifier } = await onglet(origine);
  // The first polls of the started task are shown running, then the real answer passes.
  let enCours = 0, lancee = null, finale = null;
  await p.route('**/api/tache', async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    if (lancee !== null && j.tache && j.tache.id === lancee && enCours > 0) {
      enCours--;
      j.tache.etat = 'en_cours';
      j.tache.avancement = { phase: 'Inventaire', fait: 1, total: 4, detail: racine };
    }
    await route.fulfill({ response: r, json: j });
  });
  // The start's answer reaches the page once the task has ended on the server.
  await p.route('**/api/action/analyser', async (route) => {
    const r = await route.fetch();
    lancee = (await r.json()).tache.id;
    finale = await finie(origine, lancee);
    await route.fulfill({ response: r });
  });
  await p.goto(`${origine}/#bord`);
  await titre(p, 'Tableau de bord');
  await p.click('button[data-outil="Analyser"]');
  assert.equal(await p.inputValue('.x-boite input[name="racine"]'), racine);
  assert.equal(await p.evaluate(() => document.activeElement.name), 'racine');
  enCours = 3;
  const avant = appels('api/tache');
  await p.click('.x-boite [data-boite="lancer"]');
  await p.waitForSelector('.x-progres');
  assert.match(await texteDe(p, '.x-progres'), /Inventaire.*1.*sur.*4/);
  await p.waitForFunction(() => [...document.querySelectorAll('.x-bande')].some((b) => b.textContent.startsWith('Fait')));
  const polls = vu.api.filter((x) => x.u === 'api/tache').slice(avant);
  assert.equal(polls.length, 4);
  for (let i = 1; i < polls.length; i++) {
    const ecart = polls[i].t - polls[i - 1].t;
    assert.ok(ecart >= 650 && ecart < 2000, `écart de ${ecart} ms entre deux relevés`);
  }
  assert.equal(finale.etat, 'terminee');
  assert.deepEqual(await bande(p), [`Fait${finale.resultat}Fermer`]);
  assert.equal(await p.$('.x-progres'), null);
  await p.waitForTimeout(1500);
  assert.equal(appels('api/tache'), avant + 4, 'plus aucun relevé une fois la tâche finie');

  // A reload does not tell it again.
  await p.reload();
  await titre(p, 'Tableau de bord');
  await p.waitForTimeout(300);
  assert.deepEqual(await bande(p), []);

  // A task that ends before the first poll after its start is still told once.
  await p.unroute('**/api/tache');
  const depart = appels('api/tache');
  await p.click('button[data-outil="Analyser"]');
  await p.click('.x-boite [data-boite="lancer"]');
  await p.waitForFunction(() => document.querySelector('.x-bande:not(.x-progres)'));
  await p.waitForTimeout(1000);
  // Told in its own words, whatever its end (an unchanged share may end with nothing to qualify).
  const dit = finale.etat === 'terminee' ? `Fait${finale.resultat}` : `Refusé${finale.erreur || finale.resultat || finale.etat}`;
  assert.deepEqual(await bande(p), [`${dit}Fermer`]);
  assert.equal(appels('api/tache'), depart + 1);
  await verifier();
});

test('dialogues : mode test, passe à blanc, champ requis, Restituer sans passe à blanc, Échap', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, verifier } = await onglet(origine);
  const envois = [];
  await p.route('**/api/action/*', async (route) => {
    const r = route.request();
    envois.push({ route: r.url().split('/api/action/')[1], mode: r.headers()['x-sorvane-mode'], corps: JSON.parse(r.postData()) });
    await route.fulfill({ status: 409, contentType: 'application/json', body: '{"erreur":"Mode changé — rechargez la page"}' });
  });
  // The content of a lot, with no lot yet, has every lot operation.
  await p.goto(`${origine}/#validation`);
  await titre(p, 'Contenu du lot');
  assert.equal(await texteDe(p, '.x-sous'), 'aucun lot');
  await p.click('[data-mode-test]');
  await p.waitForSelector('.x-test');
  await titre(p, 'Contenu du lot');

  await p.click('button[data-outil="Archiver"]');
  assert.equal(await texteDe(p, '.x-boite .x-tag'), 'Mode test');
  assert.equal(await texteDe(p, '.x-boite-note'), 'Aucun fichier déplacé');
  await p.fill('.x-boite input[name="lot"]', '  Lot A ');
  await p.click('.x-boite [data-boite="blanc"]');
  await p.waitForSelector('.x-bande.refus');
  assert.match(await texteDe(p, '.x-bande.refus'), /Refusé.*Mode changé/);
  await p.click('button[data-outil="Archiver"]');
  await p.fill('.x-boite input[name="lot"]', 'Lot A');
  await p.click('.x-boite [data-boite="lancer"]');
  await p.waitForSelector('.x-bande.refus');
  assert.deepEqual(envois, [
    { route: 'archiver', mode: 'test', corps: { lot: 'Lot A', qui: '', blanc: true } },
    { route: 'archiver', mode: 'test', corps: { lot: 'Lot A', qui: '', confirme: true } },
  ]);

  await p.click('button[data-outil="Restituer"]');
  assert.equal(await p.$('.x-boite [data-boite="blanc"]'), null);
  assert.equal(await texteDe(p, '.x-boite [data-boite="lancer"]'), 'Confirmer et lancer');
  await p.keyboard.press('Escape');
  assert.equal(await p.$('.x-boite'), null, 'un dialogue inchangé se ferme sans confirmation');

  await p.click('button[data-outil="Valider"]');
  await p.fill('.x-boite input[name="lot"]', 'Lot A');
  await p.click('.x-boite [data-boite="lancer"]');
  assert.equal(await texteDe(p, '.x-boite .x-erreur'), 'Qui valide : à remplir.');
  assert.equal(await p.inputValue('.x-boite input[name="lot"]'), 'Lot A');
  assert.equal(envois.length, 2);

  await p.keyboard.press('Escape');
  await p.waitForSelector('#confirmer:not([hidden])');
  assert.match(await texteDe(p, '#confirmer'), /Fermer sans lancer \?/);
  assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Reprendre la saisie');
  await p.keyboard.press('Escape');
  assert.ok(await p.$('#confirmer[hidden]'));
  assert.equal(await p.evaluate(() => document.activeElement.name), 'lot');
  await p.keyboard.press('Escape');
  await p.click('#confirmer [data-confirmer="fermer"]');
  assert.equal(await p.$('.x-boite'), null);
  assert.ok(await p.$('#confirmer[hidden]'));

  // Back to the real index for the other tests.
  await p.click('[data-mode-test]');
  await p.waitForFunction(() => !document.querySelector('.x-test') && document.title === 'Contenu du lot — Sorvane');
  await verifier();
});

test('démonstrations : lecture seule, boutons selon le rôle, « Voir comme » oublie tout avant de demander', { skip: absent }, async () => {
  {
    const origine = consoles.dsi.origine;
    const { p, verifier } = await onglet(origine);
    await p.goto(`${origine}/#lots`);
    await titre(p, "Lots d'archivage");
    await p.click('button[data-outil="Nouveau lot"]');
    assert.match(await texteDe(p, '.x-bande.refus'), /Démonstration en lecture seule/);
    assert.equal(await p.$('.x-boite'), null);
    assert.ok(await p.$('button[data-outil="Archiver"]'));
    await verifier();
  }
  const origine = consoles.choix.origine;
  const { p, vu, verifier } = await onglet(origine);
  await p.goto(`${origine}/#inventaire`);
  await titre(p, 'Inventaire des fichiers');
  await p.waitForSelector('select[data-role-demo]');
  let vuAuDepart = null;
  await p.route('**/api/demo/role', async (route) => {
    vuAuDepart = await p.evaluate(() => ({ racine: !!document.querySelector('#app .x-racine'), texte: document.getElementById('app').textContent }));
    await route.continue();
  });
  const avant = vu.api.length;
  await p.selectOption('select[data-role-demo]', 'direction');
  await p.waitForFunction(() => /Rôle Direction/.test(document.querySelector('.x-pied')?.textContent ?? ''));
  assert.deepEqual(vuAuDepart, { racine: false, texte: '' });
  assert.equal(vu.api[avant].u, 'api/demo/role', 'rien n’est demandé avant le changement de rôle');
  assert.equal(new URL(p.url()).hash, '#inventaire');
  assert.ok(vu.api.slice(avant).some((x) => x.u.startsWith('api/fichiers?')), 'la même adresse est rechargée');
  assert.equal(await p.$('button[data-outil="Archiver"]'), null, 'la direction ne peut pas archiver');
  // A leftover button does nothing.
  await p.evaluate(() => document.querySelector('.x-tete').insertAdjacentHTML('beforeend', '<button data-outil="Archiver">Archiver</button>'));
  await p.click('.x-tete button[data-outil="Archiver"]');
  assert.equal(await p.$('.x-boite'), null);
  assert.deepEqual(await bande(p), []);
  await verifier();
});

test('comptes : la carte sans session, un compte non administrateur arrive sur la recherche, la déconnexion ôte le fragment', { skip: absent }, async () => {
  const origine = consoles.comptes.origine;
  const { p, vu, verifier } = await onglet(origine);
  const entrer = async () => {
    await titre(p, 'Connexion');
    assert.equal(await p.evaluate(() => document.activeElement.name), 'email');
    await p.fill('[data-connexion] [name="email"]', 'lea@exemple.fr');
    await p.fill('[data-connexion] [name="mdp"]', motDePasse);
    await p.press('[data-connexion] [name="mdp"]', 'Enter');
  };
  await p.goto(`${origine}/`);
  await entrer();
  await titre(p, 'Rechercher');
  assert.equal(new URL(p.url()).hash, '#recherche');
  // The task poll refused without a session is asked again once signed in.
  const taches = vu.api.filter((x) => x.u === 'api/tache');
  assert.equal(taches.length, 2);
  assert.equal((await taches[1].r.response()).status(), 200);
  assert.equal(await p.evaluate(() => document.activeElement.id), 'g-q');
  await p.click('[data-deconnexion]');
  await titre(p, 'Connexion');
  assert.equal(p.url(), `${origine}/`);
  // The address with its fragment keeps the dashboard.
  await p.goto(`${origine}/#bord`);
  await entrer();
  await titre(p, 'Tableau de bord');
  assert.equal(new URL(p.url()).hash, '#bord');
  await verifier();
});

test('fichiers égarés triés dans la page, en collation française', { skip: absent }, async () => {
  const origine = consoles.libre.origine;
  const { p, verifier } = await onglet(origine);
  const egares = [
    { nom: 'Été 10.pdf', confiance: 0.5 }, { nom: 'azur.pdf', confiance: 0.9 }, { nom: 'ete 9.pdf' }, { nom: 'Zèbre.pdf', confiance: 0.7 },
  ];
  await p.route('**/api/egares', (route) => route.fulfill({ json: { egares } }));
  const noms = () => p.$$eval('.x-la-liste tbody tr td.x-fort b', (l) => l.map((x) => x.textContent));
  const cas = [
    ['egares', ['azur.pdf', 'Zèbre.pdf', 'Été 10.pdf', 'ete 9.pdf']],
    ['egares?tri=nom', ['azur.pdf', 'ete 9.pdf', 'Été 10.pdf', 'Zèbre.pdf']],
    ['egares?tri=nom&sens=desc', ['Zèbre.pdf', 'Été 10.pdf', 'ete 9.pdf', 'azur.pdf']],
    ['egares?tri=confiance', ['ete 9.pdf', 'Été 10.pdf', 'Zèbre.pdf', 'azur.pdf']],
    ['egares?tri=inconnu&sens=desc', ['azur.pdf', 'Zèbre.pdf', 'Été 10.pdf', 'ete 9.pdf']],
  ];
  for (const [adresse, attendus] of cas) {
    await p.goto('about:blank');
    await p.goto(`${origine}/#${adresse}`);
    await titre(p, 'Fichiers égarés');
    assert.deepEqual(await noms(), attendus, adresse);
  }
  await verifier();
});
