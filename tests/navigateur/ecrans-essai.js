// A small screen list for the conductor's tests while the console ships no
// screens of its own: the search bar, a dashboard, the inventory list, the
// misplaced files, the lots and the file card. Served in place of static/ecrans.js only when the console lacks it.
var ECRANS = (function () {
  "use strict";
  var LISTE = [
    { id: "recherche", nom: "Rechercher", groupe: "Rechercher" },
    { id: "bord", nom: "Tableau de bord", groupe: "Tableau de bord" },
    { id: "inventaire", nom: "Inventaire des fichiers", court: "Fichiers", groupe: "Inventaire" },
    { id: "egares", nom: "Fichiers égarés", groupe: "Inventaire" },
    { id: "lots", nom: "Lots d'archivage", court: "Lots", groupe: "Archivage" },
    { id: "fiche", nom: "Fiche du fichier", cache: true }
  ];
  var ACTIONS = [{ t: "Analyser un dossier", outil: "Analyser", p: true }, { t: "Nouveau lot" }, { t: "Valider" },
    { t: "Archiver" }, { t: "Restituer" }];
  var E = {
    recherche: function () {
      return { titre: "Rechercher", avant: '<input id="g-q" type="search">' };
    },
    egares: function (etat, page) {
      return { titre: "Fichiers égarés", blocs: [{ type: "tableau", liste: true, colonnes: [{ t: "Nom" }, { t: "Confiance", n: true }],
        lignes: (page.lignes || []).map(function (l) { return [l.nom, String(l.confiance)]; }) }] };
    },
    bord: function (etat) {
      var r = etat.resume || {};
      return { titre: "Tableau de bord", actions: ACTIONS, kpi: [{ l: "Fichiers", v: N.nb(r.n || 0) }] };
    },
    inventaire: function (etat, page) {
      var lignes = (page.lignes || []).map(function (f) {
        return [{ t: f.nom, fort: true, fiche: f.id }, { t: f.dossier, mono: true }];
      });
      return { titre: "Inventaire des fichiers", actions: ACTIONS, exporter: page.exporter,
        blocs: [{ type: "tableau", liste: true, triK: page.tri || "nom", sens: page.sens || "asc",
          colonnes: [{ t: "Nom", k: "nom" }, { t: "Emplacement", k: "dossier", mono: true }], lignes: lignes }] };
    },
    lots: function (etat) {
      return { titre: "Lots d'archivage", actions: ACTIONS, compte: (etat.lots || []).length + " lots" };
    },
    fiche: function (etat, page) {
      return { titre: page.fiche && page.fiche.nom ? page.fiche.nom : "Fiche du fichier", sous: page.erreur || "" };
    }
  };
  function administre(moi) { return !!moi && !moi.demo && (moi.mode !== "compte" || moi.role === "admin"); }
  return { LISTE: LISTE, E: E, liste: function () { return LISTE.slice(); }, administre: administre };
})();
