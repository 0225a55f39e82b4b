// RENDU: draws one screen from its description (head, key figures, blocks, the
// list with its columns and rows, the detail column, the top bar, the bands and
// the action dialog) as HTML text. It fetches nothing and attaches no handler:
// the conductor puts the text in place of the mount point and handles every
// event by delegation, reading the data-* markers written here.
//
// Shapes read beyond the screen description's own fields:
// - a row is an array of cells, or {cellules, ref}; an array may carry `ref`;
//   a cell that is not an object is its text;
// - a pair (blocks "paires" and "bandeau", detail sections' `items`) is
//   [label, value, tone];
// - the open dialog `boite` is {nom, outil: the operation's record, valeurs,
//   erreur}; the record's `confirmer` asks the explicit confirmation alone,
//   and `sansBlanc` takes the dry run away from an operation that moves files;
// - `selection` is {n, outils}; `tache` is the task record with `avancement`;
// - a gesture is {t, outil, imp}; a badge of `badges` is {b, ton} or its text.
var RENDU = (function () {
  "use strict";
  var NBSP = "\u00a0";
  var e = N.esc;
  var ecrans = [];

  function a(table, cle) { return table !== null && table !== undefined && Object.prototype.hasOwnProperty.call(table, cle); }
  function longueur(t) { return Array.from(t === null || t === undefined ? "" : String(t)).length; }
  var texte = N.texte;

  var TONS = { arch: "neutre", neutre: "neutre", rgpd: "rgpd", ok: "ok", todo: "todo", dep: "dep" };
  function ton(t) { return a(TONS, t) ? TONS[t] : "neutre"; }

  var ROLES = {
    admin: "Admin", direction: "Direction", paie: "Paie", comptabilite: "Comptabilité", dsi: "DSI", lecture: "Lecture"
  };
  function role(cle) { return a(ROLES, cle) ? ROLES[cle] : texte(cle); }

  var TERMES = {
    "Nature": "Catégorie de contenu du fichier",
    "Type dominant": "Famille de fichiers la plus présente",
    "Décision": "Sort proposé pour le fichier",
    "Proposé": "Sort proposé pour le fichier",
    "Certitude": "Confiance du classement automatique",
    "Confiance": "Confiance de la proposition",
    "Empreinte": "Signature SHA-256 qui prouve l'intégrité",
    "Lot": "Fichiers archivés ensemble",
    "Lots": "Fichiers archivés ensemble",
    "Archives": "Stockage de conservation, moins coûteux",
    "Déposé dans": "Emplacement dans l'archive froide",
    "Restituer": "Remettre à l'emplacement d'origine",
    "Vérifier": "Contrôler l'intégrité des archives",
    "Vérifier l'intégrité": "Comparer chaque archive à son empreinte",
    "Fichiers égarés": "Rangés loin de leurs semblables",
    "Données personnelles": "Données qui identifient une personne",
    "Ce qui a été trouvé": "Données personnelles relevées dans le texte",
    "Jeton": "Identifiant qui suit le fichier",
    "Doublons": "Fichiers au contenu identique",
    "En trop": "Place occupée par les copies",
    "Journal d'audit": "Trace de tout ce qui est fait"
  };
  // The definition of a word as a tooltip attribute, or nothing.
  function defn(mot) { return a(TERMES, mot) ? ' title="' + e(TERMES[mot]) + '"' : ""; }

  var CADENAS = '<span class="x-cadenas">' + N.svg("cadenas", 14) + "</span>";

  function tuile(tag) { return '<span class="x-tuile">' + e(tag) + "</span>"; }
  function badge(t, tn) { return '<span class="x-badge ' + ton(tn) + '">' + e(t) + "</span>"; }
  function pill(t, tn) { return '<span class="x-pill' + (tn ? " " + e(tn) : "") + '">' + e(t) + "</span>"; }
  function imp(v) { return e(JSON.stringify(v === undefined ? {} : v)); }

  function poserEcrans(liste) { ecrans = Array.isArray(liste) ? liste.slice() : []; }

  // The permission test of the description; without one everything is allowed.
  function peut(d, nom) { return typeof d.peut === "function" ? !!d.peut(nom) : true; }

  // ---- Label/value pair
  function paire(p) {
    p = p || [];
    var v = texte(p[1]), tn = p[2] || "";
    var cls = "x-paire" + (longueur(v) > 60 ? " long" : "") + (tn ? " " + e(tn) : "");
    var val = tn === "mono" ? "<bdi>" + e(v) + "</bdi>" : e(v);
    return '<div class="' + cls + '"><span>' + e(p[0]) + "</span><span>" + val + "</span></div>";
  }

  // ---- Table
  var NOMS = ["fichier", "nom", "document", "dossier", "lot", "règle", "regle", "nature", "compte", "entité", "entite"];
  var DATES = ["modifi", "date", "quand", "début", "debut", "échéance", "echeance", "activité", "activite", "demandé",
    "demande", "connexion", "test", "inventaire", "créé", "cree", "accès", "acces", "validé le", "valide le",
    "archivé le", "archive le"];

  function nommeDate(t) {
    var b = texte(t).toLowerCase();
    return DATES.some(function (m) { return b.indexOf(m) >= 0; });
  }
  function cellules(r) { return Array.isArray(r) ? r : (r && r.cellules) || []; }
  function cellule(c) { return c !== null && typeof c === "object" ? c : { t: texte(c) }; }
  function texteBadge(x) { return typeof x === "object" && x !== null ? texte(x.b !== undefined ? x.b : x.t) : texte(x); }
  function aJauge(c) { return c.jauge !== undefined && c.jauge !== null; }
  function aCoche(c) { return c.coche !== undefined && c.coche !== null; }
  function liste(v) { return Array.isArray(v) && v.length > 0; }

  // A cell's length in characters, for the width plan.
  function longueurCellule(c) {
    if (aCoche(c)) return 2;
    if (aJauge(c)) return 12;
    if (liste(c.tags)) return longueur(c.tags.join("")) + 3 * c.tags.length;
    if (liste(c.badges)) return longueur(c.badges.map(texteBadge).join("")) + 4 * c.badges.length;
    if (liste(c.gestes)) return longueur(c.gestes.map(function (g) { return texte(g.t); }).join("")) + 6 * c.gestes.length;
    if (liste(c.lignes)) return Math.max.apply(null, c.lignes.map(longueur));
    var n = longueur(c.b !== undefined && c.b !== null ? c.b : c.t);
    if (c.ext) n += 4;
    if (c.b !== undefined && c.b !== null) n += 2;
    if (c.cadenas) n += 3;
    if (c.note) n += longueur(c.note) + 2;
    if (c.pill) n += longueur(c.pill) + 4;
    return n;
  }

  // A label cell: what a cut would make meaningless.
  function celluleEtiquette(c, estNom) {
    if ((c.b !== undefined && c.b !== null) || liste(c.badges) || liste(c.tags) || aJauge(c)) return true;
    if (aCoche(c) || liste(c.gestes) || liste(c.lignes)) return false;
    return !estNom && !c.mono && longueur(c.t) <= 24;
  }

  // The visible columns of a table block and the width plan of each: {f} a
  // fixed width in pixels, or {w, m} a flexible weight with its floor.
  function plan(bloc) {
    var cols = bloc.colonnes || [];
    var lignes = (bloc.lignes || []).map(cellules);
    var prefs = bloc.prefs || {};
    var caches = Array.isArray(prefs.caches) ? prefs.caches : [];
    var largeurs = prefs.largeurs || {};
    var nom = -1;
    cols.forEach(function (c, i) {
      if (nom < 0 && !c.n && NOMS.indexOf(texte(c.t).toLowerCase()) >= 0) nom = i;
    });
    var vues = [];
    cols.forEach(function (c, i) {
      if (c.coche || i === nom || !c.t || caches.indexOf(c.t) < 0) vues.push(i);
    });
    var triee = triDe(bloc);
    var entrees = vues.map(function (i, j) {
      var c = cols[i];
      var bonus = j === 0 || j === vues.length - 1 ? 8 : 0;
      var cells = lignes.map(function (l) { return cellule(l[i]); });
      var n = longueur(c.t);
      cells.forEach(function (x) { n = Math.max(n, longueurCellule(x)); });
      var entete = Math.round(longueur(c.t) * 7.4 + 28) + bonus;
      var main = c.t && typeof largeurs[c.t] === "number" && largeurs[c.t] > 0;
      var p;
      if (main) return { f: largeurs[c.t] };
      if (c.coche) p = { f: 52 };
      else if (c.n) p = { f: Math.max(nommeDate(c.t) ? 104 : 76, Math.round(n * 7.4 + 30)) + bonus };
      else if (cells.length > 0 && cells.every(function (x) { return celluleEtiquette(x, i === nom); })) {
        p = { w: Math.sqrt(Math.max(6, n)), m: Math.max(entete, Math.round(n * 7.2 + 34) + bonus) };
      } else {
        var w = Math.sqrt(Math.max(6, Math.min(56, n)));
        if (i === nom) w *= 1.5;
        else if (c.mono || cells.some(function (x) { return x.mono; })) w *= 0.75;
        if (cells.some(function (x) { return liste(x.lignes); })) w = Math.sqrt(56) * 1.2;
        p = { w: w, m: entete };
      }
      if (p.f !== undefined && i === triee) p.f += 14;
      return p;
    });
    return { vues: vues, nom: nom, triee: triee, plan: entrees };
  }

  // The index of the sorted column, or -1.
  function triDe(bloc) {
    var cols = bloc.colonnes || [];
    for (var i = 0; i < cols.length; i++) {
      if (bloc.triK ? cols[i].k && cols[i].k === bloc.triK : bloc.tri && cols[i].t === bloc.tri) return i;
    }
    return -1;
  }

  function dessinerCellule(c, col, estNom) {
    var cls = [];
    if (col.n) cls.push("n");
    if (estNom && !c.mono) cls.push("x-nom");
    if (c.fort) cls.push("x-fort");
    if (c.doux) cls.push("x-doux");
    var contenu, titre = "";
    if (aJauge(c)) {
      var v = Number(c.jauge) || 0;
      contenu = '<span class="x-jauge"><i style="width:' + Math.max(3, Math.min(100, v)) + '%"></i></span>' +
        Math.round(v) + NBSP + "%";
    } else if (liste(c.tags)) {
      contenu = c.tags.map(function (t) { return '<span class="x-tag">' + e(t) + "</span>"; }).join("");
    } else if (liste(c.gestes)) {
      contenu = c.gestes.map(function (g) {
        return '<button type="button" class="x-btn x-geste x-op" data-outil="' + e(g.outil || g.t) + '" data-imp="' +
          imp(g.imp) + '">' + e(g.t) + "</button>";
      }).join("");
    } else if (aCoche(c)) {
      cls.push("x-coche-cell");
      contenu = '<span class="x-coche' + (c.coche ? " on" : "") + '" role="checkbox" aria-checked="' + !!c.coche + '">' +
        (c.coche ? N.svg("coche", 12) : "") + "</span>";
    } else if (liste(c.badges)) {
      contenu = c.badges.map(function (x) { return badge(texteBadge(x), typeof x === "object" ? x.ton : ""); }).join(" ");
    } else if (c.b !== undefined && c.b !== null) {
      contenu = badge(c.b, c.ton) + (c.pill ? pill(c.pill, c.pillTon) : "");
    } else if (liste(c.lignes)) {
      cls.push("x-lignes");
      contenu = c.lignes.map(function (l) { return '<div class="x-mono"><bdi>' + e(l) + "</bdi></div>"; }).join("");
      titre = c.lignes.join("\n");
    } else {
      var t = texte(c.t);
      titre = t;
      var corps = c.mono ? "<bdi>" + e(t) + "</bdi>" : e(t);
      if (c.fort) corps = "<b>" + corps + "</b>";
      if (c.fiche !== undefined && c.fiche !== null && c.fiche !== "") {
        corps = '<a href="#fiche?id=' + e(encodeURIComponent(c.fiche)) + '" data-fiche="' + e(c.fiche) + '">' + corps + "</a>";
      }
      if (c.mono) cls.push("x-mono", "x-mono-cell");
      contenu = (c.ext ? tuile(N.ico(c.ext)) : "") + (c.cadenas ? CADENAS : "") + corps +
        (c.note ? ' <span class="x-note">' + e(c.note) + "</span>" : "") + (c.pill ? pill(c.pill, c.pillTon) : "");
    }
    return "<td" + (cls.length ? ' class="' + cls.join(" ") + '"' : "") + (titre ? ' title="' + e(titre) + '"' : "") + ">" +
      contenu + "</td>";
  }

  function tableau(bloc) {
    bloc = bloc || {};
    var cols = bloc.colonnes || [];
    var p = plan(bloc);
    var sens = bloc.sens === "desc" ? "desc" : "asc";
    var tetes = p.vues.map(function (i) {
      var c = cols[i];
      var cls = [];
      if (c.n) cls.push("n");
      if (c.coche) cls.push("x-coche-col");
      var attrs = c.t ? ' data-col="' + e(c.t) + '"' + defn(c.t) : "";
      var triable = !!(bloc.triK && c.k);
      var trie = i === p.triee;
      if (trie) cls.push("trie");
      if (triable) {
        attrs += ' data-tri="' + e(c.k) + '" tabindex="0" aria-sort="' +
          (trie ? (sens === "desc" ? "descending" : "ascending") : "none") + '"';
      }
      var contenu;
      if (c.coche) {
        contenu = '<span class="x-coche' + (c.toutes ? " on" : "") + '" role="checkbox" aria-checked="' + !!c.toutes +
          '" aria-label="Tout cocher" data-toutes>' + (c.toutes ? N.svg("coche", 12) : "") + "</span>";
      } else {
        contenu = e(c.t);
        if (trie) contenu += '<span class="x-fleche">' + N.svg(triable && sens === "asc" ? "haut" : "bas", 12) + "</span>";
        if (bloc.liste && c.t) contenu += '<span class="x-poignee" data-poignee="' + e(c.t) + '"></span>';
      }
      return "<th" + (cls.length ? ' class="' + cls.join(" ") + '"' : "") + attrs + ">" + contenu + "</th>";
    }).join("");
    var corps = (bloc.lignes || []).map(function (r) {
      var cs = cellules(r);
      var sel = cs.some(function (x) { return x && typeof x === "object" && x.sel; });
      var ref = r && r.ref !== undefined && r.ref !== null ? ' data-ref="' + e(r.ref) + '"' : "";
      return "<tr" + (sel ? ' class="sel"' : "") + ref + ">" + p.vues.map(function (i) {
        return dessinerCellule(cellule(cs[i]), cols[i], i === p.nom);
      }).join("") + "</tr>";
    }).join("");
    var cls = "x-table" + (bloc.ouvre ? " x-ouvre" : "") + (bloc.liste ? " x-la-liste" : "");
    return '<table class="' + cls + '" data-plan="' + e(encodeURIComponent(JSON.stringify(p.plan))) + '"' +
      (bloc.prefCle ? ' data-pref="' + e(bloc.prefCle) + '"' : "") + "><thead><tr>" + tetes + "</tr></thead><tbody>" +
      corps + "</tbody></table>";
  }

  // ---- Width fitting
  // The percentages of the drawn width L that a plan gives its columns.
  function repartir(entrees, L) {
    L = L > 0 ? L : 1;
    var fixe = entrees.map(function (x) { return x.f !== undefined ? x.f : null; });
    var P = 0, W = 0;
    entrees.forEach(function (x) { if (x.f !== undefined) P += x.f; else W += x.w; });
    var R = Math.max(0, L - P);
    for (var passe = 0; passe < 2; passe++) {
      var sous = [];
      entrees.forEach(function (x, i) {
        if (fixe[i] === null && x.m !== undefined && W > 0 && R * x.w / W < x.m) sous.push(i);
      });
      if (!sous.length) break;
      sous.forEach(function (i) {
        var l = Math.min(entrees[i].m, R);
        fixe[i] = l;
        R = Math.max(0, R - l);
        W -= entrees[i].w;
      });
    }
    return entrees.map(function (x, i) {
      var l = fixe[i] !== null ? fixe[i] : (W > 0 ? R * x.w / W : 0);
      return Math.round(l / L * 100 * 1000) / 1000;
    });
  }

  // The drawn tables with a plan that fits their heading row: {t, entrees, tetes}.
  function tablesAPlan() {
    var l = [];
    Array.prototype.forEach.call(document.querySelectorAll("table[data-plan]"), function (t) {
      var entrees;
      try { entrees = JSON.parse(decodeURIComponent(t.getAttribute("data-plan"))); } catch (x) { return; }
      var tetes = t.tHead && t.tHead.rows.length ? t.tHead.rows[0].cells : [];
      if (!Array.isArray(entrees) || tetes.length !== entrees.length) return;
      l.push({ t: t, entrees: entrees, tetes: tetes });
    });
    return l;
  }

  // The width each table was fitted to, checked once the page is laid out.
  var ajustees = typeof WeakMap === "function" ? new WeakMap() : null;
  var observateur = null;

  function poserLargeurs(x, L) {
    var pc = repartir(x.entrees, L);
    Array.prototype.forEach.call(x.tetes, function (th, i) { th.style.width = pc[i] + "%"; });
    if (ajustees) ajustees.set(x.t, L);
  }

  // Once laid out, a table whose width is not the one it was fitted to (the page's scrollbar
  // came or went with the rows) is fitted again before the frame is painted.
  function verifierLargeurs(vues) {
    var aRefaire = vues.map(function (v) { return v.target; }).filter(function (t) {
      var L = ajustees.get(t);
      return L !== undefined && Math.abs((t.getBoundingClientRect().width || 1) - L) > 0.5;
    });
    if (!aRefaire.length) return;
    tablesAPlan().forEach(function (x) {
      if (aRefaire.indexOf(x.t) >= 0) poserLargeurs(x, x.t.getBoundingClientRect().width || 1);
    });
  }

  // A table just drawn has its rows out of the layout while its width is read, their height kept
  // (38 px each) so that the page's scrollbar stands as it will: the browser then lays the rows
  // out once, at their final widths, instead of a first time only to give the width. A table
  // fitted before (a window resize) is measured as it stands: its rows may hold the focus.
  function ajusterTableaux() {
    if (typeof document === "undefined") return;
    var l = tablesAPlan();
    var remis = l.map(function (x) {
      var corps = ajustees && !ajustees.has(x.t) ? Array.prototype.slice.call(x.t.tBodies || []) : [];
      var rangs = corps.reduce(function (n, b) { return n + b.rows.length; }, 0);
      var avant = { hauteur: x.t.style ? x.t.style.height : "", affichages: corps.map(function (b) { return b.style.display; }) };
      if (corps.length && x.t.style) {
        x.t.style.height = (x.tetes.length ? 38 : 0) + rangs * 38 + "px";
        corps.forEach(function (b) { b.style.display = "none"; });
      }
      return function () {
        corps.forEach(function (b, i) { b.style.display = avant.affichages[i]; });
        if (corps.length && x.t.style) x.t.style.height = avant.hauteur;
      };
    });
    var largeurs = l.map(function (x) { return x.t.getBoundingClientRect().width || x.t.offsetWidth || 1; });
    remis.forEach(function (f) { f(); });
    l.forEach(function (x, i) { poserLargeurs(x, largeurs[i]); });
    if (!ajustees || typeof ResizeObserver !== "function") return;
    if (!observateur) observateur = new ResizeObserver(verifierLargeurs);
    observateur.disconnect();
    l.forEach(function (x) { observateur.observe(x.t); });
  }

  // ---- Pieces of the frame
  function bouton(d, act, classe) {
    var outil = act.outil || act.t;
    if (act.lien) {
      return '<a class="x-btn' + (act.p ? " p" : "") + '" href="' + e(act.lien) + '"' +
        (act.nouvel ? ' target="_blank" rel="noopener noreferrer"' : "") + defn(act.t) + ">" + e(act.t) + "</a>";
    }
    if (!peut(d, outil)) return "";
    return '<button type="button" class="x-btn x-op' + (act.p ? " p" : "") + (classe ? " " + classe : "") +
      '" data-outil="' + e(outil) + '"' + defn(act.t) + ">" + e(act.t) + "</button>";
  }

  function visibles() { return ecrans.filter(function (s) { return s && !s.cache; }); }

  function groupes() {
    var gs = [], par = {};
    visibles().forEach(function (s) {
      var g = texte(s.groupe);
      if (!a(par, g)) { par[g] = { nom: g, ecrans: [] }; gs.push(par[g]); }
      par[g].ecrans.push(s);
    });
    return gs;
  }

  function compteur(s) {
    if (!s.pastille) return "";
    return ' <span class="x-compteur' + (s.ton === "rgpd" ? " rgpd" : "") + '">' + e(N.nb(s.pastille)) + "</span>";
  }

  function barre(d, actif) {
    var moi = d.moi || {}, etat = d.etat || {};
    var site = /^https?:\/\//i.test(texte(moi.site)) ? moi.site : "#bord";
    var h = '<header class="x-barre"><a class="x-marque" href="' + e(site) + '" aria-label="Sorvane">' + N.LOGO + "<span>Sorvane</span></a>";
    h += '<nav class="x-onglets">' + groupes().map(function (g) {
      var premier = g.ecrans[0];
      var dedans = g.ecrans.some(function (s) { return s.id === actif; });
      var t = e(g.nom);
      if (premier.id === "recherche") {
        t = N.svg("loupe", 14) + t + ' <kbd class="x-kbd" data-palette title="Recherche rapide">Ctrl K</kbd>';
      }
      return '<a href="#' + e(premier.id) + '"' + (dedans ? ' class="actif" aria-current="page"' : "") + defn(g.nom) + ">" +
        t + (g.ecrans.length === 1 ? compteur(premier) : "") + "</a>";
    }).join("") + "</nav>";
    h += '<div class="x-droite">';
    if (etat.serveur) h += '<span class="x-serveur" title="Serveur analysé">' + e(etat.serveur) + "</span>";
    h += etat.dov ? '<span class="x-dov">Dov configuré</span>'
      : '<span class="x-dov-absent" title="Qualification plafonnée sans clé Dov">Dov absent<span class="x-dov-local"> — classement local</span></span>';
    if (etat.cloisonnement === "inactif") {
      h += '<span class="x-cloison">Cloisonnement inactif<span class="x-cloison-detail"> — aucun compte</span></span>';
    }
    if (moi.bascule && !moi.demo) {
      h += '<button type="button" class="x-bascule" role="switch" aria-checked="' + !!moi.test + '" data-mode-test>' +
        '<span class="x-interrupteur"></span><span class="x-bascule-t">Mode test</span></button>';
    }
    if (moi.demo && liste(moi.rolesDemo)) {
      h += '<label class="x-voir"><span class="x-voir-t">Voir comme</span> <select data-role-demo>' + moi.rolesDemo.map(function (r) {
        return '<option value="' + e(r) + '"' + (r === moi.role ? " selected" : "") + ">" + e(role(r)) + "</option>";
      }).join("") + "</select></label>";
    } else if (moi.mode === "compte" && moi.nom) {
      h += '<span class="x-qui"><b>' + e(moi.nom) + '</b> <span class="x-qui-role">' + e(role(moi.role)) + "</span>" +
        ' <a class="x-sortie" data-deconnexion title="Déconnexion">' + N.svg("sortie", 14) +
        '<span class="x-sortie-t">Déconnexion</span></a></span>';
    }
    h += '<button type="button" class="x-roue" data-reglages title="Paramètres et aide" aria-label="Paramètres et aide" ' +
      'aria-haspopup="menu">' + N.svg("roue", 18) + "</button>";
    if (!liste(moi.fermees) && peut(d, "Rapport")) {
      h += '<button type="button" class="x-btn x-rapport" data-outil="Rapport">' + N.svg("rapport", 16) +
        '<span class="x-rapport-t">Rapport d\'audit</span></button>';
    }
    return h + "</div></header>";
  }

  function tete(d) {
    var h = '<div class="x-tete">';
    if (d.retour) h += '<button type="button" class="x-retour" data-retour aria-label="Retour">' + N.svg("retour", 18) + "</button>";
    h += '<h1 class="x-titre">' + e(d.titre) + "</h1>";
    if (d.sous) h += '<span class="x-sous">' + e(d.sous) + "</span>";
    var droite = "";
    if (d.choix) {
      var ch = d.choix;
      droite += '<label class="x-choix">' + e(ch.libelle) + ' <select data-choix="' + e(ch.cle) + '">' +
        (ch.options || []).map(function (o) {
          return '<option value="' + e(o.v) + '"' + (texte(o.v) === texte(ch.valeur) ? " selected" : "") + ">" + e(o.t) + "</option>";
        }).join("") + "</select></label>";
    }
    droite += (d.actions || []).map(function (act) { return bouton(d, act); }).join("");
    if (droite) h += '<div class="x-actions">' + droite + "</div>";
    return h + "</div>";
  }

  function sousOnglets(actif) {
    var courant = visibles().filter(function (s) { return s.id === actif; })[0];
    if (!courant || !courant.groupe) return "";
    var freres = visibles().filter(function (s) { return s.groupe === courant.groupe; });
    if (freres.length < 2) return "";
    return '<nav class="x-sous-onglets">' + freres.map(function (s) {
      var nom = s.court || s.nom;
      return '<a href="#' + e(s.id) + '"' + (s.id === actif ? ' class="actif" aria-current="page"' : "") + defn(nom) + ">" +
        e(nom) + compteur(s) + "</a>";
    }).join("") + "</nav>";
  }

  function enCours(d) { return !!(d.tache && d.tache.etat === "en_cours"); }

  function progres(d) {
    if (!enCours(d)) return "";
    var t = d.tache, av = t.avancement || {};
    var h = '<div class="x-bande x-progres" role="status"><span class="x-rouet"></span><b>' + e(av.phase || t.nom) + "</b>";
    h += '<span class="x-num">' + e(N.nb(av.fait || 0)) + (av.total ? " sur " + e(N.nb(av.total)) : "") + "</span>";
    if (av.detail) h += '<span class="x-doux x-progres-detail">' + e(av.detail) + "</span>";
    if (av.total) {
      var pc = Math.min(100, (av.fait || 0) / av.total * 100).toFixed(1);
      h += '<span class="x-jauge x-progres-jauge"><i style="width:' + pc + '%"></i></span>';
    }
    if (peut(d, "Interrompre")) {
      h += '<button type="button" class="x-btn x-op x-a-droite" data-outil="Interrompre">Interrompre</button>';
    }
    return h + "</div>";
  }

  function bandeMessage(d) {
    if (!d.message || enCours(d)) return "";
    var refus = d.message.ton === "erreur";
    return '<div class="x-bande' + (refus ? " refus" : "") + '" role="status"><b>' + (refus ? "Refusé" : "Fait") + "</b><span>" +
      e(d.message.texte) + '</span><button type="button" class="x-btn x-a-droite" data-boite="annuler">Fermer</button></div>';
  }

  var MODE_TEST = ["archiver", "restaurer", "valider", "decider"];

  function boite(d) {
    var b = d.boite;
    if (!b || !b.outil) return "";
    var o = b.outil, moi = d.moi || {}, valeurs = b.valeurs || {};
    var h = '<form class="x-carte x-boite" autocomplete="off" novalidate><div class="x-boite-tete"><h3>' + e(o.titre || b.nom) + "</h3>";
    if (moi.test && MODE_TEST.indexOf(o.route) >= 0) h += '<span class="x-tag x-tag-test">Mode test</span>';
    else if (o.engage) h += '<span class="x-tag x-tag-engage">déplace des fichiers</span>';
    h += "</div>";
    (o.demande || []).forEach(function (q) {
      var id = "b-" + q.cle;
      h += '<div class="x-champ"><label for="' + e(id) + '">' + e(q.libelle) +
        (q.facultatif ? ' <span class="x-doux">(facultatif)</span>' : "") + "</label>";
      h += '<input id="' + e(id) + '" name="' + e(q.cle) + '" data-cle="' + e(q.cle) + '" type="' + (q.secret ? "password" : "text") +
        '" value="' + e(valeurs[q.cle]) + '" placeholder="' + e(q.exemple) + '" spellcheck="false" autocomplete="' +
        (q.secret ? "new-password" : "off") + '">';
      if (q.dossier && d.parcourir) {
        h += '<button type="button" class="x-btn" data-parcourir="' + e(q.cle) + '">Parcourir…</button>';
      }
      h += "</div>";
    });
    var note = moi.test && o.engage ? "Aucun fichier déplacé" : o.apres;
    if (note) h += '<div class="x-note x-boite-note">' + e(note) + "</div>";
    if (b.erreur) h += '<div class="x-erreur" role="alert">' + e(b.erreur) + "</div>";
    h += '<div class="x-boutons"><button type="submit" class="x-btn p" data-boite="lancer">' +
      (o.engage || o.confirmer ? "Confirmer et lancer" : "Lancer") + "</button>";
    if (o.engage && !o.sansBlanc) h += '<button type="button" class="x-btn" data-boite="blanc">Passe à blanc</button>';
    return h + '<button type="button" class="x-btn" data-boite="annuler">Annuler</button></div></form>';
  }

  // ---- Key figures
  function kpis(liste_) {
    if (!liste(liste_)) return "";
    var n = Math.min(4, liste_.length);
    return '<div class="x-kpis" style="grid-template-columns:repeat(' + n + ',minmax(0,1fr))">' + liste_.map(function (k) {
      var v = texte(k.v);
      var m = /^(.*\d.*)[ \u00a0]([^\d\s\u00a0]{1,3})$/.exec(v);
      var cls = "x-kpi-v" + (/\d/.test(v) ? "" : " x-sans-chiffre") + (k.ton === "rgpd" || k.ton === "todo" ? " " + k.ton : "");
      var val = m ? e(m[1]) + '<span class="x-unite">' + e(m[2]) + "</span>" : e(v);
      return '<div class="x-carte x-kpi"><div class="x-kpi-l">' + e(k.l) + '</div><div class="' + cls + '">' + val + "</div>" +
        (k.s !== undefined && k.s !== null && k.s !== "" ? '<div class="x-kpi-s">' + e(k.s) + "</div>" : "") + "</div>";
    }).join("") + "</div>";
  }

  // ---- List card
  function carteListe(d, bloc, vide) {
    var lignes = bloc.lignes || [];
    var sel = d.selection && d.selection.n > 0 ? d.selection : null;
    var outils = "";
    if (sel) {
      var s = sel.n > 1 ? "s" : "";
      var premier = true;
      outils = '<span class="x-selection"><b>' + e(N.nb(sel.n)) + "</b> fichier" + s + " sélectionné" + s + "</span>" +
        (sel.outils || []).filter(function (o) { return peut(d, o); }).map(function (o) {
          var b = '<button type="button" class="x-btn x-op' + (premier ? " p" : "") + '" data-outil="' + e(o) + '"' + defn(o) + ">" +
            e(o) + "</button>";
          premier = false;
          return b;
        }).join("") + '<button type="button" class="x-btn" data-deselectionner>Désélectionner</button>';
    } else if (liste(d.onglets) || d.recherche || d.exporter || d.proteges) {
      outils = liste(d.onglets) ? '<nav class="x-filtres">' + d.onglets.map(function (o, i) {
        return '<a data-onglet="' + i + '"' + (o.actif ? ' class="actif" aria-current="true"' : "") + defn(o.t) + ">" + e(o.t) +
          (o.n !== undefined && o.n !== null ? ' <span class="x-compteur">' + e(N.nb(o.n)) + "</span>" : "") + "</a>";
      }).join("") + "</nav>" : "";
      var droite = "";
      if (d.proteges) {
        droite += '<span class="x-proteges" title="Masqués pour votre rôle">' + CADENAS + e(N.nb(d.proteges)) + " protégé" +
          (d.proteges > 1 ? "s" : "") + "</span>";
      }
      if (d.exporter) {
        droite += '<a class="x-btn" href="' + e(d.exporter) + '" download title="Exporter la liste (CSV)">' +
          N.svg("exporter", 14) + "Exporter</a>";
      }
      if (d.recherche) {
        droite += '<input type="search" id="l-q" class="x-liste-q" placeholder="' + e(d.recherche) + '" spellcheck="false" ' +
          'autocomplete="off">';
      }
      if (droite) outils += '<div class="x-a-droite">' + droite + "</div>";
    }
    var h = '<section class="x-carte x-liste">';
    if (outils) h += '<div class="x-outils' + (sel ? " x-outils-sel" : "") + '">' + outils + "</div>";
    if (vide) {
      h += '<div class="x-vide">Aucun résultat' +
        (d.filtre ? ' <button type="button" class="x-btn" data-sans-filtre>Retirer le filtre</button>' : "") + "</div>";
      return h + "</section>";
    }
    h += tableau(bloc);
    var pg = bloc.pagination;
    h += '<div class="x-liste-pied">';
    if (pg) {
      h += "<span>" + e(pg.de) + " sur <b>" + e(pg.sur) + '</b></span><nav class="x-pages">' + (pg.pages || []).map(function (p) {
        if (p === "…") return '<span class="x-ellipse">…</span>';
        return '<a data-page="' + e(p) + '"' + (p === pg.courante ? ' class="actif" aria-current="page"' : "") + ">" + e(p) + "</a>";
      }).join("") + "</nav>";
    } else {
      h += "<span>" + e(d.compte ? d.compte : N.nb(lignes.length) + " lignes") + "</span>";
    }
    return h + "</div></section>";
  }

  function detail(dt) {
    var h = '<aside class="x-carte x-detail"><div class="x-detail-tete">' + (dt.ext ? tuile(N.ico(dt.ext)) : "") +
      '<b class="x-detail-nom">' + e(dt.nom) + '</b><button type="button" class="x-fermer" data-fermer-detail title="Fermer" ' +
      'aria-label="Fermer">' + N.svg("fermer", 16) + "</button></div>";
    if (dt.bande) h += '<div class="x-protege">' + CADENAS + e(dt.bande) + "</div>";
    if (dt.chemin) h += '<div class="x-mono x-chemin" title="' + e(dt.chemin) + '"><bdi>' + e(dt.chemin) + "</bdi></div>";
    if (dt.badge || dt.pill) {
      h += '<div class="x-detail-etat">' + (dt.badge ? badge(dt.badge, dt.ton) : "") + (dt.pill ? pill(dt.pill) : "") + "</div>";
    }
    if (liste(dt.actions)) {
      h += '<div class="x-boutons">' + dt.actions.map(function (b) {
        return '<button type="button" class="x-btn' + (b.p ? " p" : "") + '" data-fiche="' + e(b.fiche) + '">' + e(b.t) + "</button>";
      }).join("") + "</div>";
    }
    (dt.sections || []).forEach(function (s) {
      h += '<section class="x-section"><h4>' + e(s.t) + "</h4>" + (s.items || []).map(paire).join("") + "</section>";
    });
    return h + "</aside>";
  }

  function repartition(b) {
    var en = b.entetes || [];
    return '<table class="x-rep"><thead><tr>' + en.map(function (t, i) {
      return "<th" + (i > 0 ? ' class="n"' : "") + defn(t) + ">" + e(t) + "</th>";
    }).join("") + "</tr></thead><tbody>" + (b.items || []).map(function (it) {
      var v = Number(it.pc) || 0;
      var txt = v > 0 && v < 0.5 ? "<" + NBSP + "1" + NBSP + "%" : Math.round(v) + NBSP + "%";
      return "<tr><td>" + e(it.l) + '</td><td class="n">' + e(typeof it.a === "number" ? N.nb(it.a) : it.a) + '</td><td class="n">' +
        e(typeof it.b === "number" ? N.o(it.b) : it.b) + '</td><td class="x-rep-barre"><div class="x-barre-rep"><i' +
        (it.ton === "arch" ? ' class="arch"' : "") + ' style="width:' + Math.max(0, Math.min(100, v)) + '%"></i><span>' + e(txt) +
        "</span></div></td></tr>";
    }).join("") + "</tbody></table>";
  }

  function bandeau(b) {
    return '<div class="x-bandeau">' + (b.items || []).map(function (p) {
      return '<div><div class="x-kpi-l">' + e(p[0]) + '</div><div class="x-bandeau-v">' + e(p[1]) + "</div></div>";
    }).join("") + "</div>";
  }

  function bloc_(b) {
    if (b.type === "alerte") return '<div class="x-plein x-bande alerte">' + (b.html || "") + "</div>";
    var moitie = b.moitie || b.type === "repartition" || b.type === "bandeau" || b.type === "paires";
    var cls = "x-carte " + (moitie ? "x-moitie" : "x-plein") + (b.haut ? " x-haut" : "");
    var corps = b.type === "tableau" ? '<div class="x-table-cadre">' + tableau(b) + "</div>"
      : b.type === "repartition" ? repartition(b)
        : b.type === "paires" ? (b.items || []).map(paire).join("")
          : b.type === "bandeau" ? bandeau(b) : "";
    return '<section class="' + cls + '">' + (b.titre ? "<h3>" + e(b.titre) + "</h3>" : "") + corps + "</section>";
  }

  function travail(d, opts) {
    if (d.brut !== undefined && d.brut !== null) return d.brut;
    var h = (d.avant || "") + kpis(d.kpi);
    var blocs = d.blocs || [];
    var laListe = blocs.filter(function (b) { return b.type === "tableau" && b.liste; })[0];
    if (laListe) {
      var vide = !!opts.vide || !(laListe.lignes || []).length;
      h += '<div class="x-liste-zone">' + carteListe(d, laListe, vide) + (d.detail && !vide ? detail(d.detail) : "") + "</div>";
    }
    var autres = blocs.filter(function (b) { return b !== laListe; });
    if (autres.length) h += '<div class="x-grille">' + autres.map(bloc_).join("") + "</div>";
    return h;
  }

  function pied(d) {
    var moi = d.moi || {}, etat = d.etat || {};
    var h = '<footer class="x-pied"><span>Sorvane ' + e(etat.version) + "</span>";
    if (etat.serveur) h += "<span>" + e(etat.serveur) + "</span>";
    h += "<span>" + (etat.analyse ? "Dernière analyse le " + e(N.dtl(etat.analyse)) : "Aucune analyse") + "</span>";
    if (d.serveurLecture) h += "<span>Console de démonstration — lecture seule</span>";
    var fermees = liste(moi.fermees) ? moi.fermees.length : 0;
    if (moi.role || fermees) {
      h += "<span>Rôle " + e(role(moi.role)) + (fermees ? " · " + fermees + (fermees > 1 ? " catégories protégées" : " catégorie protégée") : "") +
        "</span>";
    }
    return h + "</footer>";
  }

  function rendre(d, actif, opts) {
    d = d || {};
    opts = opts || {};
    var moi = d.moi || {};
    var h = '<div class="x-racine' + (d.lecture ? " lecture" : "") + (moi.test ? " test" : "") + '">';
    if (moi.test) {
      h += '<div class="x-test"><b>Mode test</b><span>— aucun fichier n\'est déplacé</span>' +
        (moi.bascule && peut(d, "Réinitialiser les données de test")
          ? '<button type="button" class="x-lien x-op" data-outil="Réinitialiser les données de test">Réinitialiser les données de test</button>'
          : "") + "</div>";
    }
    h += barre(d, actif);
    h += '<main class="x-principal">' + tete(d) + sousOnglets(actif) + progres(d) + bandeMessage(d) + boite(d) + travail(d, opts) +
      pied(d) + "</main>";
    return h + "</div>";
  }

  return {
    poserEcrans: poserEcrans, rendre: rendre, ajusterTableaux: ajusterTableaux, tableau: tableau, paire: paire, tuile: tuile,
    CADENAS: CADENAS, TONS: TONS, ROLES: ROLES, TERMES: TERMES, e: e
  };
})();
