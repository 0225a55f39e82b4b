// ECRANS: the console's screen list and, for each work screen, the function
// that turns the global state and the screen's loaded page into the screen
// description RENDU draws. No request is made here: the conductor loads, this
// script only describes. Search, card, misplaced files, activity and accounts
// are GED's, the dashboard's body BORD's; they are forwarded to.
var ECRANS = (function () {
  "use strict";
  var NBSP = "\u00a0";

  var LISTE = [
    { id: "recherche", nom: "Rechercher", groupe: "Rechercher" },
    { id: "bord", nom: "Tableau de bord", court: "Vue d'ensemble", groupe: "Tableau de bord" },
    { id: "activite", nom: "Activité par entité", court: "Activité par entité", groupe: "Tableau de bord" },
    { id: "inventaire", nom: "Inventaire des fichiers", court: "Fichiers", groupe: "Inventaire" },
    { id: "egares", nom: "Fichiers égarés", court: "Fichiers égarés", groupe: "Inventaire" },
    { id: "exceptions", nom: "Non analysés", groupe: "Inventaire" },
    { id: "dossiers", nom: "Dossiers et applications", groupe: "Inventaire" },
    { id: "doublons", nom: "Doublons", groupe: "Inventaire" },
    { id: "personnelles", nom: "Données personnelles", groupe: "Données personnelles" },
    { id: "revue", nom: "Revue des décisions", groupe: "Décisions" },
    { id: "lots", nom: "Lots d'archivage", court: "Lots", groupe: "Archivage" },
    { id: "validation", nom: "Contenu du lot", groupe: "Archivage" },
    { id: "archives", nom: "Archives", groupe: "Archivage" },
    { id: "journal", nom: "Journal d'audit", groupe: "Conformité" },
    { id: "audit", nom: "Rapport d'audit", groupe: "Conformité" },
    { id: "comptes", nom: "Comptes et rôles", groupe: "Conformité", reserve: true },
    { id: "fiche", nom: "Fiche du fichier", cache: true },
    { id: "parametres", nom: "Paramètres", cache: true, menu: true, admin: true },
    { id: "apropos", nom: "À propos de Sorvane", cache: true, menu: true }
  ];

  // The decision tabs of the inventory: what leaves, what is held, what stays.
  var ORDRE_DECISIONS = ["archiver", "sensible", "dependant", "a_decider", "garder", "non_qualifie"];

  function j(l, ton) { return { l: l, ton: ton }; }
  var J_NOMS = {
    scan: j("Inventaire", "neutre"), qualification: j("Qualification", "neutre"), lot: j("Constitution de lot", "neutre"),
    validation: j("Validation", "ok"), archivage: j("Archivage", "neutre"), archivage_echec: j("Échec d'archivage", "rgpd"),
    restauration: j("Restitution", "todo"), restauration_refusee: j("Restitution refusée", "rgpd"),
    retour_non_note: j("Retour non noté", "todo"), proprietaire_non_repris: j("Propriétaire non repris", "todo"),
    verification: j("Vérification", "ok"), gel: j("Gel", "rgpd"), politique: j("Politique", "neutre"),
    decision: j("Décision humaine", "dep"), renomme: j("Renommé", "dep"), deplace: j("Déplacé", "dep"),
    modifie: j("Modifié", "neutre"), disparu: j("Disparu", "todo"), revenu: j("Revenu", "ok"), copie: j("Copie", "neutre"),
    jeton: j("Pose des jetons", "neutre"), connexion: j("Connexion", "neutre"), connexion_refusee: j("Connexion refusée", "rgpd"),
    consultation: j("Consultation", "rgpd"), compte: j("Compte", "neutre"), reclassement: j("Reclassement proposé", "dep"),
    installation: j("Installation", "neutre"), rapport: j("Rapport d'audit", "neutre"), "export": j("Export", "neutre"),
    sauvegarde: j("Sauvegarde de l'index", "neutre"), mode_test: j("Mode test activé", "todo"),
    mode_reel: j("Mode test désactivé", "neutre"), mode_test_recopie: j("Données de test réinitialisées", "neutre"),
    invitation: j("Invitation", "neutre"), invitation_acceptee: j("Invitation acceptée", "ok"),
    reinitialisation_demandee: j("Code de réinitialisation", "todo"), connexion_code_demandee: j("Code de connexion", "todo"),
    reinitialisation: j("Mot de passe réinitialisé", "todo"), mot_de_passe: j("Mot de passe changé", "neutre")
  };
  var CONNEXIONS = ["connexion", "connexion_refusee", "connexion_code_demandee", "reinitialisation_demandee", "reinitialisation",
    "mot_de_passe"];
  var ANALYSE = ["scan", "qualification", "renomme", "deplace", "modifie", "disparu", "revenu", "copie", "jeton", "verification"];

  var ROLES = {
    admin: "Admin", direction: "Direction", paie: "Paie", comptabilite: "Comptabilité", dsi: "DSI", lecture: "Lecture"
  };

  var COLLATION = N.COLLATION;
  var PAR_PAGE = 100;

  // ---- Reading what the server sent: anything missing is 0, empty or "".
  function a(t, k) { return t !== null && typeof t === "object" && Object.prototype.hasOwnProperty.call(t, k); }
  function obj(v) { return v !== null && typeof v === "object" && !Array.isArray(v) ? v : {}; }
  function tab(v) { return Array.isArray(v) ? v : []; }
  var num = N.num, texte = N.texte;
  function ou(v) { return texte(v) === "" ? "—" : texte(v); }
  function nb(v) { return N.nb(num(v)); }
  function vol(v) { return N.o(num(v)); }
  function pc(v) { return Math.round(num(v) * 100) + " %"; }
  function seuil(etat) { return etat.seuil === undefined || etat.seuil === null || etat.seuil === "" ? 0.8 : num(etat.seuil); }
  function cherche(liste, cle) { return tab(liste).filter(function (x) { return obj(x).cle === cle; })[0] || {}; }
  function majuscule(t) { t = texte(t); return t ? t.charAt(0).toUpperCase() + t.slice(1) : t; }

  // ---- Who sees what
  function administre(moi) {
    return !!moi && !moi.demo && (moi.mode !== "compte" || moi.role === "admin");
  }

  function liste(etat, moi) {
    var m = obj(moi);
    var vues = LISTE.filter(function (s) {
      if (s.reserve && !m.gereComptes) return false;
      if (s.admin && !administre(moi)) return false;
      if (s.id === "audit" && tab(m.fermees).length > 0) return false;
      return true;
    }).map(function (s) { return Object.assign({}, s); });
    if (!etat) return vues;
    var r = obj(etat.resume);
    var compteurs = {
      personnelles: num(r.sensibles), revue: num(r.aDecider), exceptions: num(r.exceptions), lots: tab(etat.lots).length
    };
    vues.forEach(function (s) {
      if (!a(compteurs, s.id) || !compteurs[s.id]) return;
      s.pastille = compteurs[s.id];
      if (s.id === "personnelles") s.ton = "rgpd";
    });
    return vues;
  }

  // ---- Shared pieces of the list screens
  // The footer and page links of a list: null when everything fits on page 1.
  function pagination(total, page, montres) {
    total = num(total);
    page = Math.max(1, Math.floor(num(page)) || 1);
    montres = num(montres);
    if (total <= montres && page <= 1) return null;
    var premier = (page - 1) * PAR_PAGE + 1;
    var dernier = premier + Math.max(0, montres - 1);
    var nPages = Math.max(1, Math.ceil(total / PAR_PAGE));
    var numeros = [];
    if (nPages <= 7) {
      for (var i = 1; i <= nPages; i++) numeros.push(i);
    } else {
      [1, 2, page - 1, page, page + 1, nPages - 1, nPages].forEach(function (p) {
        if (p >= 1 && p <= nPages && numeros.indexOf(p) < 0) numeros.push(p);
      });
      numeros.sort(function (x, y) { return x - y; });
    }
    var pages = [];
    numeros.forEach(function (p, k) {
      if (k > 0 && p !== numeros[k - 1] + 1) pages.push("…");
      pages.push(p);
    });
    return { de: N.nb(premier) + " à " + N.nb(dernier), sur: N.nb(total), pages: pages, courante: page };
  }

  // The person's sort, else the screen's default: {tri, sens}.
  function ordre(page, defaut, sensDefaut) {
    if (page.tri) return { tri: texte(page.tri), sens: page.sens === "desc" ? "desc" : "asc" };
    return { tri: defaut || "", sens: sensDefaut || "asc" };
  }

  function comparer(va, vb) {
    if (typeof va === "string" || typeof vb === "string") return COLLATION.compare(texte(va), texte(vb));
    return num(va) - num(vb);
  }

  // Sorts a list received whole. `cles` maps each known key to the value it
  // compares (a function of the row, or the row's field of that name); an
  // unknown key keeps the server's order.
  function trierLocal(lignes, tri, sens, cles) {
    var copie = tab(lignes).slice();
    if (!tri || !a(cles, tri)) return copie;
    var v = typeof cles[tri] === "function" ? cles[tri] : function (x) { return obj(x)[cles[tri]]; };
    var signe = sens === "desc" ? -1 : 1;
    return copie.map(function (x, i) { return { x: x, i: i, v: v(x) }; }).sort(function (p, q) {
      return signe * comparer(p.v, q.v) || p.i - q.i;
    }).map(function (p) { return p.x; });
  }

  // A move as {nom, source, cible}: a rename keeps the folder as target, a
  // move between folders shows the whole old folder and what differs in the new.
  function deplacement(avant, apres) {
    avant = texte(avant);
    apres = texte(apres);
    if (avant && apres) {
      var da = N.dossierDe(avant), db = N.dossierDe(apres);
      if (da === db) return { nom: ou(N.nomDe(apres)), source: ou(N.nomDe(avant)), cible: ou(db) };
      var d = N.difference(da, db);
      return { nom: ou(N.nomDe(apres)), source: ou(da), cible: ou(d.fin ? d.b : db) };
    }
    var seul = apres || avant;
    return {
      nom: ou(seul ? N.nomDe(seul) : ""), source: ou(avant ? N.dossierDe(avant) : ""), cible: ou(apres ? N.dossierDe(apres) : "")
    };
  }

  // Where a lot's files are now: {t, ton}.
  function etatLot(lot) {
    var l = obj(lot);
    var n = num(l.n), archives = num(l.archives);
    if (n > 0 && archives >= n) return { t: "Archivé", ton: "ok" };
    if (archives > 0) return { t: "Archivé en partie", ton: "todo" };
    if (n > 0 && num(l.restaures) >= n) return { t: "Restitué", ton: "neutre" };
    if (num(l.valide)) return { t: "Validé", ton: "ok" };
    return { t: "À valider", ton: "todo" };
  }

  // Dollars as spent, never converted.
  function dollars(v) {
    v = num(v);
    if (v > 0 && v < 0.01) return "moins de 0,01 $";
    var t = v.toFixed(2).split(".");
    return N.nb(t[0]) + "," + t[1] + " $";
  }

  var MOIS = ["janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre", "novembre",
    "décembre"];
  function dateLongue(s) {
    var d = new Date(num(s) * 1000);
    return d.getDate() + " " + MOIS[d.getMonth()] + " " + d.getFullYear();
  }

  function decisionCellule(cle) {
    var k = texte(cle) || "non_qualifie";
    var d = a(N.DECISIONS, k) ? N.DECISIONS[k] : { l: k, ton: "neutre" };
    return { b: d.l, ton: d.ton };
  }

  function ext(nom) {
    var t = texte(nom), i = t.lastIndexOf(".");
    return i > 0 && i < t.length - 1 ? t.slice(i) : "";
  }

  // The name cell of every file row.
  function celluleNom(f, sel) {
    f = obj(f);
    var c = { t: texte(f.nom), fort: true, fiche: f.id };
    if (f.masque) c.cadenas = true;
    else if (texte(f.ext)) c.ext = "." + texte(f.ext);
    if (sel) c.sel = true;
    return c;
  }
  function celluleDossier(f) { return { t: texte(obj(f).dossier), mono: true }; }
  function celluleLecture(f) {
    f = obj(f);
    return f.lecture ? { t: N.lecture(f.lecture) } : { t: "—", doux: true };
  }
  function certitude(v) { return num(v) > 0 ? Math.round(num(v) * 100) + " %" : "—"; }

  function nomListe(page) {
    var p = obj(page);
    return tab(p.lignes).length ? tab(p.lignes) : tab(p.fichiers);
  }

  // Whether the reader has the selection tools of the file lists.
  function peutCocher(page) {
    var p = obj(page);
    if (typeof p.peut !== "function") return true;
    return !!(p.peut("Proposer à l'archivage") || p.peut("Garder sur place"));
  }

  // The shared list form: inventaire, personnelles, exceptions and revue.
  function ecranListe(etat, page, o) {
    var p = obj(page);
    var fichiers = nomListe(p);
    var ord = ordre(p, o.tri, o.sens);
    var coches = tab(p.coches);
    var colonnes = o.colonnes.slice(), cocher = peutCocher(p);
    var nonMasques = fichiers.filter(function (f) { return !obj(f).masque; });
    if (cocher) {
      colonnes.unshift({
        t: "", coche: true,
        toutes: nonMasques.length > 0 && nonMasques.every(function (f) { return coches.indexOf(obj(f).id) >= 0; })
      });
    }
    var lignes = fichiers.map(function (f) {
      f = obj(f);
      var cs = o.cellules(f, p.selection !== undefined && p.selection !== null && String(p.selection) === String(f.id));
      if (cocher) cs.unshift(f.masque ? { t: "" } : { coche: coches.indexOf(f.id) >= 0 });
      return cs;
    });
    var d = {
      titre: o.titre, sous: o.sous, kpi: o.kpi, actions: o.actions || [], onglets: o.onglets,
      compte: nb(fichiers.length) + " " + (fichiers.length > 1 ? "fichiers" : "fichier"),
      proteges: num(p.proteges), exporter: texte(p.exporter), recherche: "Rechercher un fichier…",
      filtre: !!(p.filtre || p.motif || p.q),
      blocs: [{
        type: "tableau", liste: true, ouvre: true, triK: ord.tri, sens: ord.sens, colonnes: colonnes, lignes: lignes,
        pagination: pagination(p.total, p.page, fichiers.length)
      }]
    };
    if (p.detail) d.detail = p.detail;
    return d;
  }

  function onglet(t, n, cle, actif) { return { t: t, n: num(n), cle: cle, actif: !!actif }; }

  // ---- Screens
  var E = {};

  E.inventaire = function (etat, page) {
    etat = obj(etat);
    var p = obj(page), r = obj(etat.resume);
    var filtre = texte(p.filtre);
    var nonLu = filtre === "non_analyse";
    var onglets = [onglet("Tous", r.n, "", !filtre)];
    ORDRE_DECISIONS.forEach(function (k) {
      var x = tab(etat.decisions).filter(function (d) { return obj(d).cle === k; })[0];
      if (x) onglets.push(onglet(decisionCellule(k).b, x.n, k, filtre === k));
    });
    if (num(r.exceptions)) onglets.push(onglet("Non analysés", r.exceptions, "non_analyse", nonLu));
    return ecranListe(etat, p, {
      titre: "Inventaire des fichiers", tri: "nom", sens: "asc",
      sous: nb(r.n) + " fichiers · " + nb(r.dossiers) + " dossiers",
      actions: [{ t: "Analyser un dossier", outil: "Analyser", p: true }],
      kpi: [
        { l: "Fichiers", v: nb(r.n), s: nb(r.dossiers) + " dossiers" },
        { l: "Volume", v: vol(r.o) },
        { l: "À archiver", v: vol(r.oArchivables), s: nb(r.archivables) + " fichiers" },
        { l: "Données personnelles", v: nb(r.sensibles), s: "retenus sur place", ton: "rgpd" }
      ],
      onglets: onglets,
      colonnes: [{ t: "Nom", k: "nom" }, { t: "Emplacement", k: "dossier", mono: true }, { t: "Taille", k: "taille", n: true },
        { t: "Modifié", k: "modifie", n: true }, nonLu ? { t: "Raison", k: "lecture" } : { t: "Décision", k: "decision" }],
      cellules: function (f, sel) {
        return [celluleNom(f, sel), celluleDossier(f), { t: N.o(num(f.taille)) }, { t: N.dt(f.modifie) },
          nonLu ? celluleLecture(f) : decisionCellule(f.decision)];
      }
    });
  };

  E.personnelles = function (etat, page) {
    etat = obj(etat);
    var p = obj(page), r = obj(etat.resume);
    var motif = texte(p.motif);
    var motifs = tab(etat.motifs).map(obj);
    return ecranListe(etat, p, {
      titre: "Données personnelles", tri: "nom", sens: "asc",
      sous: nb(r.sensibles) + " fichiers retenus sur place",
      kpi: [{ l: "Fichiers retenus", v: nb(r.sensibles), s: vol(cherche(etat.decisions, "sensible").o), ton: "rgpd" }]
        .concat(motifs.slice(0, 3).map(function (m) { return { l: N.motif(m.cle), v: nb(m.n), s: vol(m.o) }; })),
      onglets: [onglet("Tous", r.sensibles, "", !motif)].concat(motifs.map(function (m) {
        return onglet(N.motif(m.cle), m.n, texte(m.cle), motif === m.cle);
      })),
      colonnes: [{ t: "Nom", k: "nom" }, { t: "Emplacement", k: "dossier", mono: true }, { t: "Ce qui a été trouvé", k: "motifs" },
        { t: "Taille", k: "taille", n: true }, { t: "Modifié", k: "modifie", n: true }],
      cellules: function (f, sel) {
        return [celluleNom(f, sel), celluleDossier(f),
          { badges: tab(f.motifs).map(function (m) { return { b: N.motif(m), ton: "rgpd" }; }) },
          { t: N.o(num(f.taille)) }, { t: N.dt(f.modifie) }];
      }
    });
  };

  E.exceptions = function (etat, page) {
    etat = obj(etat);
    var p = obj(page), r = obj(etat.resume);
    var filtre = texte(p.filtre);
    var raisons = tab(etat.nonAnalyses).map(obj);
    return ecranListe(etat, p, {
      titre: "Non analysés", tri: "nom", sens: "asc",
      sous: nb(r.exceptions) + " fichiers · " + vol(r.oNonAnalyses) + " · texte non contrôlé",
      kpi: [{ l: "Non analysés", v: nb(r.exceptions), s: vol(r.oNonAnalyses), ton: "todo" }]
        .concat(raisons.slice(0, 3).map(function (x) { return { l: N.lecture(x.cle), v: nb(x.n), s: vol(x.o) }; })),
      onglets: [onglet("Tous", r.exceptions, "", !filtre)].concat(raisons.map(function (x) {
        return onglet(N.lecture(x.cle), x.n, texte(x.cle), filtre === x.cle);
      })),
      colonnes: [{ t: "Nom", k: "nom" }, { t: "Emplacement", k: "dossier", mono: true }, { t: "Raison", k: "lecture" },
        { t: "Taille", k: "taille", n: true }, { t: "Décision", k: "decision" }],
      cellules: function (f, sel) {
        return [celluleNom(f, sel), celluleDossier(f), celluleLecture(f), { t: N.o(num(f.taille)) }, decisionCellule(f.decision)];
      }
    });
  };

  E.revue = function (etat, page) {
    etat = obj(etat);
    var p = obj(page), r = obj(etat.resume);
    var s = pc(seuil(etat));
    var d = ecranListe(etat, p, {
      titre: "Revue des décisions", tri: "certitude", sens: "asc",
      sous: nb(r.aDecider) + " fichiers sous le seuil de " + s,
      kpi: [
        { l: "À décider", v: nb(r.aDecider), s: "sous le seuil", ton: "todo" },
        { l: "Volume", v: vol(cherche(etat.decisions, "a_decider").o) },
        { l: "Seuil de certitude", v: s, s: etat.dov ? "Dov configuré" : "Dov absent — classement local" }
      ],
      colonnes: [{ t: "Nom", k: "nom" }, { t: "Emplacement", k: "dossier", mono: true }, { t: "Nature", k: "nature" },
        { t: "Certitude", k: "certitude", n: true }, { t: "Proposé", k: "decision" }],
      cellules: function (f, sel) {
        return [celluleNom(f, sel), celluleDossier(f), { t: N.etiq(f.etiquette) }, { t: certitude(f.certitude) },
          decisionCellule(f.decision)];
      }
    });
    d.actionsSelection = ["Proposer à l'archivage", "Garder sur place"];
    return d;
  };

  E.doublons = function (etat, page) {
    var p = obj(page);
    var groupes = tab(p.groupes).map(obj);
    var total = num(p.n);
    var ord = ordre(p, "perdu", "desc");
    var avec = total > 0 || groupes.length > 0;
    var sous = !avec ? "recherche non lancée" : nb(total) + " groupes · " + nb(p.copies) + " exemplaires en trop" +
      (groupes.length < total ? " · les " + nb(groupes.length) + " plus coûteux" : "");
    return {
      titre: "Doublons", sous: sous,
      actions: [{ t: "Chercher les doublons", outil: "Doublons", p: true }],
      kpi: avec ? [{ l: "Groupes identiques", v: nb(total) }, { l: "Exemplaires en trop", v: nb(p.copies) },
        { l: "Récupérable", v: vol(p.o) }] : [],
      compte: nb(groupes.length) + " des " + nb(total) + " groupes",
      exporter: groupes.length ? texte(p.exporter) : "",
      blocs: [{
        type: "tableau", liste: true, triK: ord.tri, sens: ord.sens,
        colonnes: [{ t: "Fichier" }, { t: "Copies", k: "copies", n: true }, { t: "Taille", k: "taille", n: true },
          { t: "En trop", k: "perdu", n: true }, { t: "Où" }],
        lignes: groupes.map(function (g) {
          var c = { t: texte(g.nom), fort: true };
          if (ext(g.nom)) c.ext = ext(g.nom);
          return [c, { t: nb(g.copies) }, { t: vol(g.taille) }, { t: vol(g.perdu) }, { lignes: tab(g.chemins).map(texte) }];
        }),
        pagination: pagination(total, p.page, groupes.length)
      }]
    };
  };

  E.audit = function (etat) {
    etat = obj(etat);
    var r = obj(etat.resume), cout = obj(etat.cout), db = obj(etat.doublons);
    var blocs = [];
    if (cout.chiffrable) {
      blocs.push({ type: "bandeau", titre: "Coût du stockage", items: [
        [texte(cout.nomActuel) || "stockage actuel", N.euro(cout.coutActuel) + " / an"],
        [texte(cout.nomArchive) || "archive froide", N.euro(cout.coutArchive) + " / an"],
        ["Économie annuelle", N.euro(cout.economie) + " / an"]
      ] });
    } else {
      var raison = cout.memeDisque ? "même disque, aucune place libérée" : !cout.connu ? "prix du stockage non renseigné"
        : !cout.supprimable ? "stockage déjà payé" : "moins de 1 € par an";
      blocs.push({ type: "alerte", html: "<b>Économie non chiffrée</b> — " + N.esc(raison) });
    }
    var tranches = tab(etat.tranches).map(obj);
    var volume = tranches.reduce(function (s, t) { return s + num(t.o); }, 0);
    if (tranches.some(function (t) { return num(t.n) > 0 || num(t.o) > 0; })) {
      blocs.push({ type: "repartition", titre: "Ancienneté des fichiers", entetes: ["Âge", "Fichiers", "Volume", "% du volume"],
        items: tranches.map(function (t) {
          return { l: texte(t.cle), a: num(t.n), b: num(t.o), pc: volume > 0 ? num(t.o) / volume * 100 : 0,
            ton: num(t.depuis) >= 5 ? "arch" : "" };
        }) });
    }
    if (num(db.groupes)) {
      blocs.push({ type: "bandeau", titre: "Doublons", items: [["Groupes de fichiers identiques", nb(db.groupes)],
        ["Exemplaires en trop", nb(db.copies)], ["Récupérable", vol(db.o)]] });
    }
    var retentions = tab(etat.retentions).map(obj);
    if (retentions.length) {
      blocs.push({ type: "tableau", titre: "Durées de conservation par nature",
        colonnes: [{ t: "Nature" }, { t: "Fichiers", n: true }, { t: "Volume", n: true }, { t: "Conservation" }, { t: "Fondement" }],
        lignes: retentions.map(function (x) {
          return [N.etiq(x.etiquette), nb(x.n), vol(x.o), nb(x.annees) + " ans", { t: texte(x.fondement), doux: true }];
        }) });
    }
    return {
      titre: "Rapport d'audit", sous: "livrable client",
      kpi: [
        { l: "Fichiers analysés", v: nb(r.n), s: vol(r.o) },
        { l: "Peut sortir du stockage actif", v: vol(r.oArchivables), s: nb(r.archivables) + " fichiers" },
        { l: "Données personnelles", v: nb(r.sensibles), s: "retenus sur place", ton: "rgpd" },
        { l: "Dort depuis 5 ans", v: Math.round(N.dort(tranches) * 100) + NBSP + "%", s: "du volume" }
      ],
      actions: [{ t: "Ouvrir le rapport", lien: "api/rapport", nouvel: true, p: true },
        { t: "Télécharger (HTML)", lien: "api/rapport?telecharger=1" }, { t: "Télécharger (CSV)", lien: "api/rapport?format=csv" }],
      blocs: blocs
    };
  };

  function typeDominant(d) {
    if (d.masque) return "";
    if (d.applicatif) return "Application";
    var t = texte(d.type);
    return t.charAt(0) === "." ? t : majuscule(t);
  }
  var CLES_DOSSIERS = { chemin: "chemin", n: "n", o: "o", acces: function (d) { return num(obj(d).acces); }, type: function (d) {
    return typeDominant(obj(d));
  } };

  E.dossiers = function (etat, page) {
    etat = obj(etat);
    var p = obj(page), r = obj(etat.resume);
    var tous = tab(p.dossiers).map(obj);
    var ord = ordre(p, "o", "desc");
    var apps = tous.filter(function (d) { return d.applicatif; });
    var somme = function (l) { return l.reduce(function (s, d) { return s + num(d.o); }, 0); };
    return {
      titre: "Dossiers et applications",
      sous: nb(tous.length) + " dossiers · " + nb(apps.length) + " applicatifs",
      kpi: [{ l: "Dossiers", v: nb(tous.length), s: vol(somme(tous)) }, { l: "Applications", v: nb(apps.length), s: vol(somme(apps)) },
        { l: "Fichiers liés à une application", v: nb(r.dependants) }],
      compte: nb(tous.length) + " dossiers",
      exporter: tous.length ? "api/dossiers?format=csv" : "",
      blocs: [{
        type: "tableau", liste: true, triK: ord.tri, sens: ord.sens,
        colonnes: [{ t: "Dossier", k: "chemin" }, { t: "Fichiers", k: "n", n: true }, { t: "Volume", k: "o", n: true },
          { t: "Type dominant", k: "type" }, { t: "Dernier accès", k: "acces", n: true }, { t: "Décision" }],
        lignes: trierLocal(tous, ord.tri, ord.sens, CLES_DOSSIERS).map(function (d) {
          var c = { t: texte(d.chemin), fort: true };
          if (d.masque) c.cadenas = true;
          var cellules = [c, { t: nb(d.n) }, { t: vol(d.o) }, { t: typeDominant(d) }, { t: N.dt(d.acces) },
            d.decision ? decisionCellule(d.decision) : { t: "" }];
          return { cellules: cellules, ref: texte(d.chemin) };
        })
      }]
    };
  };

  var CLES_LOTS = { nom: "nom", cree: "cree", n: "n", o: "o", destination: "destination", validePar: "validePar", valide: "valide" };

  E.lots = function (etat, page) {
    etat = obj(etat);
    var p = obj(page);
    var lots = tab(etat.lots).map(obj);
    var fichiers = lots.reduce(function (s, l) { return s + num(l.n); }, 0);
    var octets = lots.reduce(function (s, l) { return s + num(l.o); }, 0);
    var attente = lots.filter(function (l) { return !num(l.valide); });
    var compte = N.pluriel(lots.length, "lot");
    // No default order: the key "-" marks every keyed column sortable and none sorted.
    var ord = ordre(p, "-", "asc");
    return {
      titre: "Lots d'archivage", sous: compte + " · " + nb(fichiers) + " fichiers · " + vol(octets),
      actions: [{ t: "Nouveau lot", p: true }, { t: "Valider" }, { t: "Archiver" }],
      kpi: [
        { l: "Lots", v: nb(lots.length), s: nb(fichiers) + " fichiers" },
        { l: "En attente de validation", v: nb(attente.length), s: vol(attente.reduce(function (s, l) { return s + num(l.o); }, 0)),
          ton: attente.length ? "todo" : "" },
        { l: "Archivés", v: nb(lots.reduce(function (s, l) { return s + num(l.archives); }, 0)),
          s: vol(lots.reduce(function (s, l) { return s + num(l.archivesO); }, 0)) }
      ],
      compte: compte,
      blocs: [{
        type: "tableau", liste: true, ouvre: true, triK: ord.tri, sens: ord.sens,
        colonnes: [{ t: "Lot", k: "nom" }, { t: "Créé", k: "cree", n: true }, { t: "Fichiers", k: "n", n: true },
          { t: "Volume", k: "o", n: true }, { t: "Destination", k: "destination", mono: true }, { t: "Validé par", k: "validePar" },
          { t: "Validé le", k: "valide", n: true }, { t: "État" }],
        lignes: trierLocal(lots, ord.tri, ord.sens, CLES_LOTS).map(function (l) {
          var e = etatLot(l);
          return { ref: texte(l.id), cellules: [{ t: texte(l.nom), fort: true }, { t: N.dtl(l.cree) }, { t: nb(l.n) }, { t: vol(l.o) },
            { t: texte(l.destination), mono: true }, { t: ou(l.validePar) }, { t: num(l.valide) ? N.dtl(l.valide) : "—" },
            { b: e.t, ton: e.ton }] };
        })
      }]
    };
  };

  function empreinte(h) {
    h = texte(h);
    return h.length > 8 ? h.slice(0, 4) + "…" + h.slice(-4) : h || "—";
  }

  E.validation = function (etat, page) {
    etat = obj(etat);
    var p = obj(page);
    var lot = obj(p.lot);
    var valide = !!num(lot.valide);
    var actions = [{ t: "Valider", p: !valide }, { t: "Archiver", p: valide }, { t: "Restituer" }, { t: "Vérifier" }];
    if (!texte(lot.nom)) return { titre: "Contenu du lot", sous: "aucun lot", actions: actions };
    var complet = tab(etat.lots).map(obj).filter(function (l) { return String(l.id) === String(lot.id); })[0] || lot;
    var e = etatLot(Object.assign({}, complet, lot, { archives: complet.archives, restaures: complet.restaures }));
    var fichiers = tab(p.fichiers).map(obj);
    var ord = ordre(p, "nom", "asc");
    var d = {
      titre: "Lot " + texte(lot.nom),
      sous: [nb(lot.n) + " fichiers", vol(lot.o), "destination " + ou(lot.destination)].join(" · "),
      actions: actions,
      kpi: [
        { l: "État", v: e.t, s: valide ? "le " + N.dtl(lot.valide) : "créé le " + N.dtl(lot.cree), ton: e.ton === "todo" ? "todo" : "" },
        { l: "Fichiers", v: nb(lot.n), s: vol(lot.o) },
        { l: "Validé par", v: ou(lot.validePar) },
        { l: "Destination", v: ou(lot.destination) }
      ],
      compte: nb(fichiers.length) + " fichiers",
      proteges: num(p.proteges), exporter: texte(p.exporter),
      blocs: [{
        type: "tableau", liste: true, ouvre: true, triK: ord.tri, sens: ord.sens,
        colonnes: [{ t: "Nom", k: "nom" }, { t: "Emplacement", k: "dossier", mono: true }, { t: "Nature", k: "nature" },
          { t: "Taille", k: "taille", n: true }, { t: "Modifié", k: "modifie", n: true }, { t: "Empreinte", mono: true }],
        lignes: fichiers.map(function (f) {
          var sel = p.selection !== undefined && p.selection !== null && String(p.selection) === String(f.id);
          return [celluleNom(f, sel), celluleDossier(f), { t: N.etiq(f.etiquette) }, { t: N.o(num(f.taille)) }, { t: N.dt(f.modifie) },
            { t: empreinte(f.empreinte), mono: true }];
        }),
        pagination: pagination(p.total !== undefined && p.total !== null ? p.total : lot.n, p.page, fichiers.length)
      }]
    };
    if (p.detail) d.detail = p.detail;
    return d;
  };

  function protege(x) { return texte(obj(x).detail).indexOf("Document protégé") === 0; }

  E.archives = function (etat, page) {
    etat = obj(etat);
    var p = obj(page);
    var entrees = tab(p.entrees).map(obj);
    var enArchive = tab(etat.lots).map(obj).filter(function (l) { return num(l.archives) > 0; });
    var ord = ordre(p, "quand", "desc");
    return {
      titre: "Archives", sous: nb(p.n) + " fichiers dans le dépôt froid · " + vol(p.o),
      actions: [{ t: "Vérifier l'intégrité", outil: "Vérifier" }, { t: "Restituer" }],
      kpi: [{ l: "Fichiers archivés", v: nb(p.n) }, { l: "Volume", v: vol(p.o) },
        { l: "Lots en archive", v: nb(enArchive.length),
          s: enArchive.length ? enArchive.slice(0, 2).map(function (l) { return texte(l.nom); }).join(" · ") : "aucun" }],
      compte: nb(entrees.length) + " fichiers",
      exporter: num(p.n) ? texte(p.exporter) : "",
      blocs: [{
        type: "tableau", liste: true, triK: ord.tri, sens: ord.sens,
        colonnes: [{ t: "Nom" }, { t: "Retiré de", k: "avant", mono: true }, { t: "Déposé dans", k: "apres", mono: true },
          { t: "Quand", k: "quand", n: true }, { t: "Par", k: "qui" }],
        lignes: entrees.map(function (x) {
          var nom, de, vers;
          if (protege(x)) {
            nom = { t: texte(x.detail), fort: true, cadenas: true };
            de = { t: ou(x.avant), doux: true, mono: true };
            vers = { t: ou(x.apres), mono: true };
          } else {
            var m = deplacement(x.avant, x.apres);
            nom = { t: N.nomDe(texte(x.apres) || texte(x.avant)) || "—", fort: true };
            if (ext(nom.t)) nom.ext = ext(nom.t);
            de = { t: m.source, doux: true, mono: true };
            vers = { t: m.cible, mono: true };
          }
          if (num(x.fichier)) nom.fiche = x.fichier;
          return [nom, de, vers, { t: N.dtl(x.quand) }, { t: ou(x.qui) }];
        }),
        pagination: pagination(p.n, p.page, entrees.length)
      }]
    };
  };

  // The journal's counts: the whole total, the sign-ins, the listed activity
  // and the other kinds by count (the first being the dominant one).
  function totauxJournal(compte) {
    compte = obj(compte);
    var tout = 0, connexions = 0, autres = [];
    Object.keys(compte).forEach(function (k) {
      var n = num(compte[k]);
      tout += n;
      if (CONNEXIONS.indexOf(k) >= 0) connexions += n;
      else autres.push({ cle: k, n: n });
    });
    autres.sort(function (x, y) { return y.n - x.n || (x.cle < y.cle ? -1 : x.cle > y.cle ? 1 : 0); });
    return { tout: tout, connexions: connexions, activite: tout - connexions, autres: autres,
      dominant: autres.length ? autres[0].cle : "" };
  }

  function nomJournal(k) { return a(J_NOMS, k) ? J_NOMS[k] : { l: texte(k), ton: "neutre" }; }

  E.journal = function (etat, page) {
    etat = obj(etat);
    var p = obj(page);
    var compte = a(p, "compte") && p.compte !== null ? obj(p.compte) : obj(etat.journal);
    var t = totauxJournal(compte);
    var quoi = texte(p.quoi);
    var onglets = [onglet("Activité", t.activite, "", !quoi)].concat(t.autres.map(function (x) {
      return onglet(nomJournal(x.cle).l, x.n, x.cle, quoi === x.cle);
    }));
    if (t.connexions) onglets.push(onglet("Connexions", t.connexions, "connexions", quoi === "connexions"));
    onglets.push(onglet("Tout", t.tout, "tout", quoi === "tout"));
    var entrees = tab(p.entrees).map(obj);
    var ord = ordre(p, "quand", "desc");
    var liste_ = p.total !== undefined && p.total !== null ? num(p.total) : t.activite;
    return {
      titre: "Journal d'audit", sous: nb(t.tout) + " entrées",
      kpi: [{ l: "Entrées", v: nb(t.tout) }, { l: "Archivages", v: nb(compte.archivage) }, { l: "Restitutions", v: nb(compte.restauration) },
        { l: "Décisions humaines", v: nb(compte.decision) }],
      onglets: onglets, filtre: !!quoi,
      compte: nb(entrees.length) + " entrées", exporter: texte(p.exporter),
      blocs: [{
        type: "tableau", liste: true, ouvre: true, triK: ord.tri, sens: ord.sens,
        colonnes: [{ t: "Quand", k: "quand", n: true }, { t: "Quoi", k: "quoi" }, { t: "Qui", k: "qui" }, { t: "Fichier" },
          { t: "De", k: "avant", mono: true }, { t: "Vers", k: "apres", mono: true }],
        lignes: entrees.map(function (x) { return ligneJournal(x, t.dominant); }),
        pagination: pagination(liste_, p.page, entrees.length)
      }]
    };
  };

  function ligneJournal(x, dominant) {
    var jn = nomJournal(x.quoi);
    var quoi = x.quoi === dominant || (jn.ton !== "rgpd" && jn.ton !== "todo") ? { t: jn.l } : { b: jn.l, ton: jn.ton };
    if (x.test) { quoi.pill = "test"; }
    var qui = texte(x.qui) ? { t: texte(x.qui) } : { t: ANALYSE.indexOf(x.quoi) >= 0 ? "Analyse" : "—", doux: true };
    var fichier, de, vers;
    if (protege(x)) {
      fichier = { t: texte(x.detail), cadenas: true };
      de = { t: ou(x.avant), mono: true };
      vers = { t: ou(x.apres), mono: true };
    } else if (texte(x.avant) || texte(x.apres)) {
      var m = deplacement(x.avant, x.apres);
      fichier = { t: m.nom };
      de = { t: texte(x.avant) ? m.source : "—", mono: true };
      vers = { t: texte(x.apres) ? m.cible : "—", mono: true };
    } else {
      var det = texte(x.detail);
      fichier = { t: a(N.DECISIONS, det) ? N.DECISIONS[det].l : det || "—", doux: true };
      de = { t: "—", mono: true };
      vers = { t: "—", mono: true };
    }
    if (num(x.fichier) && !fichier.doux) fichier.fiche = x.fichier;
    return [{ t: N.dtl(x.quand) }, quoi, qui, fichier, de, vers];
  }

  function paires(titre, items, moitie) { return { type: "paires", titre: titre, items: items, moitie: moitie }; }
  function euroTo(v) { return v === undefined || v === null || v === "" ? "—" : N.euro(v) + " / To / an"; }
  function ouiNon(v) { return v ? "Oui" : "Non"; }

  E.parametres = function (etat, page) {
    var d = obj(obj(page).donnees);
    var pol = obj(d.politique), dov = obj(d.dov), der = d.dov && d.dov.derniere ? obj(d.dov.derniere) : null;
    var ix = obj(d.index), co = obj(d.courrier), cout = obj(d.cout);
    var plafond = num(dov.plafondDollars) > 0 ? dollars(dov.plafondDollars) : "aucun";
    var blocs = [];
    blocs.push(paires("Politique", [["Nom", ou(pol.nom)], ["Seuil de certitude", pc(pol.seuil)],
      ["Âge minimum avant archivage", nb(pol.ageMinimumJours) + " jours"], ["Taille minimale", vol(pol.tailleMinimale)],
      ["IBAN seul retenu", ouiNon(pol.ibanSeulBloque)]]));
    blocs.push(paires("Dov — dernière analyse", der ? [["Terminée", N.dtl(der.fin)], ["Fichiers qualifiés", nb(der.fichiers)],
      ["Appels à Dov", nb(der.appels)], ["Jetons", nb(der.jetons)], ["Coût estimé", dollars(der.dollars)],
      ["Plafond par analyse", plafond], ["Plafond atteint", der.plafondAtteint ? "Oui" : "Non", der.plafondAtteint ? "warn" : ""]]
      : [["Dernière analyse", "aucune"], ["Plafond par analyse", plafond]]));
    blocs.push({ type: "tableau", titre: "Nature d'après", moitie: true, colonnes: [{ t: "Source" }, { t: "Fichiers", n: true }],
      lignes: (der ? tab(der.sources) : []).map(function (s) { s = obj(s); return [ou(s.source), nb(s.n)]; }) });
    blocs.push(paires("Index", [["Fichier", ou(ix.chemin), "mono"], ["Taille", vol(ix.o)], ["Modifié", N.dtl(ix.modifie)]]));
    var voie = co.hote ? "SMTP " + texte(co.hote) + ":" + texte(co.port) : co.relais ? "Relais Sorvane" : "Aucune";
    var mail = [["Voie", voie], ["État", co.disponible ? "Prêt" : "Envoi de mail non configuré"]];
    if (co.hote) {
      mail.push(["Sécurité", ou(texte(co.securite).toUpperCase())], ["Utilisateur", ou(co.utilisateur)],
        ["Expéditeur", ou(co.expediteur)], ["Mot de passe", co.mdp ? "Enregistré" : "Aucun"]);
    }
    blocs.push(paires("Envoi des mails", mail));
    blocs.push({ type: "tableau", titre: "Durées de conservation", moitie: true, colonnes: [{ t: "Nature" }, { t: "Durée" }],
      lignes: tab(pol.durees).map(function (x) { x = obj(x); return [ou(x.nature), num(x.ans) ? nb(x.ans) + " ans" : "—"]; }) });
    var prix = (cout.actuelToAn !== undefined && cout.actuelToAn !== null && num(cout.actuelToAn) > 0) || cout.memeDisque;
    blocs.push(paires("Coût du stockage", prix ? [["Stockage actuel", ou(cout.actuelNom)], ["Prix actuel", euroTo(cout.actuelToAn)],
      ["Facturé au volume", ouiNon(cout.auVolume)], ["Archive", ou(cout.archiveNom)], ["Prix de l'archive", euroTo(cout.archiveToAn)],
      ["Même disque", ouiNon(cout.memeDisque)]] : [["Prix du stockage", "non renseigné"]]));
    var doux = function (v) { return texte(v) ? { t: texte(v) } : { t: "—", doux: true }; };
    blocs.push({ type: "tableau", titre: "Dossier analysé et destinations",
      colonnes: [{ t: "Rôle" }, { t: "Chemin", mono: true }, { t: "Support" }, { t: "Délai d'accès" }],
      lignes: [["Dossier analysé", { t: ou(d.racine), mono: true }, doux(""), doux("")]].concat(tab(d.destinations).map(function (x) {
        x = obj(x);
        return ["Destination", { t: ou(x.chemin), mono: true }, doux(x.support), doux(x.delai)];
      })) });
    blocs.push({ type: "tableau", titre: "Cloisonnement", moitie: true,
      colonnes: [{ t: "Catégorie protégée" }, { t: "Rôles qui l'ouvrent" }],
      lignes: tab(d.cloisonnement).map(function (x) {
        x = obj(x);
        return [majuscule(x.categorie), tab(x.roles).map(function (r) { return a(ROLES, r) ? ROLES[r] : texte(r); }).join(", ")];
      }) });
    blocs.push({ type: "tableau", titre: "Dossiers exclus", moitie: true, colonnes: [{ t: "Motif", mono: true }],
      lignes: tab(d.exclusions).map(function (x) { return [{ t: texte(x), mono: true }]; }) });
    return {
      titre: "Paramètres", sous: texte(pol.nom),
      actions: [{ t: "Sauvegarder l'index", p: true }, { t: "Envoi des mails" }],
      blocs: blocs
    };
  };

  E.apropos = function (etat, page) {
    var d = obj(obj(page).donnees);
    return {
      titre: "À propos de Sorvane", sous: "version " + texte(d.version),
      blocs: [
        paires("Programme", [["Version", ou(d.version)], ["Éditeur", ou(d.editeur)], ["Empreinte SHA-256", ou(d.empreinte), "mono"],
          ["Compilé avec", ou(d.go)]]),
        { type: "tableau", titre: "Composants", colonnes: [{ t: "Composant", mono: true }, { t: "Version", mono: true }, { t: "Licence" }],
          lignes: tab(d.composants).map(function (c) {
            c = obj(c);
            return [{ t: texte(c.nom), mono: true }, { t: ou(c.version), mono: true }, texte(c.licence)];
          }) }
      ]
    };
  };

  E.bord = function (etat, page) {
    etat = obj(etat);
    var p = obj(page);
    var d = {
      titre: "Tableau de bord", sous: num(etat.analyse) ? "analyse du " + dateLongue(etat.analyse) : "aucune analyse",
      actions: [{ t: "Analyser un dossier", outil: "Analyser", p: true }]
    };
    var entites = tab(p.entites).map(texte).filter(Boolean);
    if (entites.length >= 2) {
      d.choix = { cle: "entite", libelle: "Entité", valeur: texte(p.entite),
        options: [{ v: "", t: "Toutes" }].concat(entites.map(function (x) { return { v: x, t: x }; })) };
    }
    if (typeof BORD === "object" && BORD && typeof BORD.rendre === "function") {
      var source = p.entite && p.etatEntite ? p.etatEntite : etat;
      d.brut = texte(BORD.rendre(source, typeof p.peut === "function" ? !!p.peut("Nouveau lot") : true));
    }
    return d;
  };

  // Screens drawn by GED: a missing member gives an empty screen with its title.
  function titreDe(id) { return (LISTE.filter(function (s) { return s.id === id; })[0] || {}).nom || ""; }
  function versGED(id, membre, avecLecteur) {
    return function (etat, page) {
      var g = typeof GED === "object" && GED ? GED : null;
      if (!g || typeof g[membre] !== "function") return { titre: titreDe(id) };
      return avecLecteur ? g[membre](etat, page, obj(page).moi) : g[membre](etat, page);
    };
  }
  E.recherche = versGED("recherche", "recherche");
  E.fiche = versGED("fiche", "fiche");
  E.egares = versGED("egares", "egares");
  E.activite = versGED("activite", "activite");
  E.comptes = versGED("comptes", "comptesEcran", true);

  return {
    LISTE: LISTE, liste: liste, E: E, administre: administre,
    ORDRE_DECISIONS: ORDRE_DECISIONS, J_NOMS: J_NOMS, CONNEXIONS: CONNEXIONS, ANALYSE: ANALYSE, ROLES: ROLES,
    pagination: pagination, trierLocal: trierLocal, deplacement: deplacement, etatLot: etatLot, dollars: dollars,
    totauxJournal: totauxJournal, dateLongue: dateLongue
  };
})();
