// The desktop window's bridge script in Debian's chromium, with a stub in place
// of the window's message handler: new-tab links and window.open become
// "ouvrir" messages, the close box posts the choices, and the folder picker's
// promises are settled under their own ids; the picker exists only when the
// window runs this machine's console. Skipped when chromium or
// playwright-core is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { lancerNavigateur, navigateurAbsent } from './ouvrir.mjs';

const source = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../internal/fenetre/pages/pont.js'), 'utf8');
// The window runs the script as one call of its function with the picker flag.
const script = (avecDossier) => `${source.replace(/[\s;]+$/, '')}(${avecDossier});\n`;

const bouchon = `window.__messages = [];
  window.webkit = { messageHandlers: { sorvane: { postMessage: (m) => window.__messages.push(JSON.parse(m)) } } };`;

async function ouvrirPage(avecDossier, examiner, { sansCanal = false } = {}) {
  const navigateur = await lancerNavigateur();
  try {
    const onglet = await navigateur.newPage();
    const sorties = [];
    // Every address is answered here: nothing reaches a network.
    await onglet.route('**/*', (r) => {
      sorties.push(r.request().url());
      return r.fulfill({ contentType: 'text/html', body: '<!doctype html><title>page</title><main>page</main>' });
    });
    let fenetres = 0;
    onglet.on('popup', () => { fenetres++; });
    if (!sansCanal) await onglet.addInitScript(bouchon);
    await onglet.addInitScript(script(avecDossier));
    await onglet.goto('https://sorvane.localhost/console/index.html');
    await examiner(onglet);
    return { sorties, fenetres };
  } finally {
    await navigateur.close();
  }
}

const messages = (o) => o.evaluate(() => window.__messages.splice(0));
const boite = (o) => o.evaluate(() => {
  const h = document.querySelector('[data-sorvane=fermeture] h2');
  return h ? h.textContent : null;
});

test('les liens vers un nouvel onglet et window.open deviennent des fenêtres secondes', { skip: navigateurAbsent }, async () => {
  const { sorties, fenetres } = await ouvrirPage(true, async (o) => {
    assert.equal(await o.evaluate(() => window.open('rapport?x=1')), null);
    assert.equal(await o.evaluate(() => window.open()), null);
    await o.evaluate(() => {
      const a = document.createElement('a');
      a.href = '/rapport';
      a.target = '_blank';
      a.innerHTML = '<span id="dedans">rapport</span>';
      document.body.append(a);
      const b = document.createElement('a');
      b.href = '/ici';
      b.id = 'ici';
      b.textContent = 'ici';
      document.body.append(b);
    });
    await o.click('#dedans');
    assert.deepEqual(await messages(o), [
      { ouvrir: 'https://sorvane.localhost/console/rapport?x=1' },
      { ouvrir: 'https://sorvane.localhost/rapport' },
    ]);
    assert.equal(await o.evaluate(() => location.pathname), '/console/index.html');
    // A link without target stays an ordinary navigation.
    await o.click('#ici');
    await o.waitForURL('**/ici');
    assert.deepEqual(await messages(o), []);
  });
  assert.equal(fenetres, 0);
  assert.deepEqual(sorties, ['https://sorvane.localhost/console/index.html', 'https://sorvane.localhost/ici']);
});

test('la boîte de fermeture poste le choix', { skip: navigateurAbsent }, async () => {
  await ouvrirPage(true, async (o) => {
    await o.evaluate(() => window.__sorvane.fermer({ operation: 'Analyse' }));
    assert.equal(await boite(o), 'Analyse en cours');
    assert.equal(await o.evaluate(() => document.activeElement.textContent), 'Continuer en arrière-plan');
    assert.deepEqual(await o.locator('[data-sorvane=fermeture] dt').allTextContents(), ['Arrière-plan', 'Interrompre']);
    const carte = await o.locator('[data-sorvane=fermeture] [role=dialog]').boundingBox();
    assert.equal(Math.round(carte.width), 520);

    // "Interrompre" disables the three buttons and says so; the window then removes the box.
    await o.click('[data-choix=interrompre]');
    assert.deepEqual(await o.locator('[data-sorvane=fermeture] button:disabled').count(), 3);
    assert.equal(await o.locator('[data-sorvane=fermeture] [role=status]').textContent(), 'Interruption en cours…');
    assert.deepEqual(await messages(o), [{ fermer: 'interrompre' }]);
    await o.evaluate(() => window.__sorvane.abandon());
    assert.equal(await boite(o), null);

    // No name: "Une opération"; "Annuler" and Escape remove the box and post "annuler".
    await o.evaluate(() => window.__sorvane.fermer({}));
    assert.equal(await boite(o), 'Une opération en cours');
    await o.click('[data-choix=annuler]');
    assert.equal(await boite(o), null);
    await o.evaluate(() => window.__sorvane.fermer({ operation: 'Archivage' }));
    await o.keyboard.press('Escape');
    assert.equal(await boite(o), null);
    await o.keyboard.press('Escape');  // without a box Escape posts nothing
    await o.evaluate(() => window.__sorvane.fermer({ operation: 'Archivage' }));
    await o.evaluate(() => window.__sorvane.fermer({ operation: 'Archivage' }));  // one box at a time
    assert.equal(await o.locator('[data-sorvane=fermeture]').count(), 1);
    await o.click('[data-choix=arriere-plan]');
    assert.equal(await o.locator('[data-sorvane=fermeture] [role=status]').textContent(), '');
    assert.deepEqual(await messages(o), [{ fermer: 'annuler' }, { fermer: 'annuler' }, { fermer: 'arriere-plan' }]);
  });
});

test('deux demandes de dossier en cours reçoivent chacune leur réponse', { skip: navigateurAbsent }, async () => {
  await ouvrirPage(true, async (o) => {
    await o.evaluate(() => {
      window.__reponses = {};
      window.__sorvane.choisirDossier('/srv').then((v) => { window.__reponses.a = v; });
      window.__sorvane.choisirDossier().then((v) => { window.__reponses.b = v; });
    });
    assert.deepEqual(await messages(o), [
      { dossier: { id: '1', depart: '/srv' } },
      { dossier: { id: '2', depart: '' } },
    ]);
    await o.evaluate(() => {
      window.__sorvane.dossierChoisi('7', '/ailleurs');
      window.__sorvane.dossierChoisi('2', '/home/b');
      window.__sorvane.dossierChoisi('1', null);
      window.__sorvane.dossierChoisi('1', '/trop-tard');
    });
    assert.deepEqual(await o.evaluate(() => window.__reponses), { a: '', b: '/home/b' });
  });
});

test('connecté à un serveur, pas de sélecteur natif ; hors de la fenêtre, rien', { skip: navigateurAbsent }, async () => {
  await ouvrirPage(false, async (o) => {
    assert.equal(await o.evaluate(() => typeof window.__sorvane.choisirDossier), 'undefined');
    assert.equal(await o.evaluate(() => typeof window.__sorvane.fermer), 'function');
  });
  await ouvrirPage(true, async (o) => {
    assert.equal(await o.evaluate(() => typeof window.__sorvane), 'undefined');
  }, { sansCanal: true });
});
