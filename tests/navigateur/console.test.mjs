// The console's renderer in Debian's chromium, on the page served by the real
// program (`sorvane console` over a small scanned index, on a loopback port the
// system chose): descriptions handed to RENDU.rendre are drawn with the page's
// own style sheet and fonts, screenshots are kept, and the page asks nothing of
// any other origin nor breaks its content security policy. Skipped when the
// program, chromium or playwright-core is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { arreterConsole, demarrerConsole, programmeAbsent, scanner } from './serveur.mjs';

const absent = programmeAbsent || navigateurAbsent;
const captures = process.env.SORVANE_CAPTURES || tmpdir();

const piege = '<img src=x onerror=alert(1)>';

const ECRANS = [
  { id: 'recherche', nom: 'Rechercher', groupe: 'Rechercher' },
  { id: 'bord', nom: 'Tableau de bord', court: "Vue d'ensemble", groupe: 'Tableau de bord' },
  { id: 'inventaire', nom: 'Inventaire des fichiers', court: 'Fichiers', groupe: 'Inventaire' },
  { id: 'exceptions', nom: 'Non analysés', groupe: 'Inventaire', pastille: 14 },
  { id: 'dossiers', nom: 'Dossiers et applications', groupe: 'Inventaire' },
  { id: 'personnelles', nom: 'Données personnelles', groupe: 'Données personnelles', pastille: 37, ton: 'rgpd' },
  { id: 'revue', nom: 'Revue des décisions', groupe: 'Décisions', pastille: 5 },
  { id: 'lots', nom: "Lots d'archivage", court: 'Lots', groupe: 'Archivage' },
  { id: 'journal', nom: "Journal d'audit", groupe: 'Conformité' },
  { id: 'fiche', nom: 'Fiche du fichier', cache: true },
];

const DECISIONS = [['À archiver', 'arch'], ['Données personnelles', 'rgpd'], ['À décider', 'todo'], ['Reste sur place', 'neutre']];

// The inventory as its screen would describe it: 100 rows, a hostile name first.
function inventaire() {
  const lignes = [];
  const base = Date.UTC(2019, 2, 5, 8, 41) / 1000;
  for (let i = 0; i < 100; i++) {
    const nom = i === 0 ? `${piege}.txt` : `facture-${2015 + (i % 9)}-${String(i).padStart(3, '0')}.pdf`;
    const [b, ton] = DECISIONS[i % DECISIONS.length];
    lignes.push([{ coche: i % 7 === 3 }, { t: nom, fort: true, ext: i === 0 ? '.txt' : '.pdf', fiche: i + 1, sel: i === 0 },
      { t: `\\\\FS-COMPTA\\Partage\\Comptabilité\\${2015 + (i % 9)}\\Fournisseurs\\Clients divers`, mono: true },
      { t: `${(i * 37) % 900 + 12}\u00a0Ko` }, { t: new Date((base + i * 86400 * 17) * 1000).toLocaleDateString('fr-FR') },
      { b, ton }]);
  }
  return {
    titre: 'Inventaire des fichiers', sous: '1 234 fichiers · 87 dossiers',
    actions: [{ t: 'Analyser un dossier', outil: 'Analyser', p: true }],
    kpi: [{ l: 'Fichiers', v: '1\u00a0234', s: '87 dossiers' }, { l: 'Volume', v: '4,2\u00a0Go' },
      { l: 'À archiver', v: '1,9\u00a0Go', s: '512 fichiers' }, { l: 'Données personnelles', v: '37', s: 'retenus sur place', ton: 'rgpd' }],
    onglets: [{ t: 'Tous', n: 1234, actif: true }, { t: 'À archiver', n: 512, cle: 'archiver' }, { t: 'À décider', n: 5, cle: 'a_decider' }],
    recherche: 'Rechercher un fichier…', exporter: 'api/fichiers?format=csv', proteges: 2,
    blocs: [
      { type: 'tableau', liste: true, ouvre: true, triK: 'modifie', sens: 'desc', prefCle: 'inventaire',
        prefs: { caches: ['Nom', 'Taille'] },
        colonnes: [{ t: '', coche: true }, { t: 'Nom', k: 'nom' }, { t: 'Emplacement', k: 'dossier', mono: true },
          { t: 'Taille', n: true, k: 'taille' }, { t: 'Modifié', n: true, k: 'modifie' }, { t: 'Décision', k: 'decision' }],
        lignes, pagination: { de: '1 à 100', sur: '1 234', pages: [1, 2, '…', 12, 13], courante: 1 } },
      { type: 'tableau', titre: "Nature d'après", moitie: true, colonnes: [{ t: 'Source' }, { t: 'Fichiers', n: true }],
        lignes: [['Dov', '12'], ['Règles locales', '1 222']] },
    ],
    detail: {
      ext: '.txt', nom: `${piege}.txt`, chemin: `\\\\FS-COMPTA\\Partage\\Comptabilité\\2015\\${piege}.txt`, badge: 'À archiver', ton: 'arch',
      actions: [{ t: 'Ouvrir la fiche', p: true, fiche: 1 }],
      sections: [{ t: 'Identité', items: [['Taille', '12\u00a0Ko'], ['Modifié', '05/03/2019'], ['Nature', 'Facture'],
        ['Empreinte', '9f86d081…0a08', 'mono']] }],
    },
    etat: { serveur: 'FS-COMPTA', version: '1.0.0', dov: false, cloisonnement: 'inactif', analyse: 1709628060 },
    tache: { etat: 'en_cours', nom: 'Analyse', avancement: { phase: 'Inventaire', fait: 2500, total: 3000, detail: '\\\\FS-COMPTA\\Partage\\Comptabilité' } },
    boite: {
      nom: 'Archiver', valeurs: { lot: piege },
      outil: { route: 'archiver', titre: 'Archiver un lot', engage: true, apres: 'copie · relecture · comparaison · effacement',
        demande: [{ cle: 'lot', libelle: 'Lot' }, { cle: 'qui', libelle: 'Qui lance', facultatif: true }] },
    },
    parcourir: true,
  };
}

test('le rendu de la console dans chromium, servi par le programme', { skip: absent }, async () => {
  const base = mkdtempSync(join(tmpdir(), 'sorvane-console-'));
  let serveur = null;
  const navigateur = absent ? null : await lancerNavigateur();
  try {
    const racine = join(base, 'partage');
    mkdirSync(join(racine, 'compta'), { recursive: true });
    writeFileSync(join(racine, 'compta', `${piege}.txt`), 'Facture numero 2019-001\n');
    writeFileSync(join(racine, 'compta', 'facture-2021.txt'), 'Facture numero 2021-004\n');
    const config = join(base, 'config');
    mkdirSync(config);
    const index = join(base, 'x.db');
    scanner(racine, index, config);
    serveur = await demarrerConsole(index, config);
    const { origine } = serveur;

    const onglet = await navigateur.newPage({ viewport: { width: 1920, height: 1080 } });
    const dehors = [], erreurs = [], csp = [], polices = [];
    onglet.on('request', (r) => {
      if (!r.url().startsWith(`${origine}/`) && !r.url().startsWith('data:')) dehors.push(r.url());
    });
    onglet.on('response', (r) => { if (r.url().endsWith('.woff2')) polices.push([new URL(r.url()).pathname, r.status()]); });
    onglet.on('pageerror', (x) => erreurs.push(String(x)));
    onglet.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) csp.push(m.text()); });
    onglet.on('dialog', async (d) => { erreurs.push(`dialogue ${d.message()}`); await d.dismiss(); });
    await onglet.addInitScript(() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    const page = await onglet.goto(`${origine}/`, { waitUntil: 'load' });
    assert.match(page.headers()['content-security-policy'] ?? '', /script-src 'self'/);
    assert.equal(await onglet.evaluate(() => typeof N + typeof RENDU), 'objectobject');

    // The reader is the one the server gives; the rest is the screen's description.
    const dessiner = (d, actif, opts) => onglet.evaluate(async ([d, actif, ecrans, opts]) => {
      d.moi = { ...(await (await fetch('api/moi')).json()), ...d.moi };
      d.peut = () => true;
      RENDU.poserEcrans(ecrans);
      document.getElementById('app').innerHTML = RENDU.rendre(d, actif, opts);
      RENDU.ajusterTableaux();
      await document.fonts.ready;
    }, [d, actif, ECRANS, opts]);

    await dessiner(inventaire(), 'inventaire', {});
    await onglet.screenshot({ path: join(captures, 'console-rendu.png') });

    const vu = await onglet.evaluate(() => {
      const th = (t) => document.querySelector(`.x-la-liste th[data-col="${t}"]`);
      const largeur = (el) => el && el.getBoundingClientRect().width;
      const liste = document.querySelector('.x-la-liste');
      return {
        polices: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')),
        modifie: largeur(th('Modifié')), nom: !!th('Nom'), taille: !!th('Taille'),
        fichiers: largeur(document.querySelector('.x-grille th[data-col="Fichiers"]')),
        somme: [...liste.tHead.rows[0].cells].reduce((s, c) => s + c.getBoundingClientRect().width, 0),
        table: largeur(liste),
        images: document.querySelectorAll('#app img').length,
        premier: document.querySelector('.x-la-liste tbody tr a[data-fiche]').textContent,
        detail: document.querySelector('.x-detail-nom').textContent,
        lot: document.querySelector('.x-boite input[name="lot"]').value,
        visibles: ['.x-barre', '.x-kpis', '.x-progres', '.x-boite', '.x-la-liste', '.x-detail'].filter((s) => {
          const r = document.querySelector(s)?.getBoundingClientRect();
          return r && r.width > 0 && r.height > 0 && r.top < innerHeight;
        }),
        rangees: liste.tBodies[0].rows.length,
        mono: getComputedStyle(document.querySelector('.x-mono-cell')).fontFamily,
      };
    });
    assert.deepEqual([...new Set(vu.polices)].sort(), ['Geist', 'Geist Mono']);
    assert.ok(polices.length >= 2 && polices.every(([, s]) => s === 200), JSON.stringify(polices));
    assert.ok(polices.some(([p]) => p === '/static/polices/geist-mono-latin.woff2'), JSON.stringify(polices));
    assert.ok(vu.modifie >= 104, `colonne Modifié : ${vu.modifie} px`);
    assert.ok(vu.fichiers >= 76, `colonne Fichiers : ${vu.fichiers} px`);
    assert.ok(Math.abs(vu.somme - vu.table) < 2, `en-têtes ${vu.somme} px pour une table de ${vu.table} px`);
    assert.ok(vu.nom && !vu.taille, 'la colonne du nom reste, la taille cachée disparaît');
    assert.equal(vu.rangees, 100);
    assert.equal(vu.images, 0);
    assert.equal(vu.premier, `${piege}.txt`);
    assert.equal(vu.detail, `${piege}.txt`);
    assert.equal(vu.lot, piege);
    assert.deepEqual(vu.visibles, ['.x-barre', '.x-kpis', '.x-progres', '.x-boite', '.x-la-liste', '.x-detail']);
    assert.match(vu.mono, /^"?Geist Mono"?/);

    // A narrower window: the plan is fitted again and the date column keeps its room.
    await onglet.setViewportSize({ width: 1100, height: 900 });
    const etroit = await onglet.evaluate(() => {
      RENDU.ajusterTableaux();
      return document.querySelector('.x-la-liste th[data-col="Modifié"]').getBoundingClientRect().width;
    });
    assert.ok(etroit >= 104, `colonne Modifié à 1100 px : ${etroit} px`);

    // The message band, once the task has ended, with a refusal naming the hostile file.
    await onglet.setViewportSize({ width: 1920, height: 1080 });
    const d = inventaire();
    delete d.tache;
    delete d.boite;
    d.message = { ton: 'erreur', texte: `${piege} : fichier protégé` };
    await dessiner(d, 'inventaire', {});
    await onglet.screenshot({ path: join(captures, 'console-rendu-message.png') });
    assert.equal(await onglet.evaluate(() => document.querySelector('.x-bande.refus span').textContent), `${piege} : fichier protégé`);
    assert.equal(await onglet.evaluate(() => document.querySelectorAll('#app img').length), 0);

    // A list of names that wrap, scrolled to its end: drawn again, then fitted again with the focus
    // on one of its rows (a window resize), it keeps its place and the focus.
    const long = inventaire();
    delete long.detail;
    for (const r of long.blocs[0].lignes) r[1].t = `${'rapport annuel '.repeat(12)}${r[1].t}`;
    await dessiner(long, 'inventaire', {});
    const place = await onglet.evaluate(async () => {
      const image = () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
      const app = document.getElementById('app');
      const vu = {};
      window.scrollTo(0, document.documentElement.scrollHeight);
      await image();
      vu.fin = window.scrollY;
      app.innerHTML = app.innerHTML;
      RENDU.ajusterTableaux();
      await image();
      vu.redessine = window.scrollY;
      const tr = document.querySelectorAll('.x-la-liste tbody tr')[95];
      tr.setAttribute('tabindex', '0');
      tr.focus({ preventScroll: true });
      RENDU.ajusterTableaux();
      await image();
      vu.reajuste = window.scrollY;
      vu.focus = document.activeElement === tr;
      return vu;
    });
    assert.ok(place.fin > 1000, JSON.stringify(place));
    assert.deepEqual(place, { fin: place.fin, redessine: place.fin, reajuste: place.fin, focus: true });

    assert.deepEqual(dehors, []);
    assert.deepEqual(erreurs, []);
    assert.deepEqual(await onglet.evaluate(() => window.violations), []);
    assert.deepEqual(csp, []);

    // The watch on the policy works: an inline handler slipped into the page is refused and reported.
    await onglet.evaluate(() => {
      document.getElementById('app').insertAdjacentHTML('beforeend', '<img src="static/nope.png" onerror="document.title=1">');
    });
    await onglet.waitForFunction(() => window.violations.length > 0);
    assert.notEqual(await onglet.title(), '1');
  } finally {
    if (navigateur) await navigateur.close();
    await arreterConsole(serveur);
    rmSync(base, { recursive: true, force: true });
  }
});
