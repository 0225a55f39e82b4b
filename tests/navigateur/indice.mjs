// A generated share and its index for the screen tests: 1 234 files in a few
// dozen folders (small notes, large old invoices that qualify for archiving,
// files with an IBAN, three groups of duplicates, archives and documents
// whose content cannot be read, a file with a hostile name in a folder named
// with quotes), two lots of which one archived and one empty, one account per
// role, and journal lines of a kind the console does not know.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { environnement, programme } from './serveur.mjs';

export const TOTAL = 1234;
export const PIEGE = 'a&b <img src=x onerror=alert(1)>.pdf';
export const DOSSIER_PIEGE = '"x"';
export const ROLES = ['admin', 'direction', 'paie', 'comptabilite', 'dsi', 'lecture'];
export const MOT_DE_PASSE = 'Bonjour-Secret-1';
export const GENRE_INCONNU = 'genre_maison';
export const emailDe = (role) => `${role}@exemple.fr`;

function lancer(args, config, entree) {
  const r = spawnSync(programme, args, { encoding: 'utf8', env: environnement(config), input: entree });
  if (r.status !== 0) throw new Error(`${args[0]} : ${r.error ?? r.signal ?? r.stderr}`);
  return r.stdout;
}

function sql(index, requete) {
  const r = spawnSync('sqlite3', [index, requete], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3 : ${r.stderr}`);
  return r.stdout;
}

// Deterministic bytes that no reader takes for text.
function octets(n, graine) {
  const b = Buffer.alloc(n);
  let x = graine * 2654435761 >>> 0;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

const JOUR = 86400;
const NOTES = Date.UTC(2017, 0, 1, 9) / 1000;
const an = (y, k = 0) => new Date(Date.UTC(y, k % 12, 1 + (k % 27), 9, 30)) / 1000;

// Writes the share under `racine`; returns nothing, the layout is fixed.
function ecrirePartage(racine) {
  let n = 0;
  const ecrire = (dossier, nom, contenu, quand) => {
    const d = join(racine, dossier);
    mkdirSync(d, { recursive: true });
    const f = join(d, nom);
    writeFileSync(f, contenu);
    utimesSync(f, quand, quand);
    n++;
  };
  // Large invoices from long ago: archivable.
  for (let i = 0; i < 40; i++) {
    const y = 2008 + (i % 6);
    const ligne = `FACTURE N° ${y}-${String(i).padStart(3, '0')} Client Dupont SARL Total HT ${100 + i},00 EUR TVA 20 % Total TTC\n`;
    ecrire(`compta/${y}`, `facture-${y}-${String(i).padStart(3, '0')}.txt`, ligne.repeat(Math.ceil(72000 / ligne.length)), an(y, i));
  }
  // Files with an IBAN, each dated between two notes (below), nine notes apart.
  for (let i = 0; i < 12; i++) {
    ecrire('paie/virements', `rib-salarie-${String(i).padStart(2, '0')}.txt`,
      `Virement du salaire de Jean Martin ${i}\nIBAN FR76 3000 6000 0112 3456 7890 189\n`, NOTES + (3 + 9 * i) * JOUR + JOUR / 2);
  }
  // Three groups of identical files.
  for (let g = 0; g < 3; g++) {
    const contenu = `Modèle de courrier numéro ${g}\n` + 'Madame, Monsieur, veuillez trouver ci-joint le document demandé.\n'.repeat(40 + g);
    for (let c = 0; c < 3; c++) ecrire(['commercial', 'projets', 'direction'][c] + '/modeles', `courrier-modele-${g}.txt`, contenu, an(2020, g));
  }
  // Content that cannot be read: compressed archives and damaged documents.
  for (let i = 0; i < 6; i++) ecrire('technique/sauvegardes', `export-${i}.zip`, octets(3000 + i, i + 1), an(2019, i));
  for (let i = 0; i < 3; i++) ecrire('technique/scans', `scan-${i}.pdf`, octets(2000 + i, i + 11), an(2018, i));
  ecrire(DOSSIER_PIEGE, PIEGE, octets(1500, 99), an(2021));
  // Small notes up to the total, one a day.
  const dossiers = ['commercial/clients', 'commercial/devis', 'projets/alpha', 'projets/beta', 'direction/comites', 'technique/notes',
    'communication', 'achats/fournisseurs', 'qualite', 'juridique/contrats'];
  for (let i = 0; n < TOTAL; i++) {
    ecrire(dossiers[i % dossiers.length], `note-${String(i).padStart(4, '0')}.txt`,
      `Note de travail ${i} sur le sujet ${i % 17}.\n`, NOTES + i * JOUR);
  }
}

// Builds everything under `base` and gives back {racine, index, sansComptes, config, archive}:
// `sansComptes` is the same index before the accounts were added.
export function genererIndice(base) {
  const racine = join(base, 'partage');
  const config = join(base, 'config');
  const index = join(base, 'indice.db');
  const sansComptes = join(base, 'indice-sans-comptes.db');
  const archive = join(base, 'archive');
  mkdirSync(config, { recursive: true });
  mkdirSync(archive, { recursive: true });
  ecrirePartage(racine);
  lancer(['scan', '--racine', racine, '--index', index], config);
  lancer(['qualifier', '--index', index], config);
  lancer(['doublons', '--index', index, '--taille-min', '1000'], config);
  // Two files holding an IBAN wait for a decision: closed to some roles, they are masked rows of the review.
  sql(index, "UPDATE fichiers SET decision = 'a_decider' WHERE nom IN ('rib-salarie-03.txt', 'rib-salarie-07.txt')");
  const archivables = Number(sql(index, "SELECT count(*) FROM fichiers WHERE decision = 'archiver'").trim());
  if (archivables < 10) sql(index, "UPDATE fichiers SET decision = 'archiver' WHERE nom LIKE 'facture-%'");
  lancer(['lot', '--nom', 'Factures anciennes', '--destination', archive, '--index', index], config);
  lancer(['valider', '--lot', 'Factures anciennes', '--qui', 'Léa Martin', '--index', index], config);
  lancer(['archiver', '--lot', 'Factures anciennes', '--index', index], config);
  lancer(['lot', '--nom', 'Lot vide', '--destination', archive, '--index', index], config);
  const t = Math.floor(Date.now() / 1000) - 3600;
  sql(index, `INSERT INTO journal (quand, quoi, qui, detail) VALUES (${t}, '${GENRE_INCONNU}', 'outil maison', 'essai'),
    (${t + 1}, 'connexion', '${emailDe('admin')}', ''), (${t + 2}, 'connexion_refusee', '${emailDe('lecture')}', 'mot de passe'),
    (${t + 3}, 'gel', 'Léa Martin', 'archiver')`);
  copyFileSync(index, sansComptes);
  for (const role of ROLES) {
    lancer(['compte', 'ajouter', emailDe(role), '--role', role, '--nom', `Compte ${role}`, '--index', index], config, `${MOT_DE_PASSE}\n`);
  }
  return { racine, index, sansComptes, config, archive };
}

// A copy of the index without accounts grown to `total` files with generated rows under
// `racine`/grand (folders of 20 files over five services, 25 years of modification times,
// labels, decisions and reading states in rotation, one file in 20 with an IBAN and kept
// for it) and their folders: the first screen's delays are measured on it.
export function agrandirIndice(indice, cible, total) {
  copyFileSync(indice.sansComptes, cible);
  const deja = Number(sql(cible, 'SELECT count(*) FROM fichiers').trim());
  const n = Math.max(0, total - deja);
  const racine = indice.racine.replaceAll("'", "''");
  sql(cible, `BEGIN;
    INSERT INTO fichiers (chemin, dossier, nom, extension, taille, modifie, accede, cree, etat, extractible, lecture,
      sensible, motifs_sensibles, etiquette, certitude, decision)
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ${n})
    SELECT d || '/document-' || i || '.txt', d, 'document-' || i || '.txt', 'txt', 1000 + (i * 37) % 500000,
      1000000000 + (i * 7919) % 788400000, 1000000000 + (i * 7919) % 788400000, 1000000000, 'qualifie', i % 9 <> 0,
      CASE i % 10 WHEN 3 THEN 'scan' WHEN 5 THEN 'protege' ELSE '' END, i % 20 = 0,
      CASE WHEN i % 20 = 0 THEN '["iban"]' ELSE '[]' END,
      CASE i % 4 WHEN 0 THEN 'facture' WHEN 1 THEN 'contrat' WHEN 2 THEN 'devis' ELSE 'courrier' END, 0.9,
      CASE WHEN i % 20 = 0 THEN 'sensible' WHEN i % 5 = 1 THEN 'archiver' WHEN i % 5 = 2 THEN 'a_decider' ELSE 'garder' END
    FROM (SELECT i, '${racine}/grand/service-' || ((i / 20) % 5) || '/dossier-' || (i / 20) AS d FROM k);
    INSERT INTO dossiers (chemin, nb_fichiers, taille, dernier_acces)
    SELECT dossier, count(*), sum(taille), max(accede) FROM fichiers WHERE dossier LIKE '%/grand/%' GROUP BY dossier;
    COMMIT;`);
  return cible;
}
