// The console's first screen in Debian's chromium on loopback: time from
// navigation to the dashboard's figures and to the first #inventaire rows, on an
// index of 100 000 files beside the same page on the small index of the browser
// tests (1 234 files), in turns (small, large, small, large...), the start
// animation skipped (session key "sorvane-s"). Each load prints where its time
// went, read in the page itself: the document, the scripts and style sheets,
// the start requests, the fonts, the first drawing. Beside it, the raw time of
// the screen's API calls asked from here with no page.
// With PAIR naming another build of the program, that build serves a copy of
// each index too, in the same turns, so that two consoles compare on the same
// load (and their screenshots, taken from the same indexes, compare byte for
// byte).
// Usage: node bench/premier_ecran.mjs (SORVANE_PROGRAMME names the program;
// ESSAIS pairs, 5 by default; CAPTURES a folder for whole-page screenshots at
// 1280 and 1920 px, none by default; PAIR the other build, none by default;
// TRACE a folder for one chromium trace per case, taken after the measured
// loads, with a summary of its main thread printed). Run by
// bench/premier_ecran.sh.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lancerNavigateur, navigateurAbsent } from '../tests/navigateur/ouvrir.mjs';
import { arreterConsole, demarrerConsole, programmeAbsent } from '../tests/navigateur/serveur.mjs';
import { agrandirIndice, genererIndice } from '../tests/navigateur/indice.mjs';

if (programmeAbsent || navigateurAbsent) {
  console.error(`banc impossible : ${programmeAbsent || navigateurAbsent}`);
  process.exit(1);
}
const ESSAIS = Number(process.env.ESSAIS || 5);
const GRAND = 100000;
const captures = process.env.CAPTURES || '';
const traces = process.env.TRACE || '';
const pair = process.env.PAIR || '';
if (pair && !existsSync(pair)) {
  console.error(`banc impossible : ${pair} absent`);
  process.exit(1);
}

const ECRANS = [
  { id: 'bord', attente: '.b-bord .b-valeur' },
  { id: 'inventaire', attente: '.x-la-liste tbody tr' },
];

const mediane = (v) => {
  const t = [...v].sort((a, b) => a - b);
  return t.length % 2 ? t[(t.length - 1) / 2] : (t[t.length / 2 - 1] + t[t.length / 2]) / 2;
};

// Installed before the page's own scripts: the animation skipped, and the
// moment the awaited element first stands in the page, seen by a mutation
// observer. The page tells it through a binding once the next frame is
// painted: nothing from outside polls the page or checks what it shows while
// it loads (playwright's waits run their own scripts and layouts in the page,
// in the very moments measured).
function sonde(attente) {
  try { sessionStorage.setItem('sorvane-s', '1'); } catch (x) { /* storage refused: it plays */ }
  window.__vu = null;
  const voir = () => {
    if (window.__vu === null && document.querySelector(attente)) {
      window.__vu = performance.now();
      performance.mark('vu');
      // The first frame painted after it.
      requestAnimationFrame(() => setTimeout(() => {
        window.__peint = performance.now();
        performance.mark('peint');
        window.__signaler();
      }, 0));
    }
  };
  new MutationObserver(voir).observe(document, { childList: true, subtree: true });
}

// What the page measured of its own load, in ms from navigation start.
function releve() {
  const nav = performance.getEntriesByType('navigation')[0];
  const res = performance.getEntriesByType('resource');
  const fin = (filtre) => Math.max(0, ...res.filter(filtre).map((r) => r.responseEnd));
  const api = {};
  for (const r of res) {
    const u = new URL(r.name);
    if (!u.pathname.startsWith('/api/')) continue;
    const cle = u.pathname.slice(1) + u.search;
    if (!(cle in api)) api[cle] = { debut: r.startTime, fin: r.responseEnd };
  }
  const peinture = performance.getEntriesByName('first-contentful-paint')[0];
  return {
    document: nav.responseEnd,
    scripts: fin((r) => r.initiatorType === 'script'),
    styles: fin((r) => r.initiatorType === 'link' && r.name.endsWith('.css')),
    polices: fin((r) => r.name.includes('/polices/')),
    dcl: nav.domContentLoadedEventEnd,
    charge: nav.loadEventEnd,
    premierePeinture: peinture ? peinture.startTime : 0,
    api,
    vu: window.__vu,
    peint: window.__peint || 0,
  };
}

async function mesurer(navigateur, origine, ecran, largeur) {
  const contexte = await navigateur.newContext({ viewport: { width: largeur, height: 1000 } });
  try {
    const p = await contexte.newPage();
    const erreurs = [];
    p.on('pageerror', (x) => erreurs.push(String(x)));
    let signale = null;
    const peint = new Promise((ok, non) => {
      signale = ok;
      setTimeout(() => non(new Error(`${ecran.id} : rien d'affiché en 60 s`)), 60000).unref();
    });
    await p.exposeFunction('__signaler', () => signale(performance.now()));
    await p.addInitScript(sonde, ecran.attente);
    const t0 = performance.now();
    await p.goto(`${origine}/#${ecran.id}`);
    const dehors = (await peint) - t0;
    const r = await p.evaluate(releve);
    if (erreurs.length) throw new Error(`erreurs de la page : ${erreurs.join(' ; ')}`);
    return { ...r, dehors, p, contexte };
  } catch (x) {
    await contexte.close();
    throw x;
  }
}

// The API calls the page made, asked one after the other from here, with no page.
async function brut(origine, appels) {
  const t0 = performance.now();
  for (const a of appels) {
    const r = await fetch(`${origine}/${a}`, { headers: { Accept: 'application/json' } });
    if (!r.ok) throw new Error(`${a} : ${r.status}`);
    await r.arrayBuffer();
  }
  return performance.now() - t0;
}

// One traced load per console and screen, after the measured ones (tracing slows the page):
// the trace is written to TRACE, and its renderer's main thread summed up: script evaluation,
// style, every layout over 3 ms (start+duration), the font look-ups through the browser
// process, the painted frames, and when the screen's requests and fonts went and came.
async function tracer(navigateur, consoles) {
  mkdirSync(traces, { recursive: true });
  const categories = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'blink', 'loading', 'fonts', 'v8'];
  console.log(`\ntraces (${traces}), ms depuis la navigation :`);
  for (const nom of Object.keys(consoles)) for (const e of ECRANS) {
    const contexte = await navigateur.newContext({ viewport: { width: 1920, height: 1000 } });
    try {
      const p = await contexte.newPage();
      let signale = null;
      const peint = new Promise((ok) => { signale = ok; });
      await p.exposeFunction('__signaler', () => signale());
      await p.addInitScript(sonde, e.attente);
      await navigateur.startTracing(p, { categories });
      await p.goto(`${consoles[nom].origine}/#${e.id}`);
      await peint;
      await p.waitForTimeout(200);
      const chemin = join(traces, `${nom.replace(' ', '-')}-${e.id}.json`);
      writeFileSync(chemin, await navigateur.stopTracing());
      console.log(`${`${nom} ${e.id}`.padEnd(22)} ${resumerTrace(chemin)}`);
    } finally {
      await contexte.close();
    }
  }
}

function resumerTrace(chemin) {
  const ev = JSON.parse(readFileSync(chemin, 'utf8')).traceEvents;
  const vu = ev.find((x) => x.name === 'vu');
  if (!vu) return 'marque absente';
  const { pid, tid } = vu;
  const t0 = Math.min(...ev.filter((x) => x.name === 'navigationStart' && x.pid === pid).map((x) => x.ts));
  const ms = (ts) => ((ts - t0) / 1000).toFixed(0);
  const fil = ev.filter((x) => x.pid === pid && x.tid === tid && x.ph === 'X');
  const somme = (n) => (fil.filter((x) => x.name === n).reduce((a, x) => a + x.dur, 0) / 1000).toFixed(0);
  const mises = fil.filter((x) => x.name === 'Layout' && x.dur > 3000).map((x) => `${ms(x.ts)}+${(x.dur / 1000).toFixed(0)}`);
  const peintures = fil.filter((x) => x.name === 'Paint' && x.dur > 3000).map((x) => ms(x.ts));
  const req = {};
  for (const x of ev) {
    const d = x.args && x.args.data;
    if (!d || !d.requestId) continue;
    const r = (req[d.requestId] ??= {});
    if (x.name === 'ResourceSendRequest') Object.assign(r, { url: d.url, debut: ms(x.ts) });
    if (x.name === 'ResourceFinish') r.fin = ms(x.ts);
  }
  const reseau = Object.values(req).filter((r) => /\/api\/|\.woff2|console\.js/.test(r.url || ''))
    .map((r) => `${new URL(r.url).pathname.replace(/.*\//, '')} ${r.debut}→${r.fin}`);
  const peint = ev.find((x) => x.name === 'peint');
  return `vu ${ms(vu.ts)}, peint ${peint ? ms(peint.ts) : '?'} ; scripts ${somme('EvaluateScript')}, styles ${somme('UpdateLayoutTree')}, mises en page ${somme('Layout')} [${mises.join(' ')}],`
    + ` polices demandées au navigateur ${somme('FontCache::GetFontPlatformData')}, peintures à ${peintures.join(' ')} ; ${reseau.join(', ')}`;
}

const base = mkdtempSync(join(tmpdir(), 'sorvane-premier-ecran-'));
const consoles = {};
let navigateur = null;
try {
  console.log('génération des deux index…');
  const indice = genererIndice(base);
  const grand = agrandirIndice(indice, join(base, 'grand.db'), GRAND);
  consoles.petit = await demarrerConsole(indice.sansComptes, indice.config, ['--racine', indice.racine]);
  consoles.grand = await demarrerConsole(grand, indice.config, ['--racine', indice.racine]);
  if (pair) {
    copyFileSync(indice.sansComptes, join(base, 'petit-pair.db'));
    consoles['petit pair'] = await demarrerConsole(join(base, 'petit-pair.db'), indice.config, ['--racine', indice.racine], {}, pair);
    copyFileSync(grand, join(base, 'grand-pair.db'));
    consoles['grand pair'] = await demarrerConsole(join(base, 'grand-pair.db'), indice.config, ['--racine', indice.racine], {}, pair);
  }
  navigateur = await lancerNavigateur();
  if (captures) mkdirSync(captures, { recursive: true });

  // One load of each to warm the program's caches and the browser's binary.
  for (const c of Object.values(consoles)) for (const e of ECRANS) {
    const m = await mesurer(navigateur, c.origine, e, 1920);
    await m.contexte.close();
  }

  const figures = {};
  // Every other turn runs the consoles in the reverse order, so that neither build always goes
  // second (the second load of a turn ran 15-20 % faster on this machine).
  for (let i = 0; i < ESSAIS; i++) {
    const ordre = Object.keys(consoles);
    if (i % 2) ordre.reverse();
    for (const nom of ordre) {
      for (const e of ECRANS) {
        const m = await mesurer(navigateur, consoles[nom].origine, e, 1920);
        await m.contexte.close();
        const b = await brut(consoles[nom].origine, Object.keys(m.api));
        (figures[`${nom} ${e.id}`] ??= []).push({ ...m, brut: b });
      }
    }
  }

  // Screenshots of whole pages, each from a load at its own width, once the fonts are in.
  if (captures) {
    for (const nom of Object.keys(consoles)) for (const e of ECRANS) for (const largeur of [1280, 1920]) {
      const m = await mesurer(navigateur, consoles[nom].origine, e, largeur);
      await m.p.evaluate(() => document.fonts.ready);
      await m.p.waitForTimeout(300);
      await m.p.screenshot({ path: join(captures, `${nom.replace(' ', '-')}-${e.id}-${largeur}.png`), fullPage: true });
      await m.contexte.close();
    }
  }
  if (traces) await tracer(navigateur, consoles);

  const ms = (x) => `${Math.round(x)}`;
  console.log(`\npremier écran, médianes de ${ESSAIS} chargements par cas (ms depuis la navigation) :`);
  for (const [cas, liste] of Object.entries(figures)) {
    const med = (f) => mediane(liste.map(f));
    const apis = Object.keys(liste[0].api);
    const detail = apis.map((a) => `${a} ${ms(med((x) => x.api[a]?.debut ?? 0))}→${ms(med((x) => x.api[a]?.fin ?? 0))}`);
    console.log(`${cas.padEnd(22)} affiché ${ms(med((x) => x.vu))} (peint ${ms(med((x) => x.peint))}, vu de dehors ${ms(med((x) => x.dehors))}) ;`
      + ` appels bruts ${ms(med((x) => x.brut))} ; document ${ms(med((x) => x.document))}, styles ${ms(med((x) => x.styles))},`
      + ` scripts ${ms(med((x) => x.scripts))}, DOMContentLoaded ${ms(med((x) => x.dcl))}, première peinture ${ms(med((x) => x.premierePeinture))},`
      + ` polices ${ms(med((x) => x.polices))} ; ${detail.join(', ')}`);
    console.log(`${''.padEnd(22)} affiché à chaque essai : ${liste.map((x) => ms(x.vu)).join(' ')} ; peint : ${liste.map((x) => ms(x.peint)).join(' ')}`);
  }
  // Ratios of the medians, shown as "affiché / peint".
  const rapport = (a, b, e) => ['vu', 'peint'].map((k) => (mediane(figures[`${a} ${e}`].map((x) => x[k]))
    / mediane(figures[`${b} ${e}`].map((x) => x[k]))).toFixed(2)).join(' / ');
  for (const e of ECRANS) {
    console.log(`${e.id} (affiché / peint) : ${GRAND} fichiers / petit index ${rapport('grand', 'petit', e.id)}`
      + (pair ? ` ; ce programme / ${pair} : ${rapport('grand', 'grand pair', e.id)} (petit index`
        + ` ${rapport('petit', 'petit pair', e.id)})` : ''));
  }
} finally {
  if (navigateur) await navigateur.close();
  await Promise.all(Object.values(consoles).map(arreterConsole));
  rmSync(base, { recursive: true, force: true });
}
