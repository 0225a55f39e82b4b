// The shares of the dashboard and document-screen tests, written by code:
// six entity folders with names carrying dates and themes, payslips, personal
// data, an invoice among 50 photos beside a folder of invoices, a file that is
// renamed and one that is moved after a first scan with tokens, and archived
// files; and a small share whose files were all last modified in 2015, 2017
// and 2018. `analyser` runs scan, qualification and the archiving commands.
import { spawnSync } from 'node:child_process';
import { mkdirSync, renameSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { environnement, programme } from './serveur.mjs';

export const hostile = '<img src=x onerror=alert(1)>';

function ecrire(racine, rel, contenu, annee) {
  const p = join(racine, rel);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, contenu);
  if (annee) {
    const t = new Date(annee, 5, 15, 12, 0).getTime() / 1000;
    utimesSync(p, t, t);
  }
  return p;
}

function lancer(args, config) {
  const r = spawnSync(programme, args, { encoding: 'utf8', env: environnement(config) });
  if (r.status !== 0) throw new Error(`${args[0]} : ${r.error ?? r.signal ?? r.stderr}`);
  return r.stdout;
}

const texte = (tete, fois = 40) => `${tete}\n${'Ligne de texte ordinaire sans rien de particulier. '.repeat(fois)}`;

// The main share. Gives the paths that the tests look for.
export function creerPartage(racine) {
  const entites = ['Commercial', 'Compta', 'Direction', 'Juridique', 'RH', 'Technique'];
  for (const e of entites) ecrire(racine, `${e}/note ${e.toLowerCase()}.txt`, texte(`Note de service du pôle ${e}`), 2024);
  for (let i = 0; i < 6; i++) {
    ecrire(racine, `Compta/factures/facture ${2017 + i} client ${i}.txt`,
      texte(`FACTURE N° F-${2017 + i}-00${i}\nDate de facture : 12/03/${2017 + i}\nTotal HT 1200,00 € TVA 20 % Total TTC 1440,00 €\nNet à payer`),
      2017 + i);
  }
  ecrire(racine, 'Compta/factures/facture 2019 fournisseur.txt',
    texte('FACTURE N° F-2019-777\nDate de facture : 05/06/2019\nTotal HT 300,00 € TVA 20 % Total TTC 360,00 €'), 2019);
  for (let i = 0; i < 50; i++) ecrire(racine, `Commercial/photos salon/photo ${String(i).padStart(2, '0')}.jpg`, `JPEG${i}`, 2022);
  const egaree = ecrire(racine, 'Commercial/photos salon/facture salon 2022.txt',
    texte('FACTURE N° F-2022-099\nDate de facture : 02/02/2022\nTotal HT 800,00 € TVA 20 % Total TTC 960,00 €'), 2022);
  const paie = ecrire(racine, 'RH/paie/bulletin de paie mars 2021.txt',
    texte('BULLETIN DE PAIE\nSalaire de base 2500,00\nCotisations salariales URSSAF\nNet à payer avant impôt 1950,00\nNé le 12/03/1985'), 2021);
  ecrire(racine, 'RH/paie/bulletin de paie avril 2021.txt',
    texte('BULLETIN DE PAIE\nSalaire de base 2500,00\nCotisations salariales URSSAF\nNet à payer avant impôt 1950,00'), 2021);
  ecrire(racine, 'Compta/banque/coordonnees bancaires.txt',
    texte('Coordonnées : IBAN FR76 3000 6000 0112 3456 7890 189, BIC AGRIFRPP'), 2023);
  ecrire(racine, `Direction/${hostile}.txt`, texte('Compte rendu de réunion'), 2023);
  ecrire(racine, 'Juridique/contrat de bail 2016.txt', texte('CONTRAT DE BAIL commercial entre les parties, signé en 2016'), 2016);
  // Large enough and old enough to be proposed for archiving, then archived.
  ecrire(racine, 'Technique/vieux/manuel machine 2012.txt', texte('Manuel technique de la machine, notice de maintenance', 1400), 2012);
  ecrire(racine, 'Technique/vieux/notice machine 2011.txt', texte('Notice technique de la machine, manuel de maintenance', 1400), 2011);
  const renomme = ecrire(racine, 'Direction/rapport annuel.txt', texte('Rapport annuel de la direction'), 2020);
  const deplace = ecrire(racine, 'Juridique/statuts.txt', texte('Statuts de la société'), 2019);
  return {
    entites, paie, egaree,
    renomme: { avant: renomme, apres: join(racine, 'Direction/rapport annuel 2020.txt') },
    deplace: { avant: deplace, apres: join(racine, 'Direction/statuts.txt') },
  };
}

// Scans with tokens, renames one file and moves another, scans again,
// qualifies, then archives the old technical folder into `destination`.
export function analyser(racine, index, config, chemins, destination) {
  lancer(['scan', '--racine', racine, '--index', index, '--jeton'], config);
  renameSync(chemins.renomme.avant, chemins.renomme.apres);
  renameSync(chemins.deplace.avant, chemins.deplace.apres);
  lancer(['scan', '--racine', racine, '--index', index], config);
  lancer(['qualifier', '--index', index, '--seuil', '0.3'], config);
  if (destination) {
    mkdirSync(destination, { recursive: true });
    lancer(['lot', '--nom', 'L2026', '--destination', destination, '--index', index], config);
    lancer(['valider', '--lot', 'L2026', '--qui', 'Léa', '--index', index], config);
    lancer(['archiver', '--lot', 'L2026', '--index', index], config);
  }
}

// The small share of three years: 2015, 2017 and 2018.
export function creerPartageAncien(racine) {
  ecrire(racine, 'a/ancien 2015.txt', texte('Note de 2015'), 2015);
  ecrire(racine, 'a/note 2017.txt', texte('Note de 2017'), 2017);
  ecrire(racine, 'b/note 2018.txt', texte('Note de 2018'), 2018);
  ecrire(racine, 'b/autre 2018.txt', texte('Autre note de 2018'), 2018);
}

export { lancer };
