// The search, file card, misplaced files, activity and quick-search screens,
// then the sign-in card and the accounts screen. One global object, GED.
var GED = (function () {
  "use strict";
  var GED = {};

  // ---- Recherche, fiche, égarés, activité, palette ----


  // ---- fin recherche ----


  // ---- Connexion et comptes ----


  // ---- fin connexion ----

  return GED;
})();
