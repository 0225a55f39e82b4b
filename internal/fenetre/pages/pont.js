// The window's bridge script, run in every document before its own scripts.
// It turns links meant for a new tab into second windows, shows the close box
// when an operation runs, and offers the native folder picker as a promise
// when `avecDossier` (the window runs the console of this machine). Messages
// go to the window as the JSON text of one object.
(function (avecDossier) {
  'use strict';
  const canal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvane;
  if (!canal || window.__sorvane) return;

  function poster(objet) {
    canal.postMessage(JSON.stringify(objet));
  }

  // Links with target "_blank" and window.open become second windows.
  document.addEventListener('click', function (e) {
    const cible = e.target instanceof Element ? e.target : (e.target && e.target.parentElement);
    const lien = cible ? cible.closest('a[href]') : null;
    if (!lien || String(lien.target).toLowerCase() !== '_blank') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    poster({ ouvrir: lien.href });
  }, true);
  window.open = function (adresse) {
    if (adresse !== undefined && adresse !== null && String(adresse) !== '') {
      try {
        poster({ ouvrir: new URL(String(adresse), location.href).href });
      } catch (_) {
        // An address that does not parse opens nothing.
      }
    }
    return null;
  };

  // The close box.
  let boite = null;
  function echap(e) {
    if (e.key !== 'Escape' || !boite) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    retirer();
    poster({ fermer: 'annuler' });
  }
  function retirer() {
    if (boite) boite.remove();
    boite = null;
    document.removeEventListener('keydown', echap, true);
  }
  function element(nom, style, texte) {
    const el = document.createElement(nom);
    if (style) el.style.cssText = style;
    if (texte !== undefined) el.textContent = texte;
    return el;
  }
  const police = 'font-family: Geist, system-ui, sans-serif; font-size: 14px; line-height: 1.45;';
  const boutonStyle = police + 'height: 36px; padding: 0 16px; border-radius: 8px; cursor: pointer; ';
  const sombre = boutonStyle + 'background: #161615; color: #fff; border: 1px solid #161615;';
  const clair = boutonStyle + 'background: #fff; color: #161615; border: 1px solid #E6E3DC;';

  function fermer(info) {
    retirer();
    const nom = info && info.operation ? String(info.operation) : 'Une opération';
    const voile = element('div', 'position: fixed; inset: 0; z-index: 2147483647; display: flex; '
      + 'align-items: center; justify-content: center; background: rgba(22, 22, 21, 0.45);');
    voile.setAttribute('data-sorvane', 'fermeture');
    const carte = element('div', police + 'box-sizing: border-box; width: 520px; max-width: calc(100% - 32px); '
      + 'background: #fff; color: #161615; border-radius: 14px; padding: 24px; '
      + 'box-shadow: 0 12px 40px rgba(22, 22, 21, 0.25);');
    carte.setAttribute('role', 'dialog');
    carte.setAttribute('aria-modal', 'true');
    const titre = element('h2', 'margin: 0 0 12px; font-size: 18px; font-weight: 600;', nom + ' en cours');
    const liste = element('dl', 'margin: 0 0 12px; display: grid; grid-template-columns: auto 1fr; gap: 8px 16px; '
      + 'border-top: 1px solid #E6E3DC; padding-top: 12px;');
    for (const [terme, sens] of [
      ['Arrière-plan', 'l\'opération continue, la fenêtre se réduit dans la barre des tâches'],
      ['Interrompre', 'l\'opération s\'arrête proprement, rien n\'est perdu, puis Sorvane se ferme'],
    ]) {
      liste.append(element('dt', 'font-weight: 600;', terme), element('dd', 'margin: 0; color: #6B6A64;', sens));
    }
    const etat = element('p', 'margin: 0 0 16px; min-height: 20px; color: #6B6A64;', '');
    etat.setAttribute('role', 'status');
    const actions = element('div', 'display: flex; gap: 8px; justify-content: flex-end; flex-wrap: wrap;');
    const boutons = [
      ['Continuer en arrière-plan', 'arriere-plan', sombre],
      ['Interrompre', 'interrompre', clair],
      ['Annuler', 'annuler', clair],
    ].map(function ([texte, choix, style]) {
      const b = element('button', style, texte);
      b.type = 'button';
      b.setAttribute('data-choix', choix);
      b.addEventListener('click', function () {
        if (choix === 'annuler') {
          retirer();
        } else {
          for (const x of boutons) x.disabled = true;
          etat.textContent = choix === 'interrompre' ? 'Interruption en cours…' : '';
        }
        poster({ fermer: choix });
      });
      return b;
    });
    actions.append(...boutons);
    carte.append(titre, liste, etat, actions);
    voile.append(carte);
    (document.body || document.documentElement).append(voile);
    boite = voile;
    document.addEventListener('keydown', echap, true);
    boutons[0].focus();
  }

  const sorvane = { fermer: fermer, abandon: retirer };

  if (avecDossier) {
    let compteur = 0;
    const attentes = new Map();
    sorvane.choisirDossier = function (depart) {
      compteur += 1;
      const id = String(compteur);
      return new Promise(function (regler) {
        attentes.set(id, regler);
        poster({ dossier: { id: id, depart: depart === undefined || depart === null ? '' : String(depart) } });
      });
    };
    sorvane.dossierChoisi = function (id, chemin) {
      const regler = attentes.get(String(id));
      if (!regler) return;
      attentes.delete(String(id));
      regler(chemin === undefined || chemin === null ? '' : String(chemin));
    };
  } else {
    sorvane.dossierChoisi = function () {};
  }

  Object.defineProperty(window, '__sorvane', { value: Object.freeze(sorvane), configurable: false, writable: false });
})
