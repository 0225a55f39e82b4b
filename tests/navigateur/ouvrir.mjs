// Opens a local page in Debian's chromium through playwright-core and records
// every request that leaves it and every dialog it opens. Run alone with a page
// as argument (`node ouvrir.mjs rapport.html`), it fails when the page asks
// anything of the network or opens a dialog.
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const chromiumChemin = '/usr/bin/chromium';
let chromium = null;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  chromium = null;
}

// Why the browser cannot run here, or false.
export const navigateurAbsent = !existsSync(chromiumChemin) ? 'chromium absent'
  : !chromium ? 'playwright-core absent (npm ci dans tests/navigateur)' : false;

// Debian's chromium, headless, without anything that would reach the network
// on its own (updates, sync, background fetches).
export function lancerNavigateur() {
  return chromium.launch({
    executablePath: chromiumChemin,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Opens the page, hands its tab to `examiner`, and gives back the requests made
// beyond the page itself and the number of dialogs dismissed.
export async function ouvrir(page, examiner = async () => {}) {
  const navigateur = await lancerNavigateur();
  try {
    const onglet = await navigateur.newPage();
    const adresse = pathToFileURL(page).href;
    const requetes = [];
    onglet.on('request', (r) => {
      if (r.url() !== adresse && !r.url().startsWith('data:')) requetes.push(r.url());
    });
    let dialogues = 0;
    onglet.on('dialog', async (d) => {
      dialogues++;
      await d.dismiss();
    });
    await onglet.goto(adresse, { waitUntil: 'load' });
    await onglet.waitForTimeout(200);
    await examiner(onglet);
    return { requetes, dialogues };
  } finally {
    await navigateur.close();
  }
}

if (process.argv[1] && resolve(process.argv[1]) === resolve(new URL(import.meta.url).pathname) && process.argv[2]) {
  if (navigateurAbsent) {
    console.log(`navigateur non vérifié : ${navigateurAbsent}`);
  } else {
    const { requetes, dialogues } = await ouvrir(resolve(process.argv[2]));
    if (requetes.length || dialogues) {
      console.error(`erreur : ${process.argv[2]} fait ${requetes.length} requête(s) (${requetes.join(', ')}) et ouvre ${dialogues} dialogue(s)`);
      process.exit(1);
    }
    console.log(`${process.argv[2]} ouvert dans chromium : aucune requête hors de la page, aucun dialogue.`);
  }
}
