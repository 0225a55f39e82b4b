// The audit report page opened in Debian's chromium: it asks nothing of the network,
// its figures are drawn, and hostile names given on the command line show as text
// without running anything. The page is written by the built program over a small
// scanned share. Skipped when the program, chromium or playwright-core is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { navigateurAbsent, ouvrir } from './ouvrir.mjs';

const programme = process.env.SORVANE_PROGRAMME ?? '';
const absent = !programme || !existsSync(programme) ? 'programme sorvane absent' : navigateurAbsent;

const piege = '<img src=x onerror=alert(1)>';

function lancer(args) {
  const env = { ...process.env };
  delete env.SORVANE_DOV_CLE;
  const r = spawnSync(programme, args, { encoding: 'utf8', env });
  assert.equal(r.status, 0, `${args.join(' ')} : ${r.stderr}`);
  return r;
}

test('le rapport s\'ouvre sans requête, ses figures dessinées, les noms en texte', { skip: absent }, async () => {
  const base = mkdtempSync(join(tmpdir(), 'sorvane-navigateur-'));
  try {
    const racine = join(base, 'partage');
    const ans = [2015, 2019, 2023, new Date().getFullYear()];
    for (const [i, annee] of ans.entries()) {
      const dossier = join(racine, `compta${i}`);
      mkdirSync(dossier, { recursive: true });
      const f = join(dossier, `facture-${annee}.txt`);
      writeFileSync(f, `Facture numero ${annee}-001\nMontant HT 1200 euros TVA 20 % Total TTC 1440 euros\n`
        + 'Facture a regler sous 30 jours\n'.repeat(i + 1));
      const quand = new Date(annee, 5, 15);
      utimesSync(f, quand, quand);
    }
    const index = join(base, 'X.db');
    const page = join(base, 'r.html');
    lancer(['scan', '--racine', racine, '--index', index]);
    // The local classifier names these invoices, which puts them under a legal keeping duration.
    lancer(['qualifier', '--index', index]);
    lancer(['rapport', '--index', index, '--html', page, '--client', piege, '--serveur', piege,
      '--entite', piege, '--auteur', piege]);

    const { requetes, dialogues } = await ouvrir(page, async (onglet) => {
      assert.equal(await onglet.locator('img').count(), 0);
      const titre = await onglet.locator('h1').textContent();
      assert.equal(titre, piege);
      assert.ok((await onglet.locator('.fait').allTextContents()).some((t) => t.includes(piege)));
      assert.ok((await onglet.title()).endsWith(piege));

      // The ring: one arc per band with bytes, the centre texts, a visible size.
      const arcs = await onglet.locator('svg.donut circle[r="118"]').count();
      assert.ok(arcs >= 3, `arcs : ${arcs}`);
      const boite = await onglet.locator('svg.donut').boundingBox();
      assert.ok(boite && boite.width > 100 && boite.height > 100);
      // The age legend: the six bands.
      assert.equal(await onglet.locator('.legende .rang').count(), 6);
      // The histogram: one column per year from the oldest, with a height.
      const colonnes = onglet.locator('.histo .col');
      assert.equal(await colonnes.count(), new Date().getFullYear() - 2015 + 1);
      const haute = await colonnes.last().boundingBox();
      assert.ok(haute && haute.height > 50);
      // The timeline: the invoices' ten years, a bar of 10/12 of its track.
      const barre = onglet.locator('section.frise .piste-frise .barre');
      assert.equal(await barre.count(), 1);
      assert.equal(await barre.textContent(), '10 ans');
      const [piste, longueur] = [await onglet.locator('section.frise .piste-frise').boundingBox(), await barre.boundingBox()];
      assert.ok(Math.abs(longueur.width / piste.width - 10 / 12) < 0.01);
      // The typeface is the embedded one.
      await onglet.evaluate(() => document.fonts.ready);
      assert.ok(await onglet.evaluate(() => document.fonts.check('14px Geist')));
    });
    assert.deepEqual(requetes, []);
    assert.equal(dialogues, 0);
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
});
