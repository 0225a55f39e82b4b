// The dashboard, the search, the file card, the misplaced files and the
// activity screen in Debian's chromium, against `sorvane console` over a
// generated share (six entities, dated and themed names, payslips, personal
// data, a renamed and a moved file, an invoice among photos, archived files)
// and over a small share of 2015, 2017 and 2018. Every tab is watched: no
// request leaves the console's origin, no dialog opens, no script error and no
// content-security-policy violation. Skipped when the program, chromium or
// playwright-core is missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { arreterConsole, demarrerConsole, environnement, programme, programmeAbsent, scanner } from './serveur.mjs';
import { analyser, creerPartage, creerPartageAncien, hostile } from './partage-ged.mjs';

const absent = programmeAbsent || navigateurAbsent;
const motDePasse = 'Bonjour-Secret-1';
// The tests that drive the conductor's gestures (entity choice, search menus, palette) wait for them.

let base = '', navigateur = null, chemins = null, racine = '';
const consoles = {};

before(async () => {
  if (absent) return;
  // Under the build folder: user extended attributes (the tokens) may be missing in /tmp.
  base = mkdtempSync(join(process.cwd(), 'sorvane-ged-'));
  racine = join(base, 'partage');
  const config = join(base, 'config');
  mkdirSync(config);
  chemins = creerPartage(racine);
  const index = join(base, 'libre.db');
  analyser(racine, index, config, chemins, join(base, 'archives'));
  copyFileSync(index, join(base, 'comptes.db'));
  copyFileSync(index, join(base, 'demo.db'));
  for (const [email, role] of [['admin@exemple.fr', 'admin'], ['lea@exemple.fr', 'lecture']]) {
    const r = spawnSync(programme, ['compte', 'ajouter', email, '--role', role, '--index', join(base, 'comptes.db')],
      { input: `${motDePasse}\n`, encoding: 'utf8', env: environnement(config) });
    if (r.status !== 0) throw new Error(`compte : ${r.error ?? r.signal ?? r.stderr}`);
  }
  const ancienne = join(base, 'ancien');
  creerPartageAncien(ancienne);
  scanner(ancienne, join(base, 'ancien.db'), config);
  const lancer = async (nom, options = []) => {
    const c = join(base, `config-${nom}`);
    mkdirSync(c);
    consoles[nom] = await demarrerConsole(join(base, `${nom}.db`), c, options);
  };
  await Promise.all([lancer('libre'), lancer('comptes'), lancer('demo', ['--role-demo', 'dsi', '--lecture-seule']), lancer('ancien')]);
  navigateur = await lancerNavigateur();
});

after(async () => {
  if (navigateur) await navigateur.close();
  await Promise.all(Object.values(consoles).map(arreterConsole));
  if (base) rmSync(base, { recursive: true, force: true });
});

// A watched tab on a console; `qui` signs in an account first; `horloge` fixes the clock.
async function onglet(nom, { qui = null, horloge = null, largeur = 1600 } = {}) {
  const origine = consoles[nom].origine;
  const contexte = await navigateur.newContext({ viewport: { width: largeur, height: 1000 }, timezoneId: 'Europe/Paris' });
  const p = await contexte.newPage();
  const vu = { dehors: [], erreurs: [], csp: [], api: [] };
  p.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(`${origine}/`) && !u.startsWith('data:')) vu.dehors.push(u);
    else if (u.startsWith(`${origine}/api/`)) vu.api.push(u.slice(origine.length + 1));
  });
  p.on('pageerror', (x) => vu.erreurs.push(String(x)));
  p.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) vu.csp.push(m.text()); });
  p.on('dialog', async (d) => { vu.erreurs.push(`dialogue ${d.message()}`); await d.dismiss(); });
  await p.addInitScript(() => {
    // The start screen has played in this tab already: it would cover what the gestures aim at.
    try { sessionStorage.setItem('sorvane-s', '1'); } catch (x) { /* storage refused: it plays */ }
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (horloge) await p.clock.install({ time: horloge });
  if (qui) {
    const r = await contexte.request.post(`${origine}/api/connexion`, { data: { email: qui, mdp: motDePasse }, headers: { Origin: origine } });
    assert.equal(r.status(), 200, await r.text());
  }
  const verifier = async () => {
    assert.deepEqual(vu.dehors, []);
    assert.deepEqual(vu.erreurs, []);
    assert.deepEqual(vu.csp, []);
    assert.deepEqual(await p.evaluate(() => window.violations), []);
    await contexte.close();
  };
  // A fresh load of the page on that fragment, so that nothing of the previous screen is waited for.
  const aller = async (fragment, attendu) => {
    await p.goto('about:blank');
    await p.goto(`${origine}/#${fragment}`);
    await p.waitForSelector(attendu);
  };
  return { p, vu, origine, verifier, aller };
}

// The texts of the elements, trimmed, with no-break spaces as plain spaces.
const textes = (p, sel) => p.$$eval(sel, (l) => l.map((x) => x.textContent.replace(/\u00a0/g, ' ').trim()));
const fiche = async (origine, chemin) => (await fetch(`${origine}/api/fiche?chemin=${encodeURIComponent(chemin)}`)).json();

test('tableau de bord : anneau, frise, histogramme ; la paie en or jusqu’au bout ; le lot selon le rôle ; les entités', { skip: absent }, async () => {
  const { p, verifier, aller } = await onglet('libre');
  await aller('bord', '.b-bord');
  assert.equal(await p.$$eval('.b-anneau .b-arc', (l) => l.length), 6);
  assert.equal(await p.$$eval('.b-anneau .b-arc-ext', (l) => l.length), 1);
  const annees = await p.$$eval('.b-col', (l) => l.map((x) => Number(x.dataset.annee)));
  assert.deepEqual(annees, Array.from({ length: 14 }, (_, i) => 2011 + i));
  const paie = await p.$eval('.b-frise-ligne', (l) => {
    const barre = l.querySelector('.b-duree'), piste = l.querySelector('.b-piste-frise');
    return { nom: l.firstElementChild.textContent, or: barre.classList.contains('or'), texte: barre.textContent,
      fin: Math.round(barre.getBoundingClientRect().right - piste.getBoundingClientRect().right) };
  });
  assert.equal(paie.or, true);
  assert.equal(paie.texte, '50 ans');
  assert.equal(paie.fin, 0);
  assert.ok(await p.$('button[data-outil="Nouveau lot"].b-lot'));
  const sous = await p.textContent('.x-sous');
  assert.match(sous, /^analyse du \d{1,2} [a-zéû]+ \d{4}$/);
  const globale = await p.textContent('.b-chiffre .b-valeur');
  // An entity's address: its own figures in the body, the global date in the subtitle.
  await aller('bord?entite=Technique', '.b-bord');
  assert.notEqual(await p.textContent('.b-chiffre .b-valeur'), globale);
  assert.equal(await p.textContent('.x-sous'), sous);
  assert.equal(await p.$eval('select[data-choix="entite"]', (s) => s.value), 'Technique');
  await verifier();

  const lecture = await onglet('comptes', { qui: 'lea@exemple.fr' });
  await lecture.aller('bord', '.b-bord');
  assert.equal(await lecture.p.$('.b-lot'), null);
  assert.equal(await lecture.p.$$eval('button', (l) => l.filter((b) => b.textContent.includes('Préparer un lot')).length), 0);
  await lecture.verifier();

  const ancien = await onglet('ancien');
  await ancien.aller('bord', '.b-bord');
  const cols = await ancien.p.$$eval('.b-col', (l) => l.map((x) => [Number(x.dataset.annee), x.firstElementChild.style.height]));
  assert.deepEqual(cols.map((c) => c[0]), [2015, 2016, 2017, 2018]);
  assert.equal(cols[1][1], '1.5%');
  assert.equal(await ancien.p.$('select[data-choix="entite"]') !== null, true);
  await ancien.verifier();
});

test('tableau de bord : le choix d’une entité écrit « #bord?entite=… », « Toutes » revient à « #bord »', { skip: absent }, async () => {
  const { p, verifier, aller } = await onglet('libre');
  await aller('bord', '.b-bord');
  const globale = await p.textContent('.b-chiffre .b-valeur');
  const sous = await p.textContent('.x-sous');
  await p.selectOption('select[data-choix="entite"]', 'Technique');
  await p.waitForFunction(() => location.hash === '#bord?entite=Technique');
  await p.waitForFunction((g) => document.querySelector('.b-chiffre .b-valeur')?.textContent !== g, globale);
  assert.equal(await p.textContent('.x-sous'), sous);
  await p.selectOption('select[data-choix="entite"]', '');
  await p.waitForFunction(() => location.hash === '#bord');
  await p.waitForFunction((g) => document.querySelector('.b-chiffre .b-valeur')?.textContent === g, globale);
  await verifier();
});

test('recherche : ce qui a été compris, la correction, « 12 derniers mois » au 15 mars 2026, la recherche vide', { skip: absent }, async () => {
  const { p, vu, verifier, aller } = await onglet('libre', { horloge: new Date(2026, 2, 15, 10, 0) });
  await aller('recherche?q=factures%20vers%202019', '.x-table');
  const compris = await p.textContent('.g-compris');
  assert.ok(compris.trim().endsWith('2018 – 2020'), compris);
  assert.ok((await textes(p, '.x-table tbody tr')).some((t) => t.includes('facture 2019 fournisseur.txt')));
  await aller('recherche?q=factrue', '.g-compris');
  assert.match(await p.textContent('.g-compris'), /Corrigé factrue → facture/);
  await aller('recherche?periode=12m', '.x-liste');
  const demande = vu.api.filter((u) => u.startsWith('api/recherche?')).at(-1);
  const q = new URLSearchParams(demande.split('?')[1]);
  assert.equal(q.get('de'), '2025-03-15');
  assert.equal(q.has('a'), false);
  // The year before is taken in the local calendar: 29 February gives 28 February, and just after
  // midnight in Paris it is still the local day (the UTC day is the one before).
  for (const [instant, attendu] of [[new Date(2024, 1, 29, 10, 0), '2023-02-28'], [new Date(2026, 2, 15, 0, 30), '2025-03-15']]) {
    await p.clock.setSystemTime(instant);
    await aller('recherche', '.g-puce');
    await aller('recherche?periode=12m', '.x-liste');
    const d = vu.api.filter((u) => u.startsWith('api/recherche?')).at(-1);
    assert.equal(new URLSearchParams(d.split('?')[1]).get('de'), attendu, String(instant));
  }
  await aller('recherche', '.g-puce');
  assert.equal(await p.$('.x-table'), null);
  assert.ok((await textes(p, '.g-puce')).some((t) => t.startsWith('compta')));
  await verifier();
});

test('recherche : une réponse 503 en construction montre l’attente et réussit à la relance', { skip: absent }, async () => {
  const { p, verifier, aller, origine } = await onglet('libre');
  let premier = true;
  await p.route(`${origine}/api/recherche?*`, async (route) => {
    if (premier) {
      premier = false;
      await route.fulfill({ status: 503, contentType: 'application/json; charset=utf-8', headers: { 'Retry-After': '2' },
        body: JSON.stringify({ construction: true, phase: 'Préparation', fait: 1, total: 4 }) });
    } else {
      await route.fallback();
    }
  });
  await aller('recherche?q=facture', '.g-construction .x-attente');
  assert.equal(await p.$('.x-table'), null);
  await p.waitForSelector('.x-table', { timeout: 6000 });
  assert.equal(await p.$('.g-construction'), null);
  await verifier();
});

test('fiche : renommé, déplacé, « Vu la première fois » en dernier ; par chemin et jeton ; identifiant inconnu', { skip: absent }, async () => {
  const { p, origine, verifier, aller } = await onglet('libre');
  const renomme = await fiche(origine, chemins.renomme.apres);
  const deplace = await fiche(origine, chemins.deplace.apres);
  await aller(`fiche?id=${renomme.id}`, '.g-chrono');
  const passages = await textes(p, '.g-passage');
  assert.ok(passages.includes('rapport annuel.txt→rapport annuel 2020.txt'), passages.join(' | '));
  const verbes = await textes(p, '.g-ev .x-badge');
  assert.equal(verbes.at(-1), 'Vu la première fois');
  assert.ok(verbes.includes('Renommé'));
  assert.equal(await p.title(), 'rapport annuel 2020.txt — Sorvane');
  await aller(`fiche?id=${deplace.id}`, '.g-chrono');
  assert.ok((await textes(p, '.g-passage')).includes(`${racine}/Juridique→${racine}/Direction`));
  assert.equal((await textes(p, '.g-ev .x-badge')).at(-1), 'Vu la première fois');
  assert.equal(await p.$$eval('.g-chemin', (l) => l.length), 2);
  assert.match(renomme.jeton, /^[0-9a-f]{32}$/);
  await aller(`fiche?chemin=${encodeURIComponent(chemins.renomme.apres)}&jeton=${renomme.jeton}`, '.g-fiche-nom');
  assert.equal(await p.textContent('.g-fiche-nom b'), 'rapport annuel 2020.txt');
  assert.equal(await p.textContent('.x-sous'), `jeton ${renomme.jeton.slice(0, 8)}`);
  await aller('fiche?id=987654', '.g-introuvable');
  assert.equal(await p.textContent('.g-introuvable h3'), 'Introuvable dans l’index'.replace('’', "'"));
  assert.equal(await p.textContent('.g-introuvable .x-mono'), '987654');
  assert.equal(await p.textContent('.x-sous'), 'introuvable');
  await verifier();
});

test('égarés et activité : la facture parmi les photos et son dossier proposé ; quatre colonnes pour six entités ; « < 1 % »', { skip: absent }, async () => {
  const { p, origine, verifier, aller } = await onglet('libre');
  await aller('egares', '.x-table');
  const ligne = await p.$$eval('.x-table tbody tr', (l) => l.map((r) => r.textContent)
    .filter((t) => t.includes('facture salon 2022.txt')));
  assert.equal(ligne.length, 1);
  assert.ok(ligne[0].includes(`${racine}/Compta`), ligne[0]);
  await aller('activite', '.g-entites');
  assert.equal(await p.$$eval('.g-entite', (l) => l.length), 6);
  assert.equal(await p.$eval('.g-entites', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length), 4);
  // A share of 0.3 % modified in 30 days.
  await p.route(`${origine}/api/activite`, async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    j.lignes[0].fenetres[0].part_modifiee = 0.003;
    await route.fulfill({ response: r, body: JSON.stringify(j) });
  });
  await aller('activite?entite=Technique', '.g-entite.choisie');
  assert.equal((await textes(p, '.g-entite:first-child .g-part'))[0], '< 1 %');
  assert.equal(await p.getAttribute('.g-entite.choisie', 'data-entite'), 'Technique');
  await verifier();
});

test('rôle lecture : le bulletin de paie trouvé est masqué, sa fiche sans champs de règle', { skip: absent }, async () => {
  const { p, verifier, aller } = await onglet('comptes', { qui: 'lea@exemple.fr' });
  await aller('recherche?q=bulletin', '.x-table');
  const ligne = await p.$eval('.x-table tbody tr', (r) => ({ texte: r.textContent, cadenas: !!r.querySelector('.x-cadenas'),
    tuile: !!r.querySelector('.x-tuile'), id: r.querySelector('[data-fiche]')?.getAttribute('data-fiche') }));
  assert.ok(ligne.texte.includes('Document protégé — paie'), ligne.texte);
  assert.equal(ligne.cadenas, true);
  assert.equal(ligne.tuile, false);
  assert.ok(!ligne.texte.includes('bulletin de paie mars'));
  await aller(`fiche?id=${ligne.id}`, '.g-fiche-tete');
  const carte = await p.textContent('.g-fiche');
  assert.ok(carte.includes('Protégé — paie · fermé à ce rôle'), carte);
  assert.equal(await p.$('.g-fiche-nom .x-tuile'), null);
  assert.ok(!carte.includes('Règle') && !carte.includes('bulletin de paie'), carte);
  await verifier();
});

test('textes hostiles : noms, thèmes et propriétaires montrés comme texte, sans violation', { skip: absent }, async () => {
  const { p, origine, verifier, aller } = await onglet('libre');
  await p.route(`${origine}/api/themes?*`, (route) => route.fulfill({ contentType: 'application/json',
    body: JSON.stringify({ themes: [{ cle: hostile, libelle: hostile, n: 2 }], total: 1 }) }));
  await p.route(`${origine}/api/recherche?*`, async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    for (const h of j.lignes) { h.proprietaire = hostile; h.themes = [hostile]; }
    await route.fulfill({ response: r, body: JSON.stringify(j) });
  });
  await aller('recherche', '.g-puce');
  assert.ok((await textes(p, '.g-puce'))[0].startsWith(hostile));
  await aller('recherche?q=compte%20rendu&menu=proprietaire', '.x-table');
  assert.ok((await textes(p, '.x-table tbody tr')).some((t) => t.includes(`${hostile}.txt`)));
  assert.deepEqual(await textes(p, '.g-menu [data-filtre="proprietaire"]'), [hostile]);
  await aller(`fiche?id=${(await fiche(origine, `${racine}/Direction/${hostile}.txt`)).id}`, '.g-fiche-nom');
  assert.equal(await p.textContent('.g-fiche-nom b'), `${hostile}.txt`);
  assert.equal(await p.$$eval('img', (l) => l.length), 0);
  await verifier();
});

// The tests below drive the conductor's gestures: the search menus, the saved
// searches, the row menu and the quick-search palette.

test('recherches enregistrées : gardées après un rechargement, la dernière retirée laisse la préférence vide, en démonstration perdues', { skip: absent }, async () => {
  const { p, origine, verifier, aller } = await onglet('comptes', { qui: 'admin@exemple.fr' });
  const preference = () => p.evaluate(async () => (await (await fetch('api/preferences')).json()).preferences?.recherches ?? null);
  await aller('recherche?q=facture&nature=facture', '.x-table');
  await p.click('[data-menu="enregistrees"]');
  await p.click('[data-rech-enr]');
  await p.fill('.x-boite [data-cle="nom"]', 'Factures');
  await p.press('.x-boite [data-cle="nom"]', 'Enter');
  await p.waitForFunction(() => document.querySelector('[data-menu="enregistrees"]')?.textContent.includes('1'));
  await p.waitForFunction(async () => ((await (await fetch('api/preferences')).json()).preferences?.recherches ?? []).length === 1);
  await aller('recherche', '[data-menu="enregistrees"]');
  await p.click('[data-menu="enregistrees"]');
  assert.deepEqual(await textes(p, '[data-rech]'), ['Factures']);
  await p.click('[data-rech="0"]');
  await p.waitForFunction(() => location.hash === '#recherche?q=facture&nature=facture');
  await p.click('[data-menu="enregistrees"]');
  await p.click('[data-rech-x="0"]');
  await p.waitForFunction(async () => (await (await fetch('api/preferences')).json()).preferences?.recherches === undefined);
  assert.equal(await preference(), null);
  await verifier();

  const demo = await onglet('demo');
  await demo.aller('recherche?q=facture', '.x-table');
  await demo.p.click('[data-menu="enregistrees"]');
  await demo.p.click('[data-rech-enr]');
  await demo.p.fill('.x-boite [data-cle="nom"]', 'Passagère');
  await demo.p.press('.x-boite [data-cle="nom"]', 'Enter');
  await demo.p.click('[data-menu="enregistrees"]');
  assert.deepEqual(await textes(demo.p, '[data-rech]'), ['Passagère']);
  await demo.aller('recherche?q=facture', '.x-table');
  await demo.p.click('[data-menu="enregistrees"]');
  assert.deepEqual(await textes(demo.p, '[data-rech]'), []);
  assert.ok(origine);
  await demo.verifier();
});

test('palette : trois lettres vite tapées font une requête, documents et écrans ; Ctrl+Entrée cherche sans filtre', { skip: absent }, async () => {
  const { p, vu, verifier, aller } = await onglet('libre', { horloge: new Date() });
  const recherches = () => vu.api.filter((u) => u.startsWith('api/recherche?'));
  await aller('recherche?q=contrat&nature=facture&periode=2019', '.x-liste');
  // The page's time stands still while the letters go in, however slowly a loaded machine delivers
  // them: "quickly" is then certain, and the search leaves 160 ms after the last one.
  const taper = async (t) => {
    await p.keyboard.press('Control+k');
    await p.waitForSelector('.g-palette');
    await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
    await p.keyboard.type(t);
    const demande = p.waitForRequest((r) => r.url().includes('/api/recherche?'));
    await p.clock.runFor(160);
    assert.equal(new URL((await demande).url()).search, `?q=${t}`);
    await p.clock.resume();
    await p.waitForSelector('.g-pk[data-fiche]');
  };
  const avant = recherches().length;
  await taper('rap');
  assert.deepEqual(recherches().slice(avant), ['api/recherche?q=rap']);
  assert.ok((await textes(p, '.g-pk[data-fiche] .g-pk-nom')).includes('rapport annuel 2020.txt'));
  assert.deepEqual(await p.$$eval('.g-pk[data-pk-ecran]', (l) => l.map((x) => x.dataset.pkEcran)), ['audit']);
  assert.ok((await p.textContent('.g-palette')).includes('Tous les résultats pour « rap »'));
  await p.keyboard.press('Control+Enter');
  await p.waitForFunction(() => location.hash === '#recherche?q=rap');
  await p.waitForSelector('.x-table');
  assert.equal(await p.$('[data-retire]'), null);
  assert.equal(await p.$('#palette[hidden]') !== null, true);

  // Enter on the highlighted « Tous les résultats » clears the filters as well; a screen item goes to its screen.
  await aller('recherche?q=contrat&nature=facture&periode=2019', '.x-liste');
  await taper('rap');
  await p.hover('.g-pk[data-pk-tous]');
  await p.waitForSelector('.g-pk.actif[data-pk-tous]');
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => location.hash === '#recherche?q=rap');
  await p.waitForSelector('.x-table');
  assert.equal(await p.$('[data-retire]'), null);
  await taper('rap');
  await p.click('.g-pk[data-pk-ecran="audit"]');
  await p.waitForFunction(() => location.hash === '#audit');
  assert.equal(await p.$('#palette[hidden]') !== null, true);
  await verifier();
});

test('rôle lecture : le menu de ligne d’un bulletin masqué n’offre pas « Copier le chemin »', { skip: absent }, async () => {
  const { p, verifier, aller } = await onglet('comptes', { qui: 'lea@exemple.fr' });
  await aller('recherche?q=bulletin', '.x-table');
  // The headings stick under the top bar, not 56 px down inside the list's card over its first row.
  const [tete, ligne] = await p.$$eval('.x-table thead th, .x-table tbody tr', (l) => [l[0], l.find((x) => x.tagName === 'TR')]
    .map((x) => x.getBoundingClientRect().toJSON()));
  assert.ok(tete.bottom <= ligne.top + 1, `titres ${tete.top}–${tete.bottom}, première ligne ${ligne.top}`);
  await p.click('.x-table tbody tr', { button: 'right' });
  await p.waitForFunction(() => document.getElementById('menu-ctx') && !document.getElementById('menu-ctx').hidden);
  const menu = await p.textContent('#menu-ctx');
  assert.ok(menu.includes('Ouvrir la fiche') && !menu.includes('Copier le chemin'), menu);
  // The pills and the search bar: a filter chosen from its menu, then removed.
  await p.click('[data-menu="nature"]');
  await p.click('.g-menu [data-filtre="nature"]');
  await p.waitForFunction(() => location.hash.includes('nature='));
  await p.click('[data-retire="nature"]');
  await p.waitForFunction(() => !location.hash.includes('nature='));
  // The search without the filter drawn, so that the text is not typed into the bar it replaces.
  await p.waitForSelector('[data-retire="nature"]', { state: 'detached' });
  await p.waitForSelector('.x-table');
  await p.fill('#g-q', '  factrue  ');
  await p.press('#g-q', 'Enter');
  await p.waitForFunction(() => location.hash === '#recherche?q=factrue');
  await p.waitForSelector('.g-compris');
  await verifier();
});
