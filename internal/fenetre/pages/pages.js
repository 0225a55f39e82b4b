// The window's home and connection pages: installing here, probing a server,
// accepting its certificate, forgetting the current one.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  // A JSON post to an internal route; a status outside 200-299 raises the answer's "erreur".
  async function poster(chemin, corps) {
    const r = await fetch(chemin, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify(corps || {}),
    });
    let v = {};
    try {
      v = await r.json();
    } catch (e) {
      v = {};
    }
    if (!v || typeof v !== 'object') v = {};
    if (r.status < 200 || r.status > 299) throw new Error(v.erreur || 'Erreur ' + r.status);
    return v;
  }

  function montrerErreur(texte) {
    const e = $('erreur');
    e.textContent = texte;
    e.hidden = false;
  }
  function effacerErreur() {
    const e = $('erreur');
    e.textContent = '';
    e.hidden = true;
  }

  function accueil() {
    const b = $('installer');
    b.addEventListener('click', async () => {
      b.disabled = true;
      effacerErreur();
      try {
        await poster('/_sorvane/installer');
        location.replace('/');
      } catch (e) {
        montrerErreur(e.message);
        b.disabled = false;
      }
    });
  }

  function connexion() {
    const champ = $('adresse');
    const continuer = $('continuer');
    const accepter = $('accepter');
    let sonde = null;

    fetch('/_sorvane/etat', { headers: { 'Accept': 'application/json' } })
      .then((r) => r.json())
      .then((etat) => {
        if (etat.mode === 'poste') {
          $('actuel-adresse').textContent = etat.adresse;
          $('actuel-empreinte').textContent = etat.lisible;
          $('actuel').hidden = false;
        } else if (etat.mode === '') {
          $('retour').hidden = false;
        }
      })
      .catch(() => {});

    function cacherCertificat() {
      $('certificat').hidden = true;
      sonde = null;
    }

    $('formulaire').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      effacerErreur();
      continuer.disabled = true;
      try {
        const s = await poster('/_sorvane/sonder', { adresse: champ.value });
        sonde = s;
        const groupes = $('groupes');
        groupes.replaceChildren();
        for (const g of String(s.lisible || '').split(' ')) {
          const span = document.createElement('span');
          span.textContent = g;
          groupes.append(span);
        }
        $('sujet').textContent = s.sujet || '—';
        $('sonde-adresse').textContent = s.adresse;
        $('expire').textContent = s.expire;
        $('certificat').hidden = false;
        accepter.focus();
      } catch (e) {
        montrerErreur(e.message);
      }
      continuer.disabled = false;
    });

    $('annuler').addEventListener('click', cacherCertificat);

    accepter.addEventListener('click', async () => {
      if (!sonde) return;
      accepter.disabled = true;
      try {
        await poster('/_sorvane/accepter', { adresse: sonde.adresse, empreinte: sonde.empreinte });
        location.replace('/');
      } catch (e) {
        cacherCertificat();
        montrerErreur(e.message);
      }
      accepter.disabled = false;
    });

    $('oublier').addEventListener('click', async () => {
      try {
        await poster('/_sorvane/oublier');
        location.replace('/');
      } catch (e) {
        montrerErreur(e.message);
      }
    });

    champ.focus();
  }

  function demarrer() {
    const page = document.body.dataset.page;
    if (page === 'accueil') accueil();
    if (page === 'connexion') connexion();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', demarrer);
  else demarrer();
})();
