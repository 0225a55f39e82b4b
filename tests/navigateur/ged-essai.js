// Stand-ins for the GED screens the conductor's tests go through (the search
// bar, the misplaced files, the file card), added after ged.js only for the
// members it does not define yet.
(function () {
  "use strict";
  var G = GED;
  if (typeof G.recherche !== "function") {
    G.recherche = function () {
      return { titre: "Rechercher", avant: '<input id="g-q" type="search">' };
    };
  }
  if (typeof G.egares !== "function") {
    G.egares = function (etat, page) {
      return { titre: "Fichiers égarés", blocs: [{ type: "tableau", liste: true, colonnes: [{ t: "Nom" }, { t: "Confiance", n: true }],
        lignes: (page.lignes || []).map(function (l) { return [l.nom, String(l.confiance)]; }) }] };
    };
  }
  if (typeof G.fiche !== "function") {
    G.fiche = function (etat, page) {
      return { titre: page.fiche && page.fiche.nom ? page.fiche.nom : "Fiche du fichier", sous: page.erreur || "" };
    };
  }
})();
