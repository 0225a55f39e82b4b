// GOOGLE: the "Continuer avec Google" button's requests. Inside the desktop
// window the window opens Google in the system browser and the page polls the
// window's own route; in a browser the page leaves for Google and the outcome
// comes back in the address of the next load, read here once.
var GOOGLE = (function () {
  "use strict";

  var MESSAGES = {
    inconnu: "Aucun compte pour cette adresse",
    refuse: "Connexion Google refusée",
    expire: "Connexion Google expirée — recommencez",
    annule: "Connexion Google annulée",
    autre: "Adresse liée à un autre compte Google",
    installe: "Installation déjà faite"
  };

  function a(table, cle) { return Object.prototype.hasOwnProperty.call(table, cle); }

  // Inside the window: its bridge object and the web engine's message handler.
  function natifIci() {
    if (typeof window === "undefined" || !window.__sorvane) return false;
    var w = window.webkit;
    return !!(w && w.messageHandlers && w.messageHandlers.sorvane);
  }
  var natif = natifIci();

  // The outcome in the address of this load, read once; the address then keeps
  // only its path and fragment so that a reload does not replay it.
  var retour = null;
  (function lireRetour() {
    if (typeof location === "undefined" || typeof URLSearchParams !== "function") return;
    var q = new URLSearchParams(location.search);
    if (!q.has("google")) return;
    var code = q.get("google") || "";
    retour = code === "ok" ? { ok: true, erreur: "" } : { ok: false, erreur: a(MESSAGES, code) ? MESSAGES[code] : MESSAGES.refuse };
    try {
      history.replaceState(history.state, "", location.pathname + location.hash);
    } catch (x) { /* the address stays as it came */ }
  })();

  function prendreRetour() { return retour ? { ok: retour.ok, erreur: retour.erreur } : null; }

  function possible(r) {
    return !!r && !!r.google && (natif || !!r.googleWeb);
  }

  var sondage = null;
  function arreterSondage() {
    if (sondage !== null) clearTimeout(sondage);
    sondage = null;
  }

  // A POST read as JSON: {ok, j} (j null when the body is not a JSON object).
  function poster(adresse, corps) {
    return N.appel(adresse, "POST", corps).then(function (r) { return { ok: r.ok, j: r.objet }; });
  }

  function erreurDe(r) { return (r && r.j && r.j.erreur) ? String(r.j.erreur) : "refusé"; }

  function lancer(but, garder, rappel) {
    rappel = typeof rappel === "function" ? rappel : function () {};
    arreterSondage();
    var corps = { but: but, garder: !!garder };
    if (natif) {
      return poster("/_sorvane/google", corps).then(function (r) {
        if (!r.ok || !r.j) return rappel({ etat: "erreur", erreur: erreurDe(r), resultat: null });
        rappel({ etat: "attente", erreur: "", resultat: null });
        var tour = function () {
          sondage = setTimeout(function () {
            var moi = sondage;
            N.appel("/_sorvane/google").then(function (rep) {
              if (!rep.ok || !rep.json.ok) throw new Error(String(rep.statut));
              return rep.json.v;
            }).then(function (j) {
              if (sondage !== moi) return;
              if (!j || typeof j !== "object" || j.etat === "attente") return tour();
              sondage = null;
              rappel({ etat: typeof j.etat === "string" ? j.etat : "", erreur: j.erreur ? String(j.erreur) : "",
                resultat: j.resultat === undefined ? null : j.resultat });
            }, function () {
              // A failed poll is ignored: the next one comes.
              if (sondage === moi) tour();
            });
          }, 700);
        };
        tour();
      }, function () { rappel({ etat: "erreur", erreur: "refusé", resultat: null }); });
    }
    return poster("api/google/debut", corps).then(function (r) {
      if (!r.ok || !r.j || typeof r.j.url !== "string" || !r.j.url) {
        return rappel({ etat: "erreur", erreur: erreurDe(r), resultat: null });
      }
      rappel({ etat: "attente", erreur: "", resultat: null });
      location.assign(r.j.url);
    }, function () { rappel({ etat: "erreur", erreur: "refusé", resultat: null }); });
  }

  function annuler() {
    arreterSondage();
    if (natif) poster("/_sorvane/google/abandon", {}).catch(function () {});
  }

  return { natif: natif, possible: possible, lancer: lancer, annuler: annuler, prendreRetour: prendreRetour, MESSAGES: MESSAGES };
})();
