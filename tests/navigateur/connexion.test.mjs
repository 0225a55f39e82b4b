// The sign-in card, the accounts screen and the Google button in Debian's
// chromium against the real console: accounts made by `sorvane compte ajouter`,
// a console without any mail route and one whose codes go through a fake relay
// on loopback (it records the codes it is asked to mail), one with a Google
// client, and the program with its test hooks (essai.mjs) whose mail goes
// through the fake SMTP server and whose Google is the fake provider. Every page
// is watched: no request leaves the console's origin (but the Google pages,
// answered here or by the fake provider), no dialog opens, no
// content-security-policy violation is reported. Skipped when the program,
// chromium or playwright-core is missing (the fakes' cases when the test programs are).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';
import { arreterConsole, demarrerConsole, environnement, programme, programmeAbsent, scanner } from './serveur.mjs';
import { codeDe, demarrerFaux, essaiAbsent, programmeEssai, reglerCourrier, variablesEssai } from './essai.mjs';

const absent = programmeAbsent || navigateurAbsent;
const sansFaux = absent || essaiAbsent;
const criteres = JSON.parse(readFileSync(new URL('../../internal/comptes/criteres_cas.json', import.meta.url), 'utf8'));

const motDePasse = 'Bonjour-Secret-1';
const piege = '<img src=x onerror=alert(1)>';
let base = '', racine = '', navigateur = null, relais = null, faux = null;
const consoles = {};
const courriers = [];

// The screens while the console ships none: the dashboard and the accounts screen.
const ecransEssai = `var ECRANS = (function () {
  var LISTE = [{ id: "bord", nom: "Tableau de bord", groupe: "Tableau de bord" },
    { id: "comptes", nom: "Comptes et rôles", groupe: "Comptes" }];
  var E = {
    bord: function () { return { titre: "Tableau de bord" }; },
    comptes: function (etat, page) { return GED.comptesEcran(etat, page, page.moi); }
  };
  return { LISTE: LISTE, E: E, liste: function (etat, moi) {
    return LISTE.filter(function (s) { return s.id !== "comptes" || (moi && moi.gereComptes); });
  } };
})();`;

function compte(index, config, email, role, nom) {
  const args = ['compte', 'ajouter', email, '--role', role, '--index', index];
  if (nom) args.push('--nom', nom);
  const r = spawnSync(programme, args, { input: `${motDePasse}\n`, encoding: 'utf8', env: environnement(config) });
  if (r.status !== 0) throw new Error(`compte : ${r.error ?? r.signal ?? r.stderr}`);
}

async function lancer(nom, variables = {}, executable = programme, autres = []) {
  const config = join(base, `config-${nom}`);
  mkdirSync(config);
  const index = join(base, `${nom}.db`);
  scanner(racine, index, config);
  compte(index, config, 'claire@exemple.fr', 'admin', piege);
  compte(index, config, 'lea@exemple.fr', 'lecture');
  for (const email of autres) compte(index, config, email, 'lecture');
  consoles[nom] = await demarrerConsole(index, config, [], variables, executable);
  return consoles[nom].origine;
}

// The console of the fakes: mail through the fake SMTP server, Google through the fake
// provider, and the account the provider signs in.
async function lancerEssai() {
  faux = await demarrerFaux();
  const origine = await lancer('essai', variablesEssai(faux), programmeEssai, ['alice@exemple.fr']);
  await reglerCourrier(origine, 'claire@exemple.fr', motDePasse, faux);
}

before(async () => {
  if (absent) return;
  base = mkdtempSync(join(tmpdir(), 'sorvane-connexion-'));
  racine = join(base, 'partage');
  mkdirSync(racine);
  writeFileSync(join(racine, 'note.txt'), 'Note\n');
  // The fake relay: ready, and every mail's JSON kept.
  relais = http.createServer((req, res) => {
    let corps = '';
    req.on('data', (b) => { corps += b; });
    req.on('end', () => {
      if (req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"pret": true}');
        return;
      }
      try { courriers.push(JSON.parse(corps)); } catch { courriers.push({ brut: corps }); }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((ok) => relais.listen(0, '127.0.0.1', ok));
  const urlRelais = `http://127.0.0.1:${relais.address().port}`;
  await Promise.all([
    lancer('sans'),
    lancer('courrier', { SORVANE_RELAIS_URL: urlRelais, SORVANE_RELAIS_CLE: 'cle-de-17-signes!' }),
    lancer('google', { SORVANE_GOOGLE_ID: 'client-essai', SORVANE_GOOGLE_SECRET: 'secret-essai' }),
    sansFaux ? null : lancerEssai(),
  ]);
  navigateur = await lancerNavigateur();
});

after(async () => {
  if (navigateur) await navigateur.close();
  await Promise.all(Object.values(consoles).map(arreterConsole));
  if (relais) await new Promise((ok) => relais.close(ok));
  if (faux) await faux.arreter();
  if (base) rmSync(base, { recursive: true, force: true });
});

// A watched tab; `google` answers the Google page by sending the browser back with that outcome.
// Unless `animation`, the tab has seen its start screen already (it would cover the card).
async function onglet(origine, { google = '', largeur = 1400, options = {}, animation = false } = {}) {
  const contexte = await navigateur.newContext({ viewport: { width: largeur, height: 900 }, ...options });
  const p = await contexte.newPage();
  const vu = { dehors: [], erreurs: [], csp: [], api: [] };
  p.on('request', (r) => {
    const u = r.url();
    if (u.startsWith('https://accounts.google.com/')) return;
    if (faux && u.startsWith(`${faux.google}/`)) {
      vu.faux = u;
      return;
    }
    if (!u.startsWith(`${origine}/`) && !u.startsWith('data:')) vu.dehors.push(u);
    else if (u.startsWith(`${origine}/api/`)) vu.api.push({ u: u.slice(origine.length + 1), r });
  });
  p.on('pageerror', (x) => vu.erreurs.push(String(x)));
  p.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) vu.csp.push(m.text()); });
  p.on('dialog', async (d) => { vu.erreurs.push(`dialogue ${d.message()}`); await d.dismiss(); });
  if (!animation) {
    await contexte.addInitScript(() => {
      try { sessionStorage.setItem('sorvane-s', '1'); } catch (x) { /* storage refused: it plays */ }
    });
  }
  await contexte.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await contexte.route(`${origine}/static/ecrans.js`, async (route) => {
    const r = await route.fetch();
    vu.essai = r.status() === 404;
    if (vu.essai) await route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: ecransEssai });
    else await route.fulfill({ response: r });
  });
  await contexte.route('https://accounts.google.com/**', (route) => {
    vu.google = route.request().url();
    return route.fulfill({ status: 302, headers: { Location: `${origine}/?google=${google || 'refuse'}` } });
  });
  const verifier = async () => {
    assert.deepEqual(vu.dehors, []);
    assert.deepEqual(vu.erreurs, []);
    assert.deepEqual(vu.csp, []);
    assert.deepEqual(await p.evaluate(() => window.violations), []);
    await contexte.close();
  };
  const corps = (route) => vu.api.filter((x) => x.u === route && x.r.method() === 'POST').map((x) => JSON.parse(x.r.postData()));
  return { p, vu, contexte, verifier, corps };
}

const titre = (p, t) => p.waitForFunction((t) => document.title === `${t} — Sorvane`, t);
const carte = (p) => p.evaluate(() => document.querySelector('form[data-connexion]')?.innerText ?? '');
const vueCarte = (p, v) => p.waitForSelector(`form[data-connexion="${v}"]`);
const ligneErreur = (p) => p.waitForSelector('.x-cx-erreur').then((e) => e.textContent());

async function seConnecter(p, email, mdp, garder = false) {
  await vueCarte(p, 'connexion');
  await p.fill('[name="email"]', email);
  await p.fill('[name="mdp"]', mdp);
  if (garder) await p.check('[name="garder"]');
  await p.click('form[data-connexion] button[type="submit"]');
}

test('mot de passe : le message du serveur, puis « Rester connecté » pour 30 jours et le nom dans la barre', { skip: absent }, async () => {
  const origine = consoles.sans.origine;
  const { p, verifier } = await onglet(origine);
  await p.goto(`${origine}/#bord`);
  await titre(p, 'Connexion');
  await seConnecter(p, 'lea@exemple.fr', 'pas-le-bon');
  const refus = await ligneErreur(p);
  assert.ok(refus.length > 0 && refus !== 'refusé', refus);
  const reponse = p.waitForResponse((r) => r.url().endsWith('/api/connexion'));
  await seConnecter(p, '  lea@exemple.fr ', motDePasse, true);
  const cookie = (await (await reponse).allHeaders())['set-cookie'] ?? '';
  assert.match(cookie, /sorvane_session=/);
  assert.match(cookie, /Max-Age=2592000/i);
  await p.waitForSelector('.x-qui b');
  assert.equal(await p.textContent('.x-qui b'), 'lea@exemple.fr');
  await verifier();
});

test('sans envoi de mail : pas de code par mail, oubli et code montrent leur ligne sans bouton', { skip: absent }, async () => {
  const origine = consoles.sans.origine;
  const { p, verifier } = await onglet(origine);
  await p.goto(`${origine}/`);
  await vueCarte(p, 'connexion');
  assert.ok(!(await carte(p)).includes('Recevoir un code par mail'));
  assert.ok(!(await carte(p)).includes('Continuer avec Google'));
  await p.fill('[name="email"]', 'lea@exemple.fr');
  await p.click('[data-cx-vue="oubli"]');
  await vueCarte(p, 'oubli');
  assert.match(await carte(p), /Envoi de mail non configuré — un administrateur peut réinitialiser votre mot de passe/);
  assert.equal(await p.locator('form[data-connexion] button[type="submit"]').count(), 0);
  await p.click('[data-cx-vue="connexion"]');
  assert.equal(await p.inputValue('[name="email"]'), 'lea@exemple.fr');
  await p.click('[data-cx-vue="invitation"]');
  await vueCarte(p, 'invitation');
  await p.click('[data-cx-vue="connexion"]');
  await p.evaluate(() => document.querySelector('[data-cx-vue="oubli"]').click());
  await p.click('[data-cx-vue="connexion"]');
  await verifier();
});

test('critères : la table partagée passe dans la page ; une confirmation différente n’envoie rien', { skip: absent }, async () => {
  const origine = consoles.sans.origine;
  const { p, verifier, corps } = await onglet(origine);
  await p.goto(`${origine}/`);
  await vueCarte(p, 'connexion');
  const resultats = await p.evaluate((cas) => cas.map((c) => GED.criteres(c.mdp, c.nom, c.email).map((x) => x.ok)), criteres.cas);
  resultats.forEach((r, i) => assert.deepEqual(r, criteres.cas[i].ok, criteres.cas[i].mdp));
  await p.click('[data-cx-vue="invitation"]');
  await vueCarte(p, 'invitation');
  await p.fill('[name="email"]', 'marc@exemple.fr');
  await p.fill('[name="code"]', '123 456');
  await p.fill('[name="nom"]', 'Marc Durand');
  await p.type('[name="mdp"]', 'Abcdefghijk中');
  const coches = () => p.$$eval('[data-criteres] li', (l) => l.map((x) => `${x.textContent}:${x.classList.contains('ok')}`));
  assert.ok((await coches()).includes('Chiffre ou symbole:true'), (await coches()).join());
  await p.type('[name="confirmation"]', 'Abcdefghijk');
  assert.ok((await coches()).includes('Confirmation identique:false'));
  await p.click('form[data-connexion] button[type="submit"]');
  assert.equal(await ligneErreur(p), 'Mot de passe : critères non remplis');
  assert.deepEqual(corps('api/invitation/accepter'), []);
  // What was typed stays.
  assert.equal(await p.inputValue('[name="nom"]'), 'Marc Durand');
  await verifier();
});

test('comptes : onglets sans requête, « Inviter » sans mail donne le code, accepté sur l’invitation', { skip: absent }, async () => {
  const origine = consoles.sans.origine;
  const { p, vu, verifier, corps } = await onglet(origine);
  await p.goto(`${origine}/#comptes`);
  await seConnecter(p, 'claire@exemple.fr', motDePasse);
  await titre(p, 'Comptes et rôles');
  assert.equal(await p.locator('img').count(), 0);
  assert.ok((await p.textContent('.x-qui b')).includes(piege));
  assert.match(await p.textContent('.x-sous'), /^2 comptes · 0 catégories protégées|^2 comptes · \d+ catégories protégées · envoi de mail non configuré$/);
  // A role tab filters in the page, and "Tous" shows every account again, with no request.
  const avant = vu.api.length;
  await p.click('.x-filtres a:has-text("Lecture")');
  await p.waitForFunction(() => document.querySelectorAll('.x-la-liste tbody tr').length === 1);
  assert.match(await p.textContent('.x-la-liste tbody'), /lea@exemple\.fr/);
  await p.click('.x-filtres a:has-text("Tous")');
  await p.waitForFunction(() => document.querySelectorAll('.x-la-liste tbody tr').length === 2);
  assert.equal(vu.api.length, avant);
  // Invite with a hostile name: the code is shown once.
  await p.click('[data-outil="Inviter"]');
  await p.fill('.x-boite [data-cle="email"]', 'marc@exemple.fr');
  await p.fill('.x-boite [data-cle="role"]', 'lecture');
  await p.fill('.x-boite [data-cle="nom"]', piege);
  await p.click('.x-boite [data-boite="lancer"]');
  const bande = await p.waitForSelector('.x-bande:has-text(" Code : ")');
  const texte = await bande.textContent();
  const code = texte.match(/ Code : ([\d  ]+)/)[1].replace(/\D/g, '');
  assert.equal(code.length, 6, texte);
  assert.deepEqual(corps('api/comptes')[0], { operation: 'inviter', email: 'marc@exemple.fr', role: 'lecture', nom: piege });
  await p.waitForSelector('text=Invitations en attente');
  assert.equal(await p.locator('img').count(), 0);
  // Accepting it signs the new account in.
  await p.click('[data-deconnexion]');
  await vueCarte(p, 'connexion');
  await p.click('[data-cx-vue="invitation"]');
  await p.fill('[name="email"]', 'marc@exemple.fr');
  await p.fill('[name="code"]', `${code.slice(0, 3)}-${code.slice(3)}`);
  await p.fill('[name="nom"]', '  Marc Durand ');
  await p.fill('[name="mdp"]', 'Riviere-2024!x');
  await p.fill('[name="confirmation"]', 'Riviere-2024!x');
  await p.click('form[data-connexion] button[type="submit"]');
  await p.waitForSelector('.x-qui b');
  assert.equal(await p.textContent('.x-qui b'), 'marc@exemple.fr');
  assert.equal(corps('api/invitation/accepter')[0].nom, 'Marc Durand');
  await verifier();
});

test('comptes : la suppression demande « Confirmer et lancer » et n’envoie que l’opération et le nom ; un refus en texte brut', { skip: absent }, async () => {
  const origine = consoles.courrier.origine;
  const { p, verifier, corps } = await onglet(origine);
  await p.goto(`${origine}/#comptes`);
  await seConnecter(p, 'claire@exemple.fr', motDePasse);
  await titre(p, 'Comptes et rôles');
  await p.click('[data-outil="Supprimer un compte"]');
  await p.waitForSelector('.x-boite');
  const boutons = await p.$$eval('.x-boite button', (l) => l.map((b) => b.textContent.trim()));
  assert.ok(boutons.includes('Confirmer et lancer'), boutons.join());
  assert.ok(!boutons.some((b) => /blanc/i.test(b)), boutons.join());
  await p.fill('.x-boite [data-cle="nom"]', 'lea@exemple.fr');
  await p.click('.x-boite [data-boite="lancer"]');
  await p.waitForSelector('.x-bande');
  assert.deepEqual(corps('api/comptes'), [{ operation: 'supprimer', nom: 'lea@exemple.fr' }]);
  await p.waitForFunction(() => !document.querySelector('.x-la-liste')?.textContent.includes('lea@exemple.fr'));
  // A plain-text refusal is shown as it came.
  await p.route(`${origine}/api/comptes`, (route) => route.request().method() === 'POST'
    ? route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'refus du serveur <b>brut</b>' })
    : route.fallback());
  await p.click('[data-outil="Changer le rôle"]');
  await p.fill('.x-boite [data-cle="nom"]', 'claire@exemple.fr');
  await p.fill('.x-boite [data-cle="role"]', 'dsi');
  await p.click('.x-boite [data-boite="lancer"]');
  const refus = await p.waitForSelector('.x-bande:has-text("refus du serveur")');
  assert.match(await refus.textContent(), /refus du serveur <b>brut<\/b>/);
  await verifier();
});

// The two routes of a mailed code: the relay's JSON carries it, the SMTP message shows it grouped.
const routesCode = [
  { route: 'le relais', console: 'courrier', passe: () => absent, mail: async (n) => {
    for (let i = 0; i < 400 && courriers.length === n; i++) await new Promise((ok) => setTimeout(ok, 50));
    const mail = courriers[courriers.length - 1];
    assert.equal(mail.a, 'claire@exemple.fr');
    return String(mail.code).replace(/\D/g, '');
  }, recus: () => courriers.length },
  { route: 'le serveur SMTP', console: 'essai', passe: () => sansFaux, mail: async (n) => codeDe(await faux.courrier('claire@exemple.fr', n)),
    recus: () => faux.courriers.length },
];
for (const r of routesCode) {
  test(`code par mail par ${r.route} : « Recevoir un code par mail », « Envoyer le code », puis le code avec un tiret`, { skip: r.passe() }, async () => {
    const origine = consoles[r.console].origine;
    const { p, verifier } = await onglet(origine);
    await p.goto(`${origine}/`);
    await vueCarte(p, 'connexion');
    await p.fill('[name="email"]', 'claire@exemple.fr');
    await p.click('button:has-text("Recevoir un code par mail")');
    await vueCarte(p, 'code');
    assert.equal(await p.inputValue('[name="email"]'), 'claire@exemple.fr');
    const n = r.recus();
    await p.click('button:has-text("Envoyer le code")');
    await vueCarte(p, 'code-saisie');
    assert.ok((await p.textContent('.x-cx-info')).length > 0);
    const code = await r.mail(n);
    assert.equal(code.length, 6, code);
    await p.fill('[name="code"]', `${code.slice(0, 3)}-${code.slice(3)}`);
    await p.click('form[data-connexion] button[type="submit"]');
    await p.waitForSelector('.x-qui b');
    assert.ok((await p.textContent('.x-qui b')).includes(piege));
    await verifier();
  });
}

test('Google : l’issue lue dans l’adresse, puis le parcours du navigateur jusqu’au retour', { skip: absent }, async () => {
  const origine = consoles.google.origine;
  const { p, vu, verifier, corps } = await onglet(origine, { google: 'annule' });
  await p.goto(`${origine}/?google=expire#recherche`);
  assert.equal(await ligneErreur(p), 'Connexion Google expirée — recommencez');
  assert.equal(p.url(), `${origine}/#recherche`);
  await p.check('[name="garder"]');
  await p.click('[data-cx-google]');
  await p.waitForURL(`${origine}/?google=annule`);
  await p.waitForFunction(() => location.search === '');
  assert.equal(await ligneErreur(p), 'Connexion Google annulée');
  assert.deepEqual(corps('api/google/debut'), [{ but: 'connexion', garder: true }]);
  assert.match(vu.google, /client_id=client-essai/);
  await verifier();
});

test('Google contre le faux fournisseur : du bouton au retour, connecté', { skip: sansFaux }, async () => {
  const origine = consoles.essai.origine;
  const { p, vu, verifier, corps } = await onglet(origine);
  await p.goto(`${origine}/#bord`);
  await vueCarte(p, 'connexion');
  await p.click('[data-cx-google]');
  await p.waitForSelector('.x-qui b');
  assert.equal(await p.textContent('.x-qui b'), 'alice@exemple.fr');
  assert.equal(await p.evaluate(() => location.search), '');
  assert.deepEqual(corps('api/google/debut'), [{ but: 'connexion', garder: false }]);
  const auth = new URL(vu.faux);
  assert.equal(auth.pathname, '/auth');
  assert.equal(auth.searchParams.get('client_id'), 'client-sorvane.exemple');
  assert.equal(auth.searchParams.get('redirect_uri'), `${origine}/`);
  await verifier();
});

// ---- The start animation and the waiting loop

// Attribute changes inside the first waiting indicator's picture over a second.
const mouvements = (p) => p.evaluate(() => new Promise((ok) => {
  const svg = document.querySelector('.x-attente[role="status"] svg');
  let n = 0;
  const o = new MutationObserver((l) => { n += l.length; });
  o.observe(svg, { attributes: true, subtree: true, childList: true });
  setTimeout(() => { o.disconnect(); ok(n); }, 1000);
}));
const ajouterAttente = (p, taille) => p.evaluate((t) => {
  const d = document.createElement('div');
  d.innerHTML = N.ATTENTE;
  d.id = 'essai-attente';
  const svg = d.querySelector('svg');
  svg.setAttribute('width', String(t));
  svg.setAttribute('height', String(t));
  document.body.prepend(d);
}, taille);

test('animation : une fois par onglet, à chaque chargement sans stockage, jamais en mouvement réduit', { skip: absent }, async () => {
  const origine = consoles.sans.origine;
  const premier = await onglet(origine, { animation: true });
  const depart = (p) => p.evaluate(() => !!document.querySelector('.x-sorvane-s'));
  await premier.p.goto(`${origine}/`);
  assert.equal(await depart(premier.p), true);
  await premier.p.waitForSelector('.x-sorvane-s', { state: 'detached', timeout: 5000 });
  await premier.p.reload();
  await vueCarte(premier.p, 'connexion');
  assert.equal(await depart(premier.p), false);
  const autre = await premier.contexte.newPage();
  await autre.goto(`${origine}/`);
  assert.equal(await depart(autre), true);
  await autre.close();
  // A mark added after load loops; at 40 px it has no grains.
  await ajouterAttente(premier.p, 40);
  await premier.p.waitForSelector('#essai-attente svg[data-sorvane-s]');
  assert.ok(await mouvements(premier.p) > 0);
  const grains = await premier.p.evaluate(() => [...document.querySelectorAll('#essai-attente svg path[fill="#2C6A60"], #essai-attente svg path[fill="#16433F"]')]
    .map((x) => x.getAttribute('d')));
  assert.deepEqual(grains, ['', '']);
  // Hidden, the loop computes nothing; shown again, it goes on.
  await premier.p.evaluate(() => { document.getElementById('essai-attente').hidden = true; });
  await premier.p.waitForTimeout(100);
  assert.equal(await mouvements(premier.p), 0);
  await premier.p.evaluate(() => { document.getElementById('essai-attente').hidden = false; });
  assert.ok(await mouvements(premier.p) > 0);
  await premier.verifier();

  const refuse = await onglet(origine, { animation: true });
  await refuse.contexte.addInitScript(() => {
    Object.defineProperty(window, 'sessionStorage', { get() { throw new DOMException('refusé', 'SecurityError'); } });
  });
  await refuse.p.goto(`${origine}/`);
  assert.equal(await depart(refuse.p), true);
  await refuse.p.reload();
  assert.equal(await depart(refuse.p), true);
  await refuse.verifier();

  const calme = await onglet(origine, { options: { reducedMotion: 'reduce' }, animation: true });
  await calme.p.goto(`${origine}/`);
  await vueCarte(calme.p, 'connexion');
  assert.equal(await depart(calme.p), false);
  await ajouterAttente(calme.p, 56);
  assert.equal(await mouvements(calme.p), 0);
  assert.equal(await calme.p.evaluate(() => getComputedStyle(document.querySelector('.x-niveau')).animationName), 'none');
  await calme.verifier();
});

test('points de rupture : aucun onglet sous la zone de droite, aucun texte hors de sa boîte', { skip: absent }, async () => {
  const origine = consoles.sans.origine;
  const { p, verifier } = await onglet(origine);
  await p.goto(`${origine}/#comptes`);
  await seConnecter(p, 'claire@exemple.fr', motDePasse);
  await titre(p, 'Comptes et rôles');
  for (const [ecran, largeur] of ['comptes', 'bord', 'inventaire'].flatMap((e) => [1920, 1500, 1380, 1100].map((l) => [e, l]))) {
    if (new URL(p.url()).hash !== `#${ecran}`) {
      await p.goto(`${origine}/#${ecran}`);
      await p.waitForSelector('.x-barre');
    }
    await p.setViewportSize({ width: largeur, height: 900 });
    await p.waitForTimeout(100);
    const r = await p.evaluate(() => {
      const droite = document.querySelector('.x-droite').getBoundingClientRect();
      const chevauche = [...document.querySelectorAll('.x-onglets a')].filter((a) => {
        const o = a.getBoundingClientRect();
        return o.right > droite.left && o.left < droite.right && o.bottom > droite.top && o.top < droite.bottom;
      }).map((a) => a.textContent);
      const deborde = [...document.querySelectorAll('.x-barre *, .x-tete *, .x-filtres a, .x-btn')]
        .filter((e) => e.getClientRects().length && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow === 'visible'
          && !(e instanceof SVGElement) && getComputedStyle(e).display !== 'inline')
        .map((e) => `${e.className}: ${e.textContent}`);
      const barre = document.querySelector('.x-barre');
      return { chevauche, deborde, coupe: barre.scrollWidth > barre.clientWidth + 1 };
    });
    assert.deepEqual(r, { chevauche: [], deborde: [], coupe: false }, `${ecran} à ${largeur} px`);
    if (process.env.SORVANE_CAPTURES) await p.screenshot({ path: join(process.env.SORVANE_CAPTURES, `rupture-${ecran}-${largeur}.png`) });
  }
  await verifier();
});

test('Google dans la fenêtre : POST puis sondage toutes les 700 ms, un sondage raté ignoré, « Annuler », puis l’entrée', { skip: absent }, async () => {
  const origine = consoles.google.origine;
  const { p, contexte, verifier, corps } = await onglet(origine);
  await contexte.addInitScript(() => {
    window.__sorvane = {};
    window.webkit = { messageHandlers: { sorvane: { postMessage() {} } } };
  });
  const sondages = [];
  let issue = null;
  await p.route(`${origine}/_sorvane/google**`, async (route) => {
    const r = route.request();
    if (r.method() === 'POST') {
      sondages.push({ post: r.url().slice(origine.length), corps: JSON.parse(r.postData()) });
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"etat":"attente"}' });
    }
    sondages.push({ t: Date.now() });
    if (sondages.filter((x) => x.t).length === 2) return route.fulfill({ status: 502, body: 'pont' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(issue ?? { etat: 'attente' }) });
  });
  await p.goto(`${origine}/`);
  await vueCarte(p, 'connexion');
  assert.equal(await p.evaluate(() => GOOGLE.natif), true);
  await p.click('[data-cx-google]');
  await p.waitForSelector('[data-cx-google]:disabled:has-text("En attente de Google…")');
  await p.click('[data-cx-google-annuler]');
  await p.waitForSelector('[data-cx-google]:not(:disabled):has-text("Continuer avec Google")');
  assert.deepEqual(sondages.filter((x) => x.post).map((x) => x.post), ['/_sorvane/google', '/_sorvane/google/abandon']);
  const n = sondages.length;
  await p.waitForTimeout(900);
  assert.equal(sondages.length, n, 'le sondage continue après « Annuler »');
  // Again, through a failed poll, to the end: the session is the bridge's (here a real sign-in).
  await p.click('[data-cx-google]');
  while (sondages.filter((x) => x.t).length < 3) await p.waitForTimeout(100);
  const r = await p.request.post(`${origine}/api/connexion`, { data: { email: 'lea@exemple.fr', mdp: motDePasse, garder: false },
    headers: { Origin: origine } });
  issue = { etat: 'fini', resultat: { moi: await r.json() } };
  await p.waitForSelector('.x-qui b');
  const temps = sondages.filter((x) => x.t).map((x) => x.t);
  for (let i = 1; i < temps.length; i++) assert.ok(temps[i] - temps[i - 1] >= 650, `sondages à ${temps[i] - temps[i - 1]} ms`);
  assert.deepEqual(sondages.filter((x) => x.post)[2].corps, { but: 'connexion', garder: false });
  assert.deepEqual(corps('api/google/debut'), []);
  await verifier();
});
