// A screen list for the dashboard and document-screen tests while the console
// ships no ecrans.js: the dashboard's head with BORD's body, and the search,
// file card, misplaced files and activity forwarded to GED. Served in place of
// static/ecrans.js only when the console lacks it.
var ECRANS = (function () {
  "use strict";
  var LISTE = [
    { id: "recherche", nom: "Rechercher", groupe: "Rechercher" },
    { id: "bord", nom: "Tableau de bord", court: "Vue d'ensemble", groupe: "Tableau de bord" },
    { id: "activite", nom: "Activité par entité", court: "Activité par entité", groupe: "Tableau de bord" },
    { id: "egares", nom: "Fichiers égarés", groupe: "Inventaire" },
    { id: "fiche", nom: "Fiche du fichier", cache: true }
  ];
  var MOIS = ["janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre", "novembre", "décembre"];
  function longue(s) { var d = new Date(s * 1000); return d.getDate() + " " + MOIS[d.getMonth()] + " " + d.getFullYear(); }
  var E = {
    bord: function (etat, page) {
      var entites = page.entites || [];
      var d = { titre: "Tableau de bord", sous: etat.analyse ? "analyse du " + longue(etat.analyse) : "aucune analyse",
        actions: [{ t: "Analyser un dossier", outil: "Analyser", p: true }] };
      if (entites.length >= 2) {
        d.choix = { cle: "entite", libelle: "Entité", valeur: page.entite || "",
          options: [{ v: "", t: "Toutes" }].concat(entites.map(function (x) { return { v: x, t: x }; })) };
      }
      var corps = page.entite && page.etatEntite ? page.etatEntite : etat;
      d.brut = BORD.rendre(corps, typeof page.peut === "function" ? !!page.peut("Nouveau lot") : true);
      return d;
    },
    recherche: function (etat, page) { return GED.recherche(etat, page, page.ctx); },
    fiche: function (etat, page) { return GED.fiche(etat, page); },
    egares: function (etat, page) { return GED.egares(etat, page); },
    activite: function (etat, page) { return GED.activite(etat, page); }
  };
  function administre(moi) { return !!moi && !moi.demo && (moi.mode !== "compte" || moi.role === "admin"); }
  return { LISTE: LISTE, E: E, liste: function () { return LISTE.slice(); }, administre: administre };
})();
