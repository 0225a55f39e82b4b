// The real console for the browser tests: `sorvane console` over an index of
// a small scanned share, on a loopback port the system chose.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';

export const programme = process.env.SORVANE_PROGRAMME ?? '';
export const programmeAbsent = !programme || !existsSync(programme) ? 'programme sorvane absent' : false;

export function environnement(config, extra = {}) {
  const env = { ...process.env, SORVANE_CONFIG: config, ...extra };
  delete env.SORVANE_DOV_CLE;
  return env;
}

// A port the system hands out at the time of asking.
export async function portLibre() {
  const s = net.createServer();
  await new Promise((ok) => s.listen(0, '127.0.0.1', ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

// Scans `racine` into `index`; throws with the program's words on failure.
export function scanner(racine, index, config) {
  const scan = spawnSync(programme, ['scan', '--racine', racine, '--index', index], { encoding: 'utf8', env: environnement(config) });
  if (scan.status !== 0) throw new Error(`scan : ${scan.error ?? scan.signal ?? scan.stderr}`);
}

// The console started in the background with its extra options (and variables), by the
// program or another one taking its arguments (essai.mjs); resolves once "/" answers.
export async function demarrerConsole(index, config, options = [], variables = {}, executable = programme) {
  const adresse = `127.0.0.1:${await portLibre()}`;
  const p = spawn(executable, ['console', '--index', index, '--adresse', adresse, ...options], { env: environnement(config, variables) });
  let sortie = '', erreurs = '';
  p.stdout.on('data', (b) => { sortie += b; });
  p.stderr.on('data', (b) => { erreurs += b; });
  const fin = Date.now() + 30000;
  for (;;) {
    if (p.exitCode !== null) throw new Error(`la console s'est arrêtée : ${erreurs}`);
    if (Date.now() > fin) throw new Error(`la console ne répond pas : ${sortie} ${erreurs}`);
    if (sortie.includes('Console sur')) {
      try {
        const r = await fetch(`http://${adresse}/`);
        if (r.ok) return { p, origine: `http://${adresse}` };
      } catch { /* not listening yet */ }
    }
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

export async function arreterConsole(serveur) {
  if (!serveur) return;
  serveur.p.kill('SIGTERM');
  if (serveur.p.exitCode === null) await new Promise((ok) => serveur.p.once('exit', ok));
}
