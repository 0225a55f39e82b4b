/* The folder picker of the wizard and of the console's dialogs: the desktop
   window's own picker when it offers one, else a dialog over the page that lists
   the server's volumes and folders one level at a time. */
var PARCOURIR = (function () {
  "use strict";

  function pont() {
    var p = window.__sorvane;
    return p && typeof p.choisirDossier === "function" ? p : null;
  }

  // The creation route beside a listing route.
  function routeCreation(route) {
    return String(route).replace(/dossiers(-serveur)?$/, "creer-dossier");
  }

  function lire(reponse) {
    var j = reponse.json.ok ? reponse.json.v : null;
    if (!j || typeof j !== "object") j = { erreur: reponse.texte.trim() };
    return { ok: reponse.ok, j: j };
  }

  function choisir(depart, route) {
    var p = pont();
    if (p) {
      return Promise.resolve(p.choisirDossier(depart || "")).then(function (c) { return c || null; })
        .catch(function () { return null; });
    }
    return new Promise(function (resoudre) { dialogue(depart || "", route, resoudre); });
  }

  function dialogue(depart, route, resoudre) {
    var esc = N.esc;
    var voile = document.createElement("div");
    voile.className = "p-voile";
    voile.innerHTML = '<div class="p-boite" role="dialog" aria-modal="true" aria-labelledby="p-titre"></div>';
    var boite = voile.firstChild;
    document.body.appendChild(voile);
    var courant = { chemin: "", parent: "", dossiers: [], erreur: "" };
    var fini = false;

    function fermer(chemin) {
      if (fini) return;
      fini = true;
      document.removeEventListener("keydown", touche, true);
      if (voile.parentNode) voile.parentNode.removeChild(voile);
      resoudre(chemin || null);
    }
    function touche(e) {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        fermer(null);
      }
    }
    document.addEventListener("keydown", touche, true);

    function dessiner() {
      var c = courant;
      var h = '<div class="p-tete"><h3 id="p-titre">Choisir un dossier</h3>' +
        (c.chemin ? '<span class="x-mono p-chemin">' + esc(c.chemin) + "</span>" : "") + "</div>";
      h += '<ul class="p-liste" role="listbox">';
      if (c.chemin) h += '<li tabindex="0" role="option" data-entrer="' + esc(c.parent) + '" data-parent="1">..</li>';
      c.dossiers.forEach(function (d) {
        h += '<li tabindex="0" role="option" data-entrer="' + esc(d.chemin) + '">' + esc(d.nom) + "</li>";
      });
      h += "</ul>";
      if (!c.dossiers.length) h += '<div class="p-vide">' + esc(c.erreur || "Aucun sous-dossier") + "</div>";
      h += '<div class="p-creer"></div><div class="p-pied">';
      if (c.chemin) h += '<button type="button" class="x-btn" data-p="nouveau">Nouveau dossier</button>';
      h += '<span class="p-espace"></span><button type="button" class="x-btn" data-p="annuler">Annuler</button>' +
        '<button type="button" class="x-btn p" data-p="choisir"' + (c.chemin ? "" : " disabled") +
        ">Choisir ce dossier</button></div>";
      boite.innerHTML = h;
      var premier = boite.querySelector(".p-liste li");
      if (premier) premier.focus();
    }

    function lister(chemin) {
      boite.innerHTML = N.ATTENTE;
      var url = route + (chemin ? "?chemin=" + encodeURIComponent(chemin) : "");
      N.appel(url).then(lire)
        .then(function (r) {
          if (fini) return;
          if (r.ok && Array.isArray(r.j.dossiers)) {
            courant = { chemin: r.j.chemin || "", parent: r.j.parent || "", dossiers: r.j.dossiers, erreur: "" };
            return dessiner();
          }
          // A starting folder that no longer exists: the list of volumes.
          if (chemin) return lister("");
          courant = { chemin: "", parent: "", dossiers: [], erreur: r.j.erreur || "Opération impossible" };
          dessiner();
        })
        .catch(function () {
          if (fini) return;
          if (chemin) return lister("");
          courant = { chemin: "", parent: "", dossiers: [], erreur: "Opération impossible" };
          dessiner();
        });
    }

    function nouveau() {
      var zone = boite.querySelector(".p-creer");
      var bouton = boite.querySelector('[data-p="nouveau"]');
      if (bouton) bouton.parentNode.removeChild(bouton);
      zone.innerHTML = '<input type="text" class="p-nom" value="Nouveau dossier" aria-label="Nom du dossier">' +
        '<button type="button" class="x-btn" data-p="creer">Créer</button><span class="p-erreur x-erreur"></span>';
      var champ = zone.querySelector("input");
      champ.focus();
      champ.select();
    }

    function creer() {
      var champ = boite.querySelector(".p-nom");
      var erreur = boite.querySelector(".p-erreur");
      if (!champ) return;
      N.appel(routeCreation(route), "POST", { parent: courant.chemin, nom: champ.value }).then(lire).then(function (r) {
        if (fini) return;
        if (r.ok && r.j.chemin) {
          if (r.j.simule) return fermer(r.j.chemin);
          return lister(r.j.chemin);
        }
        erreur.textContent = r.j.erreur || "refusé";
        champ.focus();
      }).catch(function () {
        erreur.textContent = "refusé";
        champ.focus();
      });
    }

    voile.addEventListener("click", function (e) {
      if (e.target === voile) return fermer(null);
      var b = e.target.closest("[data-p]");
      if (b) {
        var quoi = b.getAttribute("data-p");
        if (quoi === "annuler") return fermer(null);
        if (quoi === "choisir") return fermer(courant.chemin);
        if (quoi === "nouveau") return nouveau();
        if (quoi === "creer") return creer();
      }
      var li = e.target.closest("li[data-entrer]");
      if (li) lister(li.getAttribute("data-entrer"));
    });
    voile.addEventListener("keydown", function (e) {
      if (e.target.classList && e.target.classList.contains("p-nom") && e.key === "Enter") {
        e.preventDefault();
        return creer();
      }
      var li = e.target.closest && e.target.closest("li[data-entrer]");
      if (li && (e.key === "Enter" || e.key === " ")) {
        e.preventDefault();
        lister(li.getAttribute("data-entrer"));
      }
    });

    lister(depart);
  }

  return {
    choisir: choisir,
    get natif() { return pont() !== null; },
    routeCreation: routeCreation
  };
})();
