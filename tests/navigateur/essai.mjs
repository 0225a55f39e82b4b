// The browser tests' harness: the fake outside services (faux_services) and the
// program with its test hooks (console_essai), both built with the tests and
// named by ctest in SORVANE_FAUX_SERVICES and SORVANE_ESSAI_PROGRAMME.
//   const faux = await demarrerFaux();
//   const c = await demarrerConsole(index, config, [], variablesEssai(faux), programmeEssai);
//   await reglerCourrier(c.origine, 'admin@exemple.fr', motDePasse, faux);   // mail through the fake SMTP
//   const mail = await faux.courrier('claire@exemple.fr', n);               // the mail after the n-th
//   codeDe(mail); ... faux.arreter();
// The fake Google provider signs in "alice@exemple.fr" (subject "sub-alice").
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';

export const programmeEssai = process.env.SORVANE_ESSAI_PROGRAMME ?? '';
const fauxServices = process.env.SORVANE_FAUX_SERVICES ?? '';
export const essaiAbsent = !programmeEssai || !existsSync(programmeEssai) ? 'programme console_essai absent'
  : !fauxServices || !existsSync(fauxServices) ? 'programme faux_services absent' : false;

// Starts the fake services; resolves once they listen, with their addresses, the mails
// received so far (`courriers`), `courrier(a, apres)` resolving with the first mail to `a`
// after the `apres` first mails, and `arreter()`.
export async function demarrerFaux() {
  const p = spawn(fauxServices, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const courriers = [];
  const attentes = new Set();
  const pret = new Promise((ok, ko) => {
    p.once('exit', (code) => ko(new Error(`faux_services s'est arrêté (${code})`)));
    createInterface({ input: p.stdout }).on('line', (l) => {
      const j = JSON.parse(l);
      if (!j.courrier) return ok(j);
      courriers.push(j.courrier);
      for (const a of attentes) a();
    });
  });
  const adresses = await pret;
  return {
    ...adresses,
    courriers,
    courrier(a, apres = 0, delai = 20000) {
      return new Promise((ok, ko) => {
        const voir = () => {
          const m = courriers.slice(apres).find((x) => x.a === a);
          if (!m) return false;
          attentes.delete(voir);
          clearTimeout(minuterie);
          ok(m);
          return true;
        };
        const minuterie = setTimeout(() => { attentes.delete(voir); ko(new Error(`aucun mail pour ${a}`)); }, delai);
        if (!voir()) attentes.add(voir);
      });
    },
    async arreter() {
      if (p.exitCode !== null) return;
      const fin = new Promise((ok) => p.once('exit', ok));
      p.stdin.end();
      await fin;
    },
  };
}

// The variables that point console_essai at the fakes.
export function variablesEssai(faux) {
  return { SORVANE_ESSAI_GOOGLE: faux.google, SORVANE_ESSAI_AUTORITES: faux.autorites };
}

// The six-digit code of a mail, without its grouping.
export function codeDe(mail) {
  const m = mail.donnees.replace(/=\r\n/g, '').match(/\b(\d{3}) (\d{3})\b/);
  if (!m) throw new Error(`mail sans code : ${mail.donnees}`);
  return m[1] + m[2];
}

// Signs in as that administrator and sends the console's mail through the fake SMTP server.
export async function reglerCourrier(origine, email, mdp, faux) {
  const json = { 'Content-Type': 'application/json' };
  const c = await fetch(`${origine}/api/connexion`, { method: 'POST', headers: json, body: JSON.stringify({ email, mdp }) });
  if (!c.ok) throw new Error(`connexion : ${c.status} ${await c.text()}`);
  const session = (c.headers.get('set-cookie') ?? '').split(';')[0];
  const r = await fetch(`${origine}/api/parametres/courrier`, {
    method: 'POST',
    headers: { ...json, Cookie: session },
    body: JSON.stringify({ hote: '127.0.0.1', port: String(faux.smtp), securite: 'starttls', utilisateur: 'robot',
      mdp: 'Secret-2026', expediteur: 'robot@exemple.fr' }),
  });
  if (!r.ok) throw new Error(`réglage du mail : ${r.status} ${await r.text()}`);
  await fetch(`${origine}/api/deconnexion`, { method: 'POST', headers: { ...json, Cookie: session }, body: '{}' });
}
