// The console's conductor: it owns the page's state (reader, global state,
// current screen and its data), loads each screen from the address fragment,
// draws it through RENDU, runs the operations of OUTILS with their dialogs and
// follows the server's background task. It defines no global and attaches no
// handler to drawn elements: every event is taken by delegation on the mount
// point (and on the page's own floating layers).
(function () {
  "use strict";

  var app = document.getElementById("app");
  if (!app) return;

  // ---- State
  var S = {
    etat: null, etatLu: 0, ecran: "bord", page: {}, params: {}, enCours: 0, moi: null, ctx: {},
    prefs: null, prefsGardees: false, generation: 0,
    cx: cxDefaut(), cxInfo: null, carte: false,
    coches: [], derniere: null, description: null, menu: null, menuClavier: 0, pas: 0,
    pk: { q: "", i: 0, res: null, construction: null }, pkNum: 0, pkMinuteur: null, signalMin: null, avantAide: null,
    boite: null, message: null, tache: null, annonce: 0,
    sondage: null, premierSondage: true, minuteur: null, voileMin: null, ecransVus: [],
    depart: null  // the start requests asked beside the first-run check
  };
  var couches = {};

  function cxDefaut() {
    return { vue: "connexion", erreur: "", info: "", email: "", garder: false, googleAttente: false };
  }

  function Deconnecte() { this.message = "session terminée"; }
  function EnConstruction(corps) { this.corps = corps; this.message = "index de recherche en construction"; }
  // An answer that arrived for an earlier reader: dropped without a word.
  function Perime() { this.message = "réponse périmée"; }

  function existe(nom) { return typeof window[nom] === "object" && window[nom] !== null; }
  var texte = N.texte;
  function longueur(t) { return Array.from(texte(t)).length; }
  function objet(v) { return v !== null && typeof v === "object" && !Array.isArray(v) ? v : null; }

  // ---- Requests
  var lireJSON = N.lireJSON;

  // GET a relative address for JSON, with the signals of a lost session and of
  // a search index under construction.
  function jsonDe(adresse) {
    var gen = S.generation;
    return N.appel(adresse).then(function (r) {
      if (gen !== S.generation) throw new Perime();
      var t = r.texte, j = r.json;
      if (r.statut === 401 && j.ok && objet(j.v) && j.v.mode === "compte") {
        S.moi = null;
        throw new Deconnecte();
      }
      if (r.statut === 503 && j.ok && objet(j.v) && j.v.construction === true) throw new EnConstruction(j.v);
      if (!r.ok) {
        var court = t.trim();
        var ligne = (r.statut + " " + texte(r.statutTexte)).trim();
        var refus = new Error(r.statut === 401 || r.statut === 503 || !court || longueur(court) >= 200 ? ligne : court);
        refus.statut = r.statut;
        throw refus;
      }
      if (!j.ok) throw new Error("réponse illisible de " + adresse.split("?")[0]);
      return j.v;
    });
  }

  // POST a JSON body; resolves {status, ok, texte, j} (j: the parsed object, or
  // null), or rejects with Perime when the reader changed on the way.
  function poster(adresse, corps, entetes) {
    var gen = S.generation;
    return N.appel(adresse, "POST", corps === undefined ? {} : corps, entetes).then(function (r) {
      if (gen !== S.generation) throw new Perime();
      return { status: r.statut, ok: r.ok, texte: r.texte.trim(), j: r.objet };
    });
  }

  // ---- Address
  function lireAdresse() {
    var f = location.hash.replace(/^#/, "") || "bord";
    var i = f.indexOf("?");
    var id = (i < 0 ? f : f.slice(0, i)) || "bord";
    var params = {};
    if (i >= 0) new URLSearchParams(f.slice(i + 1)).forEach(function (v, k) { params[k] = v; });
    var n = parseInt(params.page, 10);
    params.page = isNaN(n) || n === 0 ? 1 : n;
    return { id: id, params: params };
  }

  function remplacerAdresse(fragment) {
    history.replaceState(history.state, "", location.pathname + (fragment ? "#" + fragment : ""));
  }

  // ---- Lists sorted by the server
  function f(cle, v) { return [cle, v]; }
  var LISTES = {
    inventaire: { route: "api/fichiers", tri: "nom", sens: "asc", filtres: function (p) {
      var r = [];
      if (p.filtre === "non_analyse") r.push(f("nonlu", "1"));
      else if (p.filtre) r.push(f("decision", p.filtre));
      if (p.q) r.push(f("q", p.q));
      return r;
    } },
    personnelles: { route: "api/fichiers", tri: "nom", sens: "asc", filtres: function (p) {
      var r = [f("sensible", "1")];
      if (p.motif) r.push(f("motif", p.motif));
      if (p.q) r.push(f("q", p.q));
      return r;
    } },
    exceptions: { route: "api/fichiers", tri: "nom", sens: "asc", filtres: function (p) {
      var r = [f("nonlu", "1")];
      if (p.filtre) r.push(f("lecture", p.filtre));
      if (p.q) r.push(f("q", p.q));
      return r;
    } },
    revue: { route: "api/fichiers", tri: "certitude", sens: "asc", filtres: function (p) {
      var r = [f("decision", "a_decider")];
      if (p.q) r.push(f("q", p.q));
      return r;
    } },
    validation: { route: "api/lot", tri: "nom", sens: "asc", filtres: function (p) {
      return p.lotID ? [f("id", p.lotID)] : [];
    } },
    archives: { route: "api/archives", tri: "quand", sens: "desc", filtres: function () { return []; } },
    journal: { route: "api/journal", tri: "quand", sens: "desc", filtres: function (p) {
      return p.quoi ? [f("quoi", p.quoi)] : [];
    } },
    doublons: { route: "api/doublons", tri: "perdu", sens: "desc", filtres: function () { return []; } }
  };

  // The address of a screen's list: its filters, its sort, then the offset of
  // the page, or the CSV export (with the checked ids when given).
  function adresseListe(ecran, p, csv, ids) {
    var l = LISTES[ecran];
    var q = new URLSearchParams();
    l.filtres(p).forEach(function (x) { q.append(x[0], x[1]); });
    if (p.tri) {
      q.append("tri", p.tri);
      q.append("sens", p.sens === "desc" ? "desc" : "asc");
    } else {
      q.append("tri", l.tri);
      q.append("sens", l.sens);
    }
    if (csv) {
      q.append("format", "csv");
      if (ids && ids.length) q.append("ids", ids.join(","));
    } else if (p.page > 1) {
      q.append("decalage", String((p.page - 1) * 100));
    }
    return l.route + "?" + q.toString();
  }

  // ---- Search parameters
  function paramsRecherche(p) {
    var q = new URLSearchParams();
    ["q", "nature", "theme", "proprietaire"].forEach(function (k) { if (p[k]) q.append(k, p[k]); });
    if (p.ou) q.append("etat", p.ou);
    if (p.periode === "12m") {
      // One year before today in the machine's calendar; 29 February gives 28 February.
      var d = new Date(), an = d.getFullYear() - 1, mois = d.getMonth();
      var jour = Math.min(d.getDate(), new Date(an, mois + 1, 0).getDate());
      q.append("de", an + "-" + String(mois + 1).padStart(2, "0") + "-" + String(jour).padStart(2, "0"));
    } else if (p.periode) {
      q.append("de", p.periode);
      q.append("a", p.periode);
    }
    if (p.page > 1) q.append("page", String(p.page));
    return q;
  }

  // ---- Misplaced files, sorted in the page
  var COLLATION = N.COLLATION;
  var CLES_EGARES = ["nom", "nature", "dossier", "proposition", "confiance"];

  function trierEgares(lignes, p) {
    var cle = CLES_EGARES.indexOf(p.tri) >= 0 ? p.tri : "confiance";
    var desc = p.tri ? p.sens === "desc" : true;
    var valeur = function (x) {
      if (cle === "confiance") return Number(x && x.confiance) || 0;
      return texte(x && x[cle]);
    };
    return (Array.isArray(lignes) ? lignes.slice() : []).sort(function (a, b) {
      var va = valeur(a), vb = valeur(b);
      var c = typeof va === "number" ? va - vb : COLLATION.compare(va, vb);
      return desc ? -c : c;
    });
  }

  // A failure other than a lost session counts as nothing.
  function tolere(promesse, defaut) {
    return promesse.catch(function (x) {
      if (x instanceof Deconnecte || x instanceof Perime) throw x;
      return defaut;
    });
  }

  // ---- Loaders, by screen
  function lignesActivite(a) { return (a && Array.isArray(a.lignes)) ? a.lignes : []; }

  var CHARGE = {
    bord: function (p) {
      var premiers = existe("PREMIERS_PAS") && typeof PREMIERS_PAS.charger === "function"
        ? Promise.resolve().then(function () { return PREMIERS_PAS.charger(); }).catch(function () { return null; })
        : Promise.resolve(null);
      var activite = tolere(jsonDe("api/activite"), null);
      var entite = p.entite ? jsonDe("api/etat?entite=" + encodeURIComponent(p.entite)) : Promise.resolve(null);
      return Promise.all([premiers, activite, entite]).then(function (r) {
        var entites = lignesActivite(r[1]).map(function (l) { return texte(l.entite); }).filter(Boolean);
        return { premiers: r[0], etatEntite: r[2], entites: entites };
      });
    },
    dossiers: function () { return jsonDe("api/dossiers"); },
    recherche: function (p) {
      var themes = S.ctx.themes !== undefined ? Promise.resolve(null)
        : tolere(jsonDe("api/themes?limite=40"), {}).then(function (t) {
          t = t || {};
          S.ctx.themes = Array.isArray(t.themes) ? t.themes : [];
          S.ctx.themesTotal = t.total || 0;
        });
      return themes.then(function () {
        var q = paramsRecherche(p);
        var critere = ["q", "nature", "theme", "etat", "de", "proprietaire"].some(function (k) { return q.has(k); });
        if (!critere) return { res: { vide: true }, construction: null };
        return jsonDe("api/recherche?" + q.toString()).then(function (res) {
          return { res: res, construction: null };
        }, function (x) {
          if (x instanceof EnConstruction) return { res: null, construction: x.corps };
          throw x;
        });
      });
    },
    fiche: function (p) {
      var q = new URLSearchParams();
      ["id", "jeton", "chemin"].forEach(function (k) { if (p[k]) q.append(k, p[k]); });
      return jsonDe("api/fiche?" + q.toString()).then(function (fiche) { return { fiche: fiche, erreur: "" }; },
        function (x) {
          if (x instanceof Deconnecte || x instanceof Perime) throw x;
          return { fiche: null, erreur: texte(p.chemin || p.jeton || p.id) };
        });
    },
    egares: function (p) {
      return jsonDe("api/egares").then(function (r) {
        var out = Object.assign({}, r);
        out.lignes = trierEgares(r && r.egares, p);
        out.exporter = "api/egares?format=csv";
        return out;
      });
    },
    activite: function (p) {
      return jsonDe("api/activite").then(function (tout) {
        var lignes = lignesActivite(tout);
        var entite = p.entite || (lignes[0] && lignes[0].entite) || "";
        if (!entite) return { tout: tout, entite: "", detailEntite: null };
        return jsonDe("api/activite?entite=" + encodeURIComponent(entite)).then(function (d) {
          return { tout: tout, entite: entite, detailEntite: d };
        });
      });
    },
    comptes: function () { return jsonDe("api/comptes").then(function (d) { return { donnees: d }; }); },
    parametres: function () { return jsonDe("api/parametres").then(function (d) { return { donnees: d }; }); },
    apropos: function () { return jsonDe("api/apropos").then(function (d) { return { donnees: d }; }); }
  };
  Object.keys(LISTES).forEach(function (id) {
    CHARGE[id] = function (p) {
      return jsonDe(adresseListe(id, p, false)).then(function (r) {
        var out = Object.assign({}, objet(r) || {});
        out.filtre = texte(p.filtre);
        out.q = texte(p.q);
        out.motif = texte(p.motif);
        out.exporter = adresseListe(id, p, true);
        return out;
      });
    };
  });

  // No lot at all: the lot's content shows "aucun lot" rather than a failure.
  var chargerLot = CHARGE.validation;
  CHARGE.validation = function (p) {
    return chargerLot(p).catch(function (x) {
      if (x && x.statut === 404) return { lot: null, fichiers: [], total: 0 };
      throw x;
    });
  };

  // ---- Reader and preferences
  // The reader: {moi} or {connexion: what the server offers without a session}.
  function lireMoi() {
    var gen = S.generation;
    return N.appel("api/moi").then(function (r) {
      if (gen !== S.generation) throw new Perime();
      var j = r.json;
      if (r.statut === 401 && j.ok && objet(j.v) && j.v.mode === "compte") return { connexion: j.v };
      if (!j.ok || !objet(j.v)) return { moi: { mode: "libre" } };
      return { moi: j.v };
    });
  }

  // `demande`: the request already under way, if any.
  function lirePrefs(demande) {
    return (demande || jsonDe("api/preferences")).then(function (r) {
      S.prefs = objet(r && r.preferences) || {};
      S.prefsGardees = !!(r && r.garde);
    }, function (x) {
      if (x instanceof Deconnecte || x instanceof Perime) throw x;
      S.prefs = {};
      S.prefsGardees = false;
    }).then(function () {
      S.ctx.recherches = Array.isArray(S.prefs.recherches) ? S.prefs.recherches : [];
      S.ctx.garde = S.prefsGardees;
    });
  }

  function garderPref(cle, valeur) {
    if (!S.prefs) S.prefs = {};
    if (valeur === null || valeur === undefined) delete S.prefs[cle];
    else S.prefs[cle] = valeur;
    if (cle === "recherches") S.ctx.recherches = Array.isArray(valeur) ? valeur : [];
    if (!S.prefsGardees) return;
    poster("api/preferences", { cle: cle, valeur: valeur === undefined ? null : valeur }).catch(function () {});
  }

  // ---- Screens
  function ecrans() { return existe("ECRANS") ? ECRANS : { E: {}, liste: function () { return []; } }; }
  function decrit(id) { return typeof ecrans().E[id] === "function"; }
  function administre(moi) {
    if (existe("ECRANS") && typeof ECRANS.administre === "function") return !!ECRANS.administre(moi);
    return !!moi && !moi.demo && (moi.mode !== "compte" || moi.role === "admin");
  }
  function peutParcourir() {
    var moi = S.moi;
    return !!moi && !moi.demo && (moi.mode !== "compte" || moi.role === "admin");
  }
  function poserEtat(etat) {
    S.etat = objet(etat) || {};
    S.etatLu = Date.now();
    N.poserNatures(S.etat.natures, S.etat.natureInconnue);
    N.poserLectures(S.etat.lectures);
    S.ecransVus = ecrans().liste(S.etat, S.moi) || [];
    RENDU.poserEcrans(S.ecransVus);
  }

  // ---- Veil, waiting and failure screens
  function voileDebut() {
    if (S.voileMin || !app.firstChild) return;
    S.voileMin = setTimeout(function () { montrer("voile", true); }, 200);
  }
  function voileFin() {
    clearTimeout(S.voileMin);
    S.voileMin = null;
    montrer("voile", false);
  }
  function attente() { app.innerHTML = N.ATTENTE; }

  function dessinerEchec(x) {
    app.innerHTML = '<div class="x-attente x-echec"><div class="x-carte"><p><b>L\'index n\'a pas répondu</b></p><p>' +
      N.esc(x && x.message ? x.message : texte(x)) + '</p><button type="button" class="x-btn p" data-reessayer>Réessayer</button>' +
      "</div></div>";
    document.title = "Sorvane";
  }

  function echec(x) {
    if (x instanceof Perime) return;
    if (x instanceof Deconnecte) dessinerConnexion();
    else dessinerEchec(x);
  }

  // ---- Loading a screen
  // A reader under an account who is not an administrator, arriving on "bord" with no
  // fragment, goes to the search: that is what such a reader comes for.
  function versRecherche() {
    var moi = S.moi || {};
    return moi.mode === "compte" && moi.role !== "admin" && S.ecran === "bord" && !location.hash && decrit("recherche");
  }

  function memesParametres(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

  // The loader of the screen this load heads for, started once the reader is known so that it
  // runs beside the preferences and the state: {id, page, reponse}, `reponse` resolving to {r}
  // or {echec}. Only a screen of the reader's list is asked; once the state is installed, its
  // answer serves if the load still heads for that screen, else it is dropped unread.
  function devancer() {
    var id = versRecherche() ? "recherche" : S.ecran;
    var page = id === S.ecran ? S.page : { page: 1 };
    var vus = (ecrans().liste(null, S.moi) || []).map(function (s) { return s && s.id; });
    if (!CHARGE[id] || page.deja || vus.indexOf(id) < 0) return null;
    return {
      id: id, page: page,
      reponse: CHARGE[id](page).then(function (r) { return { r: r }; }, function (x) { return { echec: x }; })
    };
  }

  function aller(id, params) {
    params = Object.assign({}, params || {});
    voileDebut();
    var cible = decrit(id) ? id : "bord";
    if (cible !== S.ecran || !params.deja) {
      S.coches = [];
      S.derniere = null;
    }
    var change = cible !== S.ecran;
    if (change) S.message = null;
    S.ecran = cible;
    S.params = Object.assign({}, params);
    delete S.params.deja;
    S.page = params;
    var num = ++S.enCours;
    var gen = S.generation;
    var actuel = function () { return num === S.enCours && gen === S.generation; };

    // The preferences and the state do not wait for the reader's answer: they are asked beside it
    // and read once it says the page goes on; a sign-in card leaves their answers unused.
    // At start the three were asked beside the first-run check (`S.depart`). The screen's loader
    // waits for the reader only (`devancer`).
    var avance = {};
    var devance = null;
    var depart = S.depart && S.depart.generation === gen ? S.depart : null;
    S.depart = null;
    var etapes = Promise.resolve().then(function () {
      if (S.moi) return null;
      if (!S.prefs) avance.prefs = lirePrefs(depart && depart.prefs);
      if (!S.etat) avance.etat = (depart && depart.etat) || jsonDe("api/etat");
      Object.keys(avance).forEach(function (k) { avance[k].catch(function () {}); });
      return (depart ? depart.moi : lireMoi()).then(function (r) {
        if (!actuel()) throw new Perime();
        if (r.connexion) {
          S.cxInfo = r.connexion;
          return "connexion";
        }
        S.moi = r.moi;
        return null;
      });
    }).then(function (fin) {
      if (fin) return fin;
      devance = devancer();
      return (avance.prefs || (S.prefs ? Promise.resolve() : lirePrefs())).then(function () {
        if (!actuel()) throw new Perime();
        if (versRecherche()) {
          S.ecran = "recherche";
          S.page = { page: 1 };
          S.params = { page: 1 };
          change = true;
          remplacerAdresse("recherche");
        }
        if (change && S.etat && (Date.now() - S.etatLu > 30000 || S.ecran === "lots" || S.ecran === "validation")) S.etat = null;
        if (S.etat) return null;
        if (!app.firstChild) attente();
        return (avance.etat || jsonDe("api/etat")).then(function (etat) {
          if (!actuel()) throw new Perime();
          poserEtat(etat);
          return null;
        });
      });
    });

    return etapes.then(function (fin) {
      if (!actuel()) return;
      if (fin === "connexion") {
        dessinerConnexion();
        return;
      }
      var vus = S.ecransVus.map(function (s) { return s && s.id; });
      if (vus.indexOf(S.ecran) < 0 || !decrit(S.ecran)) {
        if (S.ecran !== "bord") change = true;
        S.ecran = "bord";
        S.page = { page: 1 };
        S.params = { page: 1 };
      }
      var charge = CHARGE[S.ecran];
      if (!charge || S.page.deja) return true;
      var lu = devance && devance.id === S.ecran && memesParametres(devance.page, S.page)
        ? devance.reponse.then(function (o) { if (o.echec) throw o.echec; return o.r; })
        : charge(S.page);
      return lu.then(function (r) {
        if (!actuel()) return;
        S.page = Object.assign({}, S.page, objet(r) || {}, { deja: true });
        return true;
      });
    }).then(function (dessin) {
      if (!dessin || !actuel()) return;
      dessiner();
      if (change) {
        window.scrollTo(0, 0);
        if (S.ecran === "recherche" && !S.page.q) {
          var q = document.getElementById("g-q");
          if (q) q.focus();
        }
      }
      if (S.ecran === "recherche" && S.page.construction) {
        setTimeout(function () {
          if (S.ecran !== "recherche") return;
          var p = Object.assign({}, S.params);
          aller("recherche", p);
        }, 2000);
      }
    }).catch(function (x) {
      if (!actuel()) return;
      echec(x);
    }).then(function () {
      if (num === S.enCours) voileFin();
    });
  }

  function route() {
    var a = lireAdresse();
    S.navigue = true;
    return aller(a.id, a.params);
  }

  // Loads the current screen again with its address parameters (no selection, no detail).
  function recharger() {
    var p = Object.assign({}, S.params);
    delete p.selection;
    delete p.detail;
    return aller(S.ecran, p);
  }

  // ---- Drawing
  // Shows or hides a floating layer (the centred ones are flex boxes).
  function montrer(id, oui) {
    var el = couches[id];
    if (!el) return;
    el.hidden = !oui;
    el.style.display = !oui ? "none" : id === "voile" || id === "confirmer" || id === "raccourcis" ? "flex" : "";
  }

  function fermerMenu() {
    if (S.menu) fermerMenuPage(false);
    montrer("menu-ctx", false);
  }

  function dessiner() {
    if (!S.etat || !S.moi || !decrit(S.ecran)) return;
    S.carte = false;
    var pg = Object.assign({}, S.page, { coches: S.coches, moi: S.moi, peut: peut, ctx: S.ctx });
    fermerMenu();
    var d = objet(ecrans().E[S.ecran](S.etat, pg)) || {};
    S.description = d;
    var liste = (d.blocs || []).filter(function (b) { return b && b.type === "tableau" && b.liste; })[0];
    if (liste) {
      liste.prefCle = S.ecran;
      liste.prefs = objet(S.prefs && S.prefs["colonnes." + S.ecran]) || {};
    }
    if (S.ecran === "bord" && existe("PREMIERS_PAS") && typeof PREMIERS_PAS.carte === "function") {
      d.brut = texte(PREMIERS_PAS.carte(S.page.premiers)) + texte(d.brut);
    }
    if (S.coches.length) {
      var ops = Array.isArray(d.actionsSelection) ? d.actionsSelection : ["Proposer à l'archivage", "Garder sur place"];
      d.selection = { n: S.coches.length, outils: ops.filter(peut) };
    }
    var e = S.etat;
    d.etat = { serveur: e.serveur, version: e.version, dov: e.dov, analyse: e.analyse, cloisonnement: e.cloisonnement, resume: e.resume };
    d.boite = S.boite;
    d.tache = S.tache;
    d.serveurLecture = !!(S.sondage && S.sondage.lecture);
    d.parcourir = peutParcourir();
    d.lecture = d.serveurLecture || !!S.moi.lecture || (S.ecran === "comptes" && !!d.lectureComptes);
    d.message = S.message;
    d.moi = S.moi;
    d.peut = peut;
    app.innerHTML = RENDU.rendre(d, S.ecran, { vide: !!liste && !(liste.lignes || []).length });
    RENDU.ajusterTableaux();
    apresDessin();
    var titre = S.ecran === "fiche" && S.page.fiche && S.page.fiche.nom ? S.page.fiche.nom : d.titre;
    document.title = (titre ? titre + " — " : "") + "Sorvane";
  }

  // ---- Operations
  var EXEMPLE_PARTAGE = "\\\\serveur-fichiers\\Partage";
  var EXEMPLE_ARCHIVE = "\\\\serveur-fichiers\\Archives$";
  var CHAMP_LOT = { cle: "lot", libelle: "Lot" };
  var QUI_TRANCHE = { cle: "qui", libelle: "Qui tranche", exemple: "nom porté au journal" };
  var COMPTE = { cle: "nom", libelle: "Compte", exemple: "adresse ou nom" };
  var EMAIL = { cle: "email", libelle: "E-mail" };

  var OUTILS = {
    // Engine operations: POST "api/action/" + route.
    "Analyser": { route: "analyser", titre: "Analyser un dossier",
      demande: [{ cle: "racine", libelle: "Dossier à analyser", exemple: EXEMPLE_PARTAGE, dossier: true }], apres: "Rien n'est déplacé." },
    "Interrompre": { route: "interrompre", direct: true },
    "Nouveau lot": { route: "lot", titre: "Constituer un lot",
      demande: [{ cle: "destination", libelle: "Destination d'archive", exemple: EXEMPLE_ARCHIVE, dossier: true },
        { cle: "lot", libelle: "Nom du lot", facultatif: true, exemple: "date du jour si vide" }],
      apres: "Rien ne bouge avant validation." },
    "Valider": { route: "valider", titre: "Valider un lot",
      demande: [CHAMP_LOT, { cle: "qui", libelle: "Qui valide", exemple: "nom porté au journal" }] },
    "Archiver": { route: "archiver", titre: "Archiver un lot", engage: true,
      demande: [CHAMP_LOT, { cle: "qui", libelle: "Qui lance", facultatif: true }],
      apres: "copie · relecture · comparaison · effacement" },
    // The restore route takes no dry run: no "Passe à blanc" here.
    "Restituer": { route: "restaurer", titre: "Restituer un lot", engage: true, sansBlanc: true,
      demande: [CHAMP_LOT, { cle: "qui", libelle: "Qui demande", facultatif: true }] },
    "Vérifier": { route: "verifier", titre: "Contrôler l'intégrité",
      demande: [{ cle: "lot", libelle: "Lot", facultatif: true, exemple: "toutes si vide" }] },
    "Proposer à l'archivage": { route: "decider", titre: "Proposer à l'archivage", coches: true, decision: "archiver",
      demande: [QUI_TRANCHE], apres: "Rien n'est déplacé maintenant." },
    "Garder sur place": { route: "decider", titre: "Garder sur place", coches: true, decision: "garder", demande: [QUI_TRANCHE] },
    "Doublons": { route: "doublons", titre: "Chercher les doublons", demande: [], apres: "Rien n'est déplacé." },
    "Proposer au reclassement": { route: "reclasser", titre: "Proposer au reclassement", coches: true,
      demande: [{ cle: "qui", libelle: "Qui propose", exemple: "nom porté au journal" }], apres: "Aucun fichier déplacé." },
    // Account operations: POST "api/comptes" with `operation`.
    "Inviter": { comptes: "inviter", titre: "Inviter", apres: "Code valable 7 jours",
      demande: [EMAIL, { cle: "role", libelle: "Rôle", exemple: "direction, paie, comptabilite, dsi, lecture, admin" },
        { cle: "nom", libelle: "Nom", facultatif: true, exemple: "Prénom Nom" }] },
    "Renvoyer l'invitation": { comptes: "renvoyer", titre: "Renvoyer l'invitation", demande: [EMAIL],
      apres: "Nouveau code, valable 7 jours" },
    "Annuler l'invitation": { comptes: "annuler-invitation", titre: "Annuler l'invitation", demande: [EMAIL] },
    "Réinitialiser le mot de passe": { comptes: "reinitialiser", titre: "Réinitialiser le mot de passe", demande: [COMPTE],
      apres: "Code valable 30 minutes" },
    "Adresse e-mail": { comptes: "email", titre: "Adresse e-mail", demande: [COMPTE, EMAIL] },
    "Changer le rôle": { comptes: "role", titre: "Changer le rôle", demande: [COMPTE, { cle: "role", libelle: "Nouveau rôle" }] },
    "Supprimer un compte": { comptes: "supprimer", titre: "Supprimer un compte", confirmer: true, demande: [COMPTE] },
    // Other operations.
    "Changer de mot de passe": { soi: true, titre: "Changer de mot de passe", apres: "Autres sessions fermées",
      demande: [{ cle: "actuel", libelle: "Mot de passe actuel", secret: true },
        { cle: "nouveau", libelle: "Nouveau mot de passe", secret: true, exemple: "12 caractères, casse, chiffre ou symbole" },
        { cle: "confirmation", libelle: "Confirmation", secret: true }] },
    "Envoi des mails": { admin: true, courrier: true, titre: "Envoi des mails",
      demande: [{ cle: "hote", libelle: "Serveur SMTP", facultatif: true, exemple: "smtp.exemple.fr — vide : relais Sorvane" },
        { cle: "port", libelle: "Port", facultatif: true, exemple: "587" },
        { cle: "securite", libelle: "Sécurité", facultatif: true, exemple: "starttls ou tls" },
        { cle: "utilisateur", libelle: "Utilisateur", facultatif: true },
        { cle: "mdp", libelle: "Mot de passe", secret: true, facultatif: true, exemple: "vide : inchangé" },
        { cle: "expediteur", libelle: "Expéditeur", facultatif: true, exemple: "ne-pas-repondre@exemple.fr" }] },
    "Sauvegarder l'index": { admin: true, sauvegarde: true, titre: "Sauvegarder l'index",
      demande: [{ cle: "destination", libelle: "Fichier de sauvegarde" }] },
    "Réinitialiser les données de test": { admin: true, reinitTest: true, titre: "Réinitialiser les données de test",
      demande: [], apres: "Copie de l'index réel" },
    "Enregistrer la recherche": { local: true, titre: "Enregistrer la recherche", demande: [{ cle: "nom", libelle: "Nom" }] },
    "Rapport": { ecran: "audit" }
  };

  // Whether this reader has this gesture.
  function peut(nom) {
    var o = OUTILS[texte(nom).trim()];
    var moi = S.moi;
    if (!o || o.ecran || o.local) return true;
    if (o.soi) return !!moi && !!moi.motDePasse && !moi.demo;
    if (o.admin) return administre(moi);
    if (o.comptes) return !!moi && !!moi.gereComptes;
    if (!moi || !Array.isArray(moi.actions)) return true;
    return moi.actions.indexOf(o.route) >= 0;
  }

  function dire(ton, t) {
    S.message = { ton: ton, texte: t };
  }

  function cliquerOutil(nom, imposees) {
    nom = texte(nom).trim();
    var o = OUTILS[nom];
    if (!o) return;
    if (o.local) return ouvrirBoite(nom, imposees);
    if (!peut(nom)) return;
    if (o.soi) return ouvrirBoite(nom, imposees);
    if (!o.ecran) {
      var moi = S.moi || {};
      var refus = moi.demo ? "Démonstration en lecture seule"
        : (S.sondage && S.sondage.lecture) || moi.lecture ? "Console en lecture seule" : "";
      if (refus) {
        dire("erreur", refus);
        dessiner();
        return;
      }
    }
    if (o.ecran) {
      location.hash = o.ecran;
      return;
    }
    if (o.direct) return envoyer(o.route, {});
    ouvrirBoite(nom, imposees);
  }

  function dernierLot() {
    var lots = S.etat && Array.isArray(S.etat.lots) ? S.etat.lots : [];
    return lots.length ? texte(lots[lots.length - 1].nom) : "";
  }

  function ouvrirBoite(nom, imposees) {
    var o = OUTILS[nom];
    var v = {};
    var sondage = S.sondage || {};
    var donnees = objet(S.page && S.page.donnees) || {};
    if (nom === "Analyser" && sondage.racine) v.racine = texte(sondage.racine);
    if (nom === "Nouveau lot" && sondage.destination) v.destination = texte(sondage.destination);
    if ((o.demande || []).some(function (q) { return q.cle === "lot"; })) {
      var lot = dernierLot();
      if (lot) v.lot = lot;
    }
    if (o.sauvegarde && donnees.sauvegarde) v.destination = texte(donnees.sauvegarde);
    if (o.courrier && objet(donnees.courrier)) {
      var c = donnees.courrier;
      ["hote", "securite", "utilisateur", "expediteur"].forEach(function (k) { if (c[k]) v[k] = texte(c[k]); });
      if (c.port !== undefined && c.port !== null && c.port !== "") v.port = texte(c.port);
    }
    Object.keys(objet(imposees) || {}).forEach(function (k) { v[k] = texte(imposees[k]); });
    var b = { nom: nom, outil: o, valeurs: v, initial: Object.assign({}, v), erreur: "" };
    S.boite = b;
    dessiner();
    proposerChemins(b);
    focaliserBoite();
  }

  function focaliserBoite() {
    var champ = app.querySelector(".x-boite input");
    if (champ) champ.focus();
  }

  function champBoite(cle) { return app.querySelector('.x-boite [data-cle="' + cle + '"]'); }

  function proposerChemins(b) {
    if (!peutParcourir()) return;
    (b.outil.demande || []).forEach(function (q) {
      if (!q.dossier || b.valeurs[q.cle]) return;
      var adresse = q.cle === "racine" ? "api/propositions?quoi=partages"
        : "api/propositions?quoi=destinations&partage=" + encodeURIComponent(texte(S.sondage && S.sondage.racine));
      jsonDe(adresse).then(function (r) {
        var liste = Array.isArray(r) ? r : (r && Array.isArray(r.propositions) ? r.propositions : []);
        var p = liste.filter(function (x) { return x && x.probable && x.chemin; })[0];
        if (!p || S.boite !== b || b.valeurs[q.cle]) return;
        var champ = champBoite(q.cle);
        if (champ && champ.value) return;
        b.valeurs[q.cle] = texte(p.chemin);
        b.initial[q.cle] = texte(p.chemin);
        if (champ) champ.value = texte(p.chemin);
      }).catch(function () {});
    });
  }

  // The dialog's fields as typed: secrets as they stand, the rest trimmed.
  function lireChamps(b) {
    var v = {};
    (b.outil.demande || []).forEach(function (q) {
      var champ = champBoite(q.cle);
      var brut = champ ? champ.value : texte(b.valeurs[q.cle]);
      v[q.cle] = q.secret ? brut : brut.trim();
    });
    return v;
  }

  function boiteChangee(b) {
    var v = lireChamps(b);
    return Object.keys(v).some(function (k) { return texte(v[k]).trim() !== texte(b.initial[k]).trim(); });
  }

  function lancerBoite(blanc) {
    var b = S.boite;
    if (!b) return;
    var o = b.outil;
    var v = lireChamps(b);
    b.valeurs = v;
    var manque = (o.demande || []).filter(function (q) { return !q.facultatif && v[q.cle] === ""; })[0];
    if (manque) {
      b.erreur = manque.libelle + " : à remplir.";
      dessiner();
      focaliserBoite();
      return;
    }
    var corps = Object.assign({}, v);
    if (o.coches) {
      corps.ids = S.coches.slice();
      if (o.decision) corps.decision = o.decision;
    }
    if (blanc && o.engage && !o.sansBlanc) corps.blanc = true;
    else if (o.engage) corps.confirme = true;
    S.boite = null;
    dessiner();
    if (o.local) return enregistrerRecherche(v.nom);
    if (o.sauvegarde) return reglage("api/parametres/sauvegarder", { destination: v.destination });
    if (o.soi) return changerMotDePasse(v);
    if (o.courrier) return reglage("api/parametres/courrier", v);
    if (o.reinitTest) return reinitialiserTest();
    if (o.comptes) return envoyerComptes(o.comptes, v);
    return envoyer(o.route, corps);
  }

  function fermerBoite() {
    S.boite = null;
    S.message = null;
    dessiner();
  }

  // A request that cannot reach the server: the operation ends without a word.
  function sansReseau(x) { if (!(x instanceof Perime)) dessiner(); }

  function envoyer(route, corps) {
    var mode = S.moi && S.moi.test ? "test" : "reel";
    return poster("api/action/" + route, corps, { "X-Sorvane-Mode": mode }).then(function (r) {
      S.coches = [];
      S.derniere = null;
      var j = r.j || (r.texte && !lireJSON(r.texte).ok ? { erreur: r.texte } : {});
      if (!r.ok || j.erreur) {
        dire("erreur", texte(j.erreur) || r.texte || "erreur " + r.status);
        dessiner();
        return;
      }
      var rechargement = false;
      if (j.message) {
        dire("ok", texte(j.message));
        S.coches = [];
        S.etat = null;
        rechargement = !j.tache;
      }
      if (j.tache && typeof j.tache.id === "number") {
        S.annonce = j.tache.id - 1;
        suivre();
      }
      if (rechargement) recharger();
      else dessiner();
    }, function (x) {
      if (x instanceof Perime) return;
      dire("erreur", texte(x && x.message) || "serveur injoignable");
      dessiner();
    });
  }

  function envoyerComptes(operation, v) {
    var corps = Object.assign({ operation: operation }, v);
    return poster("api/comptes", corps).then(function (r) {
      var j = r.j || { erreur: r.texte };
      if (!r.ok || j.erreur) dire("erreur", texte(j.erreur) || r.texte || "erreur " + r.status);
      else dire("ok", texte(j.message) + (j.code ? " Code : " + texte(j.code) : ""));
      return aller("comptes", Object.assign({}, S.ecran === "comptes" ? S.params : {}));
    }, sansReseau);
  }

  function changerMotDePasse(v) {
    if (v.nouveau !== v.confirmation) {
      dire("erreur", "La confirmation ne correspond pas");
      dessiner();
      return;
    }
    return poster("api/mot-de-passe", { actuel: v.actuel, nouveau: v.nouveau }).then(function (r) {
      var j = r.j || {};
      if (r.ok) dire("ok", texte(j.message));
      else dire("erreur", texte(j.erreur) || String(r.status));
      dessiner();
    }, sansReseau);
  }

  function reglage(adresse, corps) {
    return poster(adresse, corps).then(function (r) {
      var j = r.j || {};
      if (r.ok) dire("ok", texte(j.message));
      else dire("erreur", texte(j.erreur) || String(r.status));
      return recharger();
    }, sansReseau);
  }

  function enregistrerRecherche(nom) {
    nom = texte(nom);
    var adresse = location.hash.replace(/^#/, "") || "recherche";
    var liste = (S.ctx.recherches || []).filter(function (r) { return r && r.nom !== nom; });
    liste.push({ nom: nom, adresse: adresse });
    liste.sort(function (a, b) { return COLLATION.compare(a.nom, b.nom); });
    garderPref("recherches", liste);
    dessiner();
  }

  function reinitialiserTest() {
    return poster("api/mode/reinitialiser", { confirme: true }).then(function (r) {
      var a = lireAdresse();
      var j = r.j || {};
      oublierTout();
      attente();
      if (r.ok && j.message) dire("ok", texte(j.message));
      else dire("erreur", texte(j.erreur) || "refusé");
      return aller(a.id, a.params);
    }, sansReseau);
  }

  // ---- Task progress
  function suivre() {
    clearTimeout(S.minuteur);
    S.minuteur = null;
    var lecteur = !!S.moi;
    return jsonDe("api/tache").then(function (r) {
      S.sondage = objet(r) || {};
      var t = objet(S.sondage.tache);
      S.tache = t;
      var enCours = !!t && t.etat === "en_cours";
      if (enCours) S.minuteur = setTimeout(suivre, 700);
      if (S.premierSondage) {
        S.premierSondage = false;
        if (t && !enCours && typeof t.id === "number") S.annonce = Math.max(S.annonce, t.id);
        dessiner();
        return;
      }
      if (t && !enCours && typeof t.id === "number" && t.id > S.annonce) {
        S.annonce = t.id;
        dire(t.etat === "terminee" ? "ok" : "erreur", texte(t.erreur || t.resultat || t.etat));
        S.etat = null;
        var a = lireAdresse();
        aller(S.ecran, a.id === S.ecran ? a.params : {});
        return;
      }
      dessiner();
    }, function (x) {
      // The server may be restarting: polling stops until the next task from this page.
      // A session lost on the way draws the sign-in card, as for any read.
      if (x instanceof Deconnecte && lecteur) dessinerConnexion();
    });
  }

  // ---- Changes of reader
  function fermerCouches() {
    S.menu = null;
    clearTimeout(S.pkMinuteur);
    S.pkNum++;
    ["palette", "menu-ctx", "raccourcis", "confirmer"].forEach(function (id) { montrer(id, false); });
  }

  function oublierTout() {
    S.generation++;
    S.enCours++;
    S.etat = null;
    S.depart = null;
    S.page = {};
    S.params = {};
    S.coches = [];
    S.prefs = null;
    S.prefsGardees = false;
    S.boite = null;
    S.message = null;
    S.derniere = null;
    S.ctx = {};
    fermerCouches();
    voileFin();
    app.innerHTML = "";
  }

  function entrer(lecteur) {
    S.cx = cxDefaut();
    S.cxInfo = null;
    oublierTout();
    S.moi = objet(lecteur) || { mode: "libre" };
    attente();
    // Without a session the load's poll was refused: the signed-in reader asks it now.
    if (!S.sondage) suivre();
    return route();
  }

  function deconnecter() {
    oublierTout();
    S.moi = null;
    attente();
    return poster("api/deconnexion", {}).catch(function () {}).then(function () {
      remplacerAdresse("");
      S.cxInfo = null;
      dessinerConnexion();
    });
  }

  function changerRole(role) {
    var a = lireAdresse();
    oublierTout();
    attente();
    return poster("api/demo/role", { role: role }).then(function (r) {
      if (r.ok && r.j && !r.j.erreur) S.moi = r.j;
      else dire("erreur", texte(r.j && r.j.erreur) || "refusé");
    }, function (x) {
      if (x instanceof Perime) throw x;
      dire("erreur", "refusé");
    }).then(function () { return aller(a.id, a.params); }, function () {});
  }

  function basculerTest() {
    if (!S.moi) return;
    var cible = !S.moi.test;
    var a = lireAdresse();
    oublierTout();
    attente();
    var refus = "";
    return poster("api/mode", { test: cible }).then(function (r) {
      if (!r.ok || (r.j && r.j.erreur)) refus = texte(r.j && r.j.erreur) || r.texte || "refusé";
    }, function (x) {
      if (x instanceof Perime) throw x;
      refus = "refusé";
    }).then(function () {
      return lireMoi();
    }).then(function (l) {
      if (l.connexion) {
        S.cxInfo = l.connexion;
        dessinerConnexion();
        return;
      }
      S.moi = l.moi;
      if (refus) dire("erreur", refus);
      return aller(a.id, a.params);
    }).catch(function (x) { echec(x); });
  }

  // ---- Sign-in card
  function dessinerConnexion() {
    var cx = S.cx;
    oublierTout();
    S.moi = null;
    S.cx = cx;
    S.carte = true;
    if (!S.cxInfo) {
      var gen = S.generation;
      lireMoi().then(function (r) {
        if (S.moi || gen !== S.generation || !S.carte) return;
        S.cxInfo = r.connexion || r.moi || {};
        dessinerCarte();
      }).catch(function () {});
    }
    dessinerCarte();
  }

  function dessinerCarte() {
    var info = S.cxInfo || {};
    var html;
    if (existe("GED") && typeof GED.connexion === "function") {
      html = GED.connexion(S.cx, info, entrer);
    } else {
      // The plain password form, until the full card is present.
      html = '<div class="x-attente"><form class="x-carte x-connexion" data-connexion autocomplete="on" novalidate>' +
        "<h3>Connexion</h3>" +
        '<div class="x-champ"><label for="cx-email">Adresse e-mail ou nom</label><input id="cx-email" name="email" ' +
        'autocomplete="username" data-focus value="' + N.esc(S.cx.email) + '"></div>' +
        '<div class="x-champ"><label for="cx-mdp">Mot de passe</label><input id="cx-mdp" name="mdp" type="password" ' +
        'autocomplete="current-password"></div>' +
        (S.cx.erreur ? '<div class="x-erreur" role="alert">' + N.esc(S.cx.erreur) + "</div>" : "") +
        '<div class="x-boutons"><button type="submit" class="x-btn p">Se connecter</button></div></form></div>';
    }
    app.innerHTML = html;
    document.title = "Connexion — Sorvane";
    var champ = app.querySelector("[data-focus]") || app.querySelector("input");
    if (champ) champ.focus();
  }

  function seConnecter(form) {
    var email = form.querySelector('[name="email"]');
    var mdp = form.querySelector('[name="mdp"]');
    S.cx.email = email ? email.value.trim() : "";
    var gen = S.generation;
    return poster("api/connexion", { email: S.cx.email, mdp: mdp ? mdp.value : "", garder: !!S.cx.garder }).then(function (r) {
      if (gen !== S.generation) return;
      if (r.ok && r.j && !r.j.erreur) return entrer(r.j);
      S.cx.erreur = texte(r.j && r.j.erreur) || r.texte || "erreur " + r.status;
      dessinerCarte();
    }, function () {});
  }

  // ---- Confirmation layer of a changed dialog
  function demanderFermeture() {
    var c = couches.confirmer;
    c.innerHTML = '<div class="x-carte" role="alertdialog" aria-modal="true" aria-label="Fermer sans lancer ?">' +
      "<p><b>Fermer sans lancer ?</b></p><div class=\"x-boutons\">" +
      '<button type="button" class="x-btn" data-confirmer="fermer">Fermer</button>' +
      '<button type="button" class="x-btn p" data-confirmer="reprendre">Reprendre la saisie</button></div></div>';
    montrer("confirmer", true);
    var b = c.querySelector('[data-confirmer="reprendre"]');
    if (b) b.focus();
  }

  function reprendre() {
    montrer("confirmer", false);
    focaliserBoite();
  }

  // ---- Events, by delegation
  function imposees(el) {
    var t = el.getAttribute("data-imp");
    if (!t) return {};
    var j = lireJSON(t);
    return j.ok ? objet(j.v) || {} : {};
  }

  // ---- List gestures: rows, checked rows, sort, detail
  var LISTES_SANS_SELECTION = ["validation", "journal", "archives"];
  var PARAMS_LISTE = ["filtre", "q", "motif", "quoi", "lotID", "tri", "sens", "entite"];
  var CLES_RECHERCHE = ["q", "nature", "theme", "periode", "ou", "proprietaire"];

  function laListe() { return app.querySelector("table.x-la-liste"); }
  function lignesListe() {
    var t = laListe();
    return t && t.tBodies.length ? Array.prototype.slice.call(t.tBodies[0].rows) : [];
  }
  function positionLigne(tr) { return lignesListe().indexOf(tr); }

  // The records behind the list's rows, in drawing order.
  function donneesListe() {
    var p = S.page || {};
    if (S.ecran === "recherche") return (objet(p.res) && Array.isArray(p.res.lignes)) ? p.res.lignes : [];
    if (S.ecran === "journal" || S.ecran === "archives") return Array.isArray(p.entrees) ? p.entrees : [];
    if (S.ecran === "validation") return Array.isArray(p.fichiers) ? p.fichiers : [];
    if (S.ecran === "doublons") return Array.isArray(p.groupes) ? p.groupes : [];
    return Array.isArray(p.lignes) ? p.lignes : [];
  }
  function donneeDe(tr) { return objet(donneesListe()[positionLigne(tr)]) || {}; }

  // The list's parameters that a reload keeps, with a page.
  function paramsListe(page) {
    var p = {};
    PARAMS_LISTE.forEach(function (k) { if (S.page[k] !== undefined && S.page[k] !== null && S.page[k] !== "") p[k] = S.page[k]; });
    p.page = page || 1;
    return p;
  }

  function cochables() {
    if (!app.querySelector(".x-la-liste td.x-coche-cell")) return [];
    return donneesListe().filter(function (x) { return x && !x.masque && x.id !== undefined; }).map(function (x) { return x.id; });
  }

  function focaliserLigne(i, sel) {
    var tr = lignesListe()[i];
    var cible = tr && (sel ? tr.querySelector(sel) : tr);
    if (cible) cible.focus();
  }

  function cocherLigne(tr, plage) {
    var i = positionLigne(tr);
    var x = donneeDe(tr);
    if (i < 0 || x.masque || x.id === undefined) return;
    var donnees = donneesListe();
    if (plage && S.derniere !== null && S.derniere < donnees.length) {
      var de = Math.min(S.derniere, i), a = Math.max(S.derniere, i);
      for (var k = de; k <= a; k++) {
        var y = objet(donnees[k]);
        if (y && !y.masque && y.id !== undefined && S.coches.indexOf(y.id) < 0) S.coches.push(y.id);
      }
    } else {
      var n = S.coches.indexOf(x.id);
      if (n >= 0) S.coches.splice(n, 1);
      else S.coches.push(x.id);
    }
    S.derniere = i;
    dessiner();
    focaliserLigne(i, "td.x-coche-cell");
  }

  function cocherTout() {
    var ids = cochables();
    if (!ids.length) return false;
    S.coches = ids;
    dessiner();
    return true;
  }

  function basculerTout() {
    var ids = cochables();
    var toutes = ids.length > 0 && ids.every(function (id) { return S.coches.indexOf(id) >= 0; });
    S.coches = toutes ? [] : ids;
    dessiner();
    var t = app.querySelector(".x-la-liste [data-toutes]");
    if (t) t.focus();
  }

  function trierPar(cle, numerique) {
    var bloc = listeDecrite() || {};
    var sens = bloc.triK === cle ? (bloc.sens === "desc" ? "asc" : "desc") : (numerique ? "desc" : "asc");
    if (LISTES[S.ecran]) {
      var p = paramsListe(1);
      p.tri = cle;
      p.sens = sens;
      aller(S.ecran, p);
      return;
    }
    S.page.tri = cle;
    S.page.sens = sens;
    S.params.tri = cle;
    S.params.sens = sens;
    if (S.ecran === "egares") S.page.lignes = trierEgares(S.page.egares, S.page);
    dessiner();
    var th = app.querySelector('.x-la-liste th[data-tri="' + cle + '"]');
    if (th) th.focus();
  }

  function listeDecrite() {
    var d = S.description || {};
    return (d.blocs || []).filter(function (b) { return b && b.type === "tableau" && b.liste; })[0] || null;
  }

  // The detail column of a file, from GET "api/fichier": what the file is, never what it says.
  function detailDe(r) {
    var f = objet(r && r.fichier) || {};
    var dossier = objet(r && r.dossier) || {};
    var masque = !!f.masque;
    var dec = f.decision && Object.prototype.hasOwnProperty.call(N.DECISIONS, f.decision) ? N.DECISIONS[f.decision]
      : { l: texte(f.decision) || "—", ton: "neutre" };
    var seuil = S.etat && S.etat.seuil !== undefined && S.etat.seuil !== null ? Number(S.etat.seuil) || 0 : 0.8;
    var certitude = Number(f.certitude) || 0;
    var id = [["Taille", N.o(Number(f.taille) || 0)], ["Modifié", N.dt(f.modifie)],
      ["Dernier accès", f.accede ? N.dt(f.accede) : "non fiable sur ce volume"], ["Nature", N.etiq(f.etiquette)]];
    if (f.nature_d_apres) id.push(["Nature d'après", texte(f.nature_d_apres)]);
    id.push(["Certitude", certitude > 0 ? Math.round(certitude * 100) + " % (seuil " + Math.round(seuil * 100) + " %)" : "non qualifié"]);
    if (f.lecture) id.push(["Texte", N.lecture(f.lecture), "warn"]);
    else id.push(["Texte", f.lisible ? "extrait sur la machine" : f.decision ? "sans texte par nature" : "pas encore analysé"]);
    var h = texte(f.empreinte);
    if (h) id.push(["Empreinte", h.slice(0, 8) + "…" + h.slice(-4), "mono"]);
    var sections = [{ t: "Identité", items: id }];
    if (f.sensible) {
      sections.push({ t: "Ce qui a été trouvé", items: (Array.isArray(f.motifs) ? f.motifs : []).map(function (m) {
        return [N.motif(m), "trouvé dans le texte", "warn"];
      }).concat([["Sortie réseau", "aucune", "ok"]]) });
    }
    var ds = [["Emplacement", texte(dossier.chemin) || "—", "mono"]];
    if (dossier.n !== undefined) ds.push(["Fichiers dans ce dossier", N.nb(Number(dossier.n) || 0)]);
    if (dossier.o !== undefined) ds.push(["Volume du dossier", N.o(Number(dossier.o) || 0)]);
    sections.push({ t: "Dossier", items: ds });
    var regle = objet(f.regle);
    if (regle) {
      sections.push({ t: "Décision", items: [["Proposé", dec.l]].concat((Array.isArray(regle.champs) ? regle.champs : []).map(function (c) {
        c = objet(c) || {};
        return [texte(c.l), texte(c.v)];
      })) });
    }
    var d = { nom: texte(f.nom), chemin: texte(f.dossier), badge: dec.l, ton: dec.ton,
      actions: [{ t: "Ouvrir la fiche", p: true, fiche: f.id }], sections: sections };
    if (!masque && f.ext) d.ext = "." + texte(f.ext);
    if (masque && f.protege) d.bande = "Protégé — " + texte(f.protege);
    return d;
  }

  function selectionner(x) {
    var id = x.id;
    if (id === undefined || id === null) return;
    var ecran = S.ecran;
    S.page.selection = id;
    S.page.detail = null;
    dessiner();
    jsonDe("api/fichier?id=" + encodeURIComponent(id)).then(function (r) {
      if (S.ecran !== ecran || S.page.selection !== id) return;
      S.page.detail = detailDe(r);
      dessiner();
    }, function (x) {
      if (x instanceof Deconnecte) dessinerConnexion();
    });
  }

  function ouvrirLigne(tr) {
    var x = donneeDe(tr);
    switch (S.ecran) {
      case "lots":
        if (tr.hasAttribute("data-ref")) aller("validation", { page: 1, lotID: tr.getAttribute("data-ref") });
        return;
      case "journal":
        if (x.fichier) ouvrirFiche(x.fichier);
        return;
      case "recherche":
      case "egares":
        var fn = S.ecran === "recherche" ? "detailRecherche" : "detailEgare";
        S.page.selection = x.id;
        S.page.detail = existe("GED") && typeof GED[fn] === "function" ? GED[fn](x) : null;
        dessiner();
        return;
      case "archives": case "doublons": case "dossiers": case "activite": case "comptes":
        return;
      default:
        selectionner(x);
    }
  }

  // ---- Search gestures (the search screen's own markers)
  function chercher(p, page) {
    var q = new URLSearchParams();
    CLES_RECHERCHE.forEach(function (k) { if (p[k]) q.append(k, p[k]); });
    if (page > 1) q.append("page", String(page));
    var fragment = "recherche" + (q.toString() ? "?" + q.toString() : "");
    if (location.hash.replace(/^#/, "") === fragment) route();
    else location.hash = fragment;
  }
  function filtresRecherche() {
    var p = {};
    CLES_RECHERCHE.forEach(function (k) { if (S.page[k]) p[k] = S.page[k]; });
    return p;
  }

  // Rule 7 of the clicks, on the search screen; true when the click was taken.
  function cliquerRecherche(el, ev) {
    var x;
    if ((x = el.closest("[data-retire]"))) {
      var p = filtresRecherche();
      delete p[x.getAttribute("data-retire")];
      chercher(p, 1);
      return true;
    }
    if ((x = el.closest("[data-filtre]"))) {
      var f = filtresRecherche(), cle = x.getAttribute("data-filtre"), v = texte(x.getAttribute("data-valeur"));
      if (texte(f[cle]) === v) delete f[cle];
      else f[cle] = v;
      S.page.menu = "";
      chercher(f, 1);
      return true;
    }
    if ((x = el.closest("[data-rech-x]"))) {
      var liste = (S.ctx.recherches || []).slice();
      liste.splice(parseInt(x.getAttribute("data-rech-x"), 10), 1);
      garderPref("recherches", liste.length ? liste : null);
      if (!liste.length) S.page.menu = "";
      dessiner();
      return true;
    }
    if ((x = el.closest("[data-rech]"))) {
      var r = objet((S.ctx.recherches || [])[parseInt(x.getAttribute("data-rech"), 10)]);
      if (r && r.adresse) {
        S.page = {};
        location.hash = texte(r.adresse);
      }
      return true;
    }
    if ((x = el.closest("[data-rech-enr]"))) {
      S.page.menu = "";
      cliquerOutil("Enregistrer la recherche", {});
      return true;
    }
    if ((x = el.closest("[data-menu]"))) {
      var nom = x.getAttribute("data-menu");
      S.page.menu = S.page.menu === nom ? "" : nom;
      dessiner();
      return true;
    }
    if ((x = el.closest("[data-effacer]")) || (x = el.closest("[data-sans-filtre]"))) {
      chercher({ q: S.page.q }, 1);
      return true;
    }
    if (S.page.menu && !el.closest("[data-menu-corps]")) {
      S.page.menu = "";
      dessiner();
    }
    if ((x = el.closest("[data-page]")) && !x.classList.contains("actif")) {
      ev.preventDefault();
      chercher(filtresRecherche(), parseInt(x.getAttribute("data-page"), 10) || 1);
      return true;
    }
    return false;
  }

  // ---- Clicks, in their order of precedence
  app.addEventListener("click", function (ev) {
    var el = ev.target instanceof Element ? ev.target : null;
    if (!el) return;
    var x;
    if ((x = el.closest("[data-reessayer]"))) {
      location.reload();
      return;
    }
    if ((x = el.closest("[data-outil]"))) {
      ev.preventDefault();
      cliquerOutil(x.getAttribute("data-outil"), imposees(x));
      return;
    }
    if ((x = el.closest("[data-palette]"))) {
      ev.preventDefault();
      ouvrirPalette();
      return;
    }
    if ((x = el.closest("[data-reglages]"))) {
      ev.preventDefault();
      if (S.menu) fermerMenuPage(true);
      else menuReglages(x);
      return;
    }
    if ((x = el.closest("[data-deconnexion]"))) {
      ev.preventDefault();
      deconnecter();
      return;
    }
    if ((x = el.closest("[data-mode-test]"))) {
      ev.preventDefault();
      basculerTest();
      return;
    }
    if ((x = el.closest("[data-retour]"))) {
      ev.preventDefault();
      if (S.pas > 0 && history.length > 1) history.back();
      else location.hash = "recherche";
      return;
    }
    if ((x = el.closest("[data-fiche]"))) {
      ev.preventDefault();
      ouvrirFiche(x.getAttribute("data-fiche"));
      return;
    }
    if (S.ecran === "recherche" && cliquerRecherche(el, ev)) return;
    if (S.ecran === "activite" && (x = el.closest("[data-entite]"))) {
      ev.preventDefault();
      aller("activite", { page: 1, entite: x.getAttribute("data-entite") });
      return;
    }
    if ((x = el.closest("[data-fermer-detail]"))) {
      delete S.page.selection;
      delete S.page.detail;
      dessiner();
      return;
    }
    if ((x = el.closest("[data-sans-filtre]"))) {
      aller(S.ecran, { page: 1 });
      return;
    }
    if ((x = el.closest("[data-onglet]"))) {
      ev.preventDefault();
      var o = ((S.description || {}).onglets || [])[parseInt(x.getAttribute("data-onglet"), 10)];
      if (!o) return;
      var cle = texte(o.cle);
      var p = { page: 1 };
      if (S.page.tri) {
        p.tri = S.page.tri;
        p.sens = S.page.sens;
      }
      if (S.ecran === "personnelles") { p.motif = cle; if (S.page.q) p.q = S.page.q; }
      else if (S.ecran === "journal") p.quoi = cle;
      else if (S.ecran === "activite") p.entite = cle;
      else if (S.ecran === "comptes") { S.page.filtre = cle; dessiner(); return; }
      else { p.filtre = cle; if (S.page.q) p.q = S.page.q; }
      Object.keys(p).forEach(function (k) { if (p[k] === "") delete p[k]; });
      aller(S.ecran, p);
      return;
    }
    if ((x = el.closest("[data-boite]"))) {
      var quoi = x.getAttribute("data-boite");
      if (quoi === "lancer") return;  // the form's submission
      ev.preventDefault();
      if (quoi === "blanc") lancerBoite(true);
      else fermerBoite();
      return;
    }
    if ((x = el.closest("[data-parcourir]"))) {
      ev.preventDefault();
      parcourir(x.getAttribute("data-parcourir"));
      return;
    }
    if ((x = el.closest("[data-page]"))) {
      ev.preventDefault();
      if (!x.classList.contains("actif")) aller(S.ecran, paramsListe(parseInt(x.getAttribute("data-page"), 10) || 1));
      return;
    }
    if (el.closest("[data-poignee]")) return;
    if (el.closest(".x-la-liste [data-toutes]")) {
      basculerTout();
      return;
    }
    if ((x = el.closest(".x-la-liste th[data-tri]"))) {
      trierPar(x.getAttribute("data-tri"), x.classList.contains("n"));
      return;
    }
    var tr = el.closest(".x-la-liste tbody tr");
    if ((x = el.closest(".x-la-liste td.x-coche-cell")) && tr) {
      cocherLigne(tr, ev.shiftKey);
      return;
    }
    if (tr && tr.querySelector("td.x-coche-cell") && (ev.ctrlKey || ev.metaKey || ev.shiftKey) && !el.closest("a[href]")) {
      ev.preventDefault();
      cocherLigne(tr, ev.shiftKey && !ev.ctrlKey && !ev.metaKey);
      return;
    }
    if (el.closest("[data-deselectionner]")) {
      S.coches = [];
      dessiner();
      return;
    }
    if (tr && !el.closest("a[href], button, input, select")) ouvrirLigne(tr);
  });

  app.addEventListener("submit", function (ev) {
    ev.preventDefault();
    var form = ev.target;
    if (form.closest(".x-boite")) lancerBoite(false);
    else if (form.hasAttribute("data-connexion")) seConnecter(form);
  });

  app.addEventListener("input", function (ev) {
    var el = ev.target;
    if (S.boite && el.closest && el.closest(".x-boite") && el.hasAttribute("data-cle")) {
      S.boite.valeurs[el.getAttribute("data-cle")] = el.value;
    }
  });

  app.addEventListener("change", function (ev) {
    var el = ev.target;
    if (!el.matches) return;
    if (el.matches("select[data-role-demo]")) changerRole(el.value);
    else if (el.matches('select[data-choix="entite"]')) location.hash = "bord" + (el.value ? "?entite=" + encodeURIComponent(el.value) : "");
  });

  // Enter in the search bar and in the list's search field.
  app.addEventListener("keydown", function (ev) {
    if (ev.key !== "Enter" || ev.isComposing) return;
    var el = ev.target;
    if (el.id === "g-q") {
      ev.preventDefault();
      var p = filtresRecherche();
      p.q = el.value.trim();
      chercher(p, 1);
    } else if (el.id === "l-q") {
      ev.preventDefault();
      var l = paramsListe(1);
      l.q = el.value.trim();
      if (!l.q) delete l.q;
      aller(S.ecran, l);
    }
  });

  // ---- After each drawing: focus order and the list's search words
  function apresDessin() {
    Array.prototype.forEach.call(app.querySelectorAll("a:not([href]), .x-coche, [data-fermer-detail]"), function (el) {
      var cellule = el.classList.contains("x-coche") && el.closest("td.x-coche-cell");
      var cible = cellule || el;
      if (!cible.hasAttribute("tabindex")) cible.setAttribute("tabindex", "0");
      if (!cellule && el.tagName !== "BUTTON" && !el.hasAttribute("role")) el.setAttribute("role", "button");
    });
    Array.prototype.forEach.call(app.querySelectorAll(".x-la-liste tbody tr"), function (tr) {
      if (!tr.hasAttribute("tabindex")) tr.setAttribute("tabindex", "0");
    });
    var lq = document.getElementById("l-q");
    if (lq) lq.value = texte(S.page.q);
    placerEtiquettes();
  }

  // The dashboard's chart labels depend on the laid-out widths: placed after each drawing,
  // once the fonts have arrived and when the window changes size.
  function placerEtiquettes() {
    if (typeof BORD === "object" && BORD && typeof BORD.placerEtiquettes === "function") BORD.placerEtiquettes(app);
  }

  // ---- The page's menu
  function entrees(items) {
    var l = (items || []).filter(function (x) { return x === "-" || (x && x.t); });
    var propre = [];
    l.forEach(function (x) {
      if (x === "-" && (!propre.length || propre[propre.length - 1] === "-")) return;
      propre.push(x);
    });
    while (propre.length && propre[propre.length - 1] === "-") propre.pop();
    return propre;
  }

  // Shows a menu at (x, y); `retour` is where the focus goes back. False when there is nothing to show.
  function ouvrirMenu(items, x, y, retour, ligne, clavier) {
    fermerMenu();
    var l = entrees(items);
    if (!l.some(function (i) { return i !== "-"; })) return false;
    var couche = couches["menu-ctx"];
    var coches = l.some(function (i) { return i !== "-" && i.coche !== undefined; });
    couche.innerHTML = '<div class="x-menu" role="menu">' + l.map(function (i, k) {
      if (i === "-") return '<div class="x-menu-sep" role="separator"></div>';
      var role = coches ? 'role="menuitemcheckbox" aria-checked="' + !!i.coche + '"' : 'role="menuitem"';
      return '<button type="button" class="x-menu-item" ' + role + ' data-item="' + k + '" tabindex="-1">' +
        (coches ? '<span class="x-menu-coche">' + (i.coche ? N.svg("coche", 12) : "") + "</span>" : "") +
        "<span>" + N.esc(i.t) + "</span>" + (i.k ? '<kbd class="x-kbd">' + N.esc(i.k) + "</kbd>" : "") + "</button>";
    }).join("") + "</div>";
    S.menu = { items: l, retour: retour, ligne: ligne || null };
    if (ligne) ligne.classList.add("x-menu-ligne");
    montrer("menu-ctx", true);
    var m = couche.firstChild;
    var w = m.offsetWidth, h = m.offsetHeight;
    couche.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + "px";
    couche.style.top = Math.max(8, Math.min(y, window.innerHeight - h - 8)) + "px";
    var premier = couche.querySelector(".x-menu-item");
    if (premier) premier.focus();
    if (clavier) S.menuClavier = Date.now();
    return true;
  }

  function fermerMenuPage(rendre) {
    var m = S.menu;
    S.menu = null;
    montrer("menu-ctx", false);
    if (!m) return;
    if (m.ligne) m.ligne.classList.remove("x-menu-ligne");
    if (rendre && m.retour && document.contains(m.retour)) m.retour.focus();
  }

  function choisirEntree(k) {
    var m = S.menu;
    if (!m) return;
    var i = m.items[k];
    fermerMenuPage(true);
    if (i && typeof i.action === "function") i.action();
  }

  function clavierMenu(ev) {
    var boutons = Array.prototype.slice.call(couches["menu-ctx"].querySelectorAll(".x-menu-item"));
    var i = boutons.indexOf(document.activeElement);
    var aller_ = function (k) { ev.preventDefault(); if (boutons.length) boutons[(k + boutons.length) % boutons.length].focus(); };
    switch (ev.key) {
      case "ArrowDown": return aller_(i + 1);
      case "ArrowUp": return aller_(i < 0 ? -1 : i - 1);
      case "Home": return aller_(0);
      case "End": return aller_(boutons.length - 1);
      case "Escape": case "Tab":
        ev.preventDefault();
        fermerMenuPage(true);
        return;
      default:
    }
  }

  // ---- Copying a path
  function signaler(t) {
    var c = couches.signal;
    c.textContent = t;
    c.className = "x-signal";
    montrer("signal", true);
    clearTimeout(S.signalMin);
    S.signalMin = setTimeout(function () { montrer("signal", false); }, 1600);
  }

  function copierParZone(t) {
    var actif = document.activeElement;
    var z = document.createElement("textarea");
    z.value = t;
    z.setAttribute("readonly", "");
    z.className = "x-hors-ecran";
    document.body.appendChild(z);
    z.focus();
    z.select();
    var ok = false;
    try { ok = document.execCommand("copy"); } catch (x) { ok = false; }
    z.remove();
    if (actif && document.contains(actif)) actif.focus();
    if (ok) signaler("Chemin copié");
  }

  function copier(t) {
    if (window.isSecureContext && navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      navigator.clipboard.writeText(t).then(function () { signaler("Chemin copié"); }, function () { copierParZone(t); });
    } else {
      copierParZone(t);
    }
  }

  function cheminDe(x) {
    var dossier = texte(x.dossier);
    if (!dossier) return texte(x.chemin);
    return dossier + N.sep(dossier) + texte(x.nom);
  }

  function telecharger(adresse) {
    var a = document.createElement("a");
    a.href = adresse;
    a.setAttribute("download", "");
    a.className = "x-hors-ecran";
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  function entreeExport() {
    if (S.coches.length && LISTES[S.ecran] && LISTES_SANS_SELECTION.indexOf(S.ecran) < 0) {
      var ids = S.coches.slice();
      var p = paramsListe(1);
      return { t: "Exporter la sélection (CSV)", action: function () { telecharger(adresseListe(S.ecran, p, true, ids)); } };
    }
    var adresse = texte((S.description || {}).exporter);
    return adresse ? { t: "Exporter la liste (CSV)", action: function () { telecharger(adresse); } } : null;
  }

  // Runs a selection tool on this row: it alone when it was not checked.
  function surLaLigne(id, outil) {
    return {
      t: outil, action: function () {
        if (S.coches.indexOf(id) < 0) {
          S.coches = [id];
          dessiner();
        }
        cliquerOutil(outil, {});
      }
    };
  }

  function itemsLigne(tr) {
    var x = donneeDe(tr);
    var ex = entreeExport();
    switch (S.ecran) {
      case "inventaire": case "personnelles": case "exceptions": case "revue": case "validation": case "egares":
      case "recherche":
        var l = [{ t: "Ouvrir la fiche", k: "Entrée", action: function () { ouvrirFiche(x.id); } }];
        if (!x.masque) l.push({ t: "Copier le chemin", action: function () { copier(cheminDe(x)); } });
        if (S.ecran === "recherche") return l;
        if (tr.querySelector("td.x-coche-cell .x-coche")) {
          l.push("-");
          (S.ecran === "egares" ? ["Proposer au reclassement"] : ["Proposer à l'archivage", "Garder sur place"]).forEach(function (o) {
            if (peut(o)) l.push(surLaLigne(x.id, o));
          });
        }
        return l.concat(["-", ex]);
      case "journal": case "archives":
        var j = [];
        if (x.fichier) j.push({ t: "Ouvrir la fiche", k: "Entrée", action: function () { ouvrirFiche(x.fichier); } });
        var chemin = texte(x.apres) || texte(x.avant);
        if (chemin && texte(x.detail).indexOf("Document protégé") !== 0) {
          j.push({ t: S.ecran === "archives" ? "Copier le chemin d'archive" : "Copier le chemin", action: function () { copier(chemin); } });
        }
        return j.concat(["-", ex]);
      case "lots":
        var id = tr.getAttribute("data-ref");
        var lot = ((S.etat && S.etat.lots) || []).filter(function (z) { return String(z && z.id) === String(id); })[0] || {};
        var ops = lot.valide ? ["Archiver", "Restituer", "Vérifier"] : ["Valider"];
        return [{ t: "Voir le contenu", k: "Entrée", action: function () { aller("validation", { page: 1, lotID: id }); } }, "-"]
          .concat(ops.filter(peut).map(function (o) {
            return { t: o, action: function () { cliquerOutil(o, { lot: texte(lot.nom) }); } };
          }));
      case "dossiers":
        if (tr.querySelector(".x-cadenas")) return [ex];
        var ref = texte(tr.getAttribute("data-ref"));
        return [{ t: "Copier le chemin", action: function () { copier(ref); } }, "-", ex];
      default:
        return [ex];
    }
  }

  function menuLigne(tr, x, y, clavier) {
    var r = tr.getBoundingClientRect();
    if (clavier) {
      x = r.left + 48;
      y = r.bottom - 6;
    }
    return ouvrirMenu(itemsLigne(tr), x, y, document.activeElement || tr, tr, clavier);
  }

  // The column menu of the list's headings: hide or show a column, forget the widths.
  function prefColonnes() {
    var p = objet(S.prefs && S.prefs["colonnes." + S.ecran]) || {};
    return { caches: Array.isArray(p.caches) ? p.caches.slice() : [], largeurs: Object.assign({}, objet(p.largeurs) || {}) };
  }
  function garderColonnes(c) {
    var vide = !c.caches.length && !Object.keys(c.largeurs).length;
    garderPref("colonnes." + S.ecran, vide ? null : { caches: c.caches, largeurs: c.largeurs });
  }

  function menuColonnes(th, x, y, clavier) {
    var bloc = listeDecrite();
    if (!bloc) return false;
    var nom = "";
    var premiere = lignesListe()[0];
    var tetes = th.parentNode.cells;
    if (premiere) {
      Array.prototype.forEach.call(premiere.cells, function (td, i) {
        if (!nom && td.classList.contains("x-nom") && tetes[i]) nom = texte(tetes[i].getAttribute("data-col"));
      });
    }
    var c = prefColonnes();
    var items = (bloc.colonnes || []).filter(function (col) { return col && col.t && !col.coche && col.t !== nom; }).map(function (col) {
      var cachee = c.caches.indexOf(col.t) >= 0;
      return { t: col.t, coche: !cachee, action: function () {
        var p = prefColonnes();
        var k = p.caches.indexOf(col.t);
        if (k >= 0) p.caches.splice(k, 1);
        else p.caches.push(col.t);
        garderColonnes(p);
        dessiner();
      } };
    });
    items.push("-", { t: "Largeurs automatiques", coche: false, action: function () {
      var p = prefColonnes();
      p.largeurs = {};
      garderColonnes(p);
      dessiner();
    } });
    if (clavier) {
      var r = th.getBoundingClientRect();
      x = r.left + 12;
      y = r.bottom;
    }
    return ouvrirMenu(items, x, y, th, null, clavier);
  }

  function menuReglages(roue) {
    var r = roue.getBoundingClientRect();
    var items = [];
    if (administre(S.moi)) items.push({ t: "Paramètres", action: function () { location.hash = "parametres"; } });
    if (peut("Changer de mot de passe")) items.push({ t: "Changer de mot de passe", action: function () { cliquerOutil("Changer de mot de passe", {}); } });
    items.push({ t: "Raccourcis clavier", k: "F1", action: function () { basculerAide(); } }, "-",
      { t: "À propos de Sorvane", action: function () { location.hash = "apropos"; } });
    ouvrirMenu(items, r.left + Math.min(40, r.width / 2), r.bottom - 4, roue, null, false);
  }

  // The Menu key gives a key press and a context-menu event: the second is swallowed.
  document.addEventListener("contextmenu", function (ev) {
    if (S.menuClavier && Date.now() - S.menuClavier < 400) {
      ev.preventDefault();
      ev.stopPropagation();
    }
  }, true);

  app.addEventListener("contextmenu", function (ev) {
    var el = ev.target instanceof Element ? ev.target : null;
    if (!el) return;
    var th = el.closest(".x-la-liste thead th");
    var tr = el.closest(".x-la-liste tbody tr");
    var ouvert = th ? menuColonnes(th, ev.clientX, ev.clientY, false) : tr ? menuLigne(tr, ev.clientX, ev.clientY, false) : false;
    if (ouvert) ev.preventDefault();
  });

  // ---- Column widths by hand
  app.addEventListener("mousedown", function (ev) {
    var el = ev.target instanceof Element ? ev.target : null;
    var poignee = el && el.closest("[data-poignee]");
    if (!poignee || ev.button !== 0) return;
    ev.preventDefault();
    var th = poignee.closest("th");
    var col = poignee.getAttribute("data-poignee");
    var depart = ev.clientX, largeur = th.getBoundingClientRect().width, fin = largeur;
    document.documentElement.classList.add("x-redim");
    var bouger = function (e) {
      fin = Math.max(48, Math.round(largeur + e.clientX - depart));
      th.style.width = fin + "px";
    };
    var lacher = function (e) {
      document.removeEventListener("mousemove", bouger, true);
      document.removeEventListener("mouseup", lacher, true);
      document.documentElement.classList.remove("x-redim");
      if (Math.abs(e.clientX - depart) < 2) {
        RENDU.ajusterTableaux();
        return;
      }
      var p = prefColonnes();
      p.largeurs[col] = Math.max(48, Math.round(largeur + e.clientX - depart));
      garderColonnes(p);
      dessiner();
    };
    document.addEventListener("mousemove", bouger, true);
    document.addEventListener("mouseup", lacher, true);
  });

  app.addEventListener("dblclick", function (ev) {
    var el = ev.target instanceof Element ? ev.target : null;
    var poignee = el && el.closest("[data-poignee]");
    if (!poignee) return;
    ev.preventDefault();
    var p = prefColonnes();
    delete p.largeurs[poignee.getAttribute("data-poignee")];
    garderColonnes(p);
    dessiner();
  });

  // ---- Shortcut help
  var RACCOURCIS = [
    ["Ctrl K", "Recherche rapide"], ["Ctrl F", "Recherche de l'écran"], ["Ctrl A", "Tout sélectionner"],
    ["Maj + clic", "Sélectionner un intervalle"], ["Ctrl + clic", "Ajouter à la sélection"], ["Clic sur un en-tête", "Trier"],
    ["Clic droit sur une ligne", "Menu de la ligne"], ["Menu · Maj F10", "Menu de la ligne"],
    ["Clic droit sur un en-tête", "Colonnes affichées"], ["Double-clic sur un bord", "Largeur calculée"], ["Entrée", "Ouvrir"],
    ["Échap", "Fermer"], ["F1", "Raccourcis clavier"]
  ];

  function aideOuverte() { return !!couches.raccourcis && !couches.raccourcis.hidden; }

  function basculerAide() {
    if (aideOuverte()) {
      fermerAide();
      return;
    }
    fermerMenu();
    S.avantAide = document.activeElement;
    couches.raccourcis.innerHTML = '<div class="x-carte x-aide" role="dialog" aria-modal="true" aria-labelledby="x-aide-t">' +
      '<div class="x-aide-tete"><h3 id="x-aide-t">Raccourcis clavier</h3><button type="button" class="x-fermer" data-aide-fermer ' +
      'title="Fermer" aria-label="Fermer">' + N.svg("fermer", 16) + '</button></div><dl class="x-aide-liste">' +
      RACCOURCIS.map(function (r) {
        return "<dt>" + r[0].split(" + ").map(function (k) { return '<kbd class="x-kbd">' + N.esc(k) + "</kbd>"; }).join(" + ") +
          "</dt><dd>" + N.esc(r[1]) + "</dd>";
      }).join("") + "</dl></div>";
    montrer("raccourcis", true);
    var b = couches.raccourcis.querySelector("[data-aide-fermer]");
    if (b) b.focus();
  }

  function fermerAide() {
    montrer("raccourcis", false);
    if (S.avantAide && document.contains(S.avantAide)) S.avantAide.focus();
    S.avantAide = null;
  }

  // ---- Quick-search palette
  function paletteOuverte() { return !!couches.palette && !couches.palette.hidden; }

  function ouvrirPalette() {
    if (!S.moi || !S.etat || S.carte) return;
    fermerMenu();
    S.pk = { q: "", i: 0, res: null, construction: null };
    clearTimeout(S.pkMinuteur);
    S.pkNum = (S.pkNum || 0) + 1;
    montrer("palette", true);
    dessinerPalette();
  }

  function fermerPalette() {
    clearTimeout(S.pkMinuteur);
    S.pkNum = (S.pkNum || 0) + 1;
    montrer("palette", false);
    couches.palette.innerHTML = "";
  }

  function dessinerPalette() {
    if (!paletteOuverte()) return;
    var pk = S.pk;
    var corps = existe("GED") && typeof GED.palette === "function" ? texte(GED.palette(pk, S.ecransVus)) : paletteSimple(pk);
    couches.palette.innerHTML = '<div class="x-palette-fond" data-palette-fond>' + corps + "</div>";
    var champ = couches.palette.querySelector("input");
    if (champ) {
      if (champ.value !== pk.q) champ.value = pk.q;
      champ.focus();
      champ.setSelectionRange(champ.value.length, champ.value.length);
    }
    var actif = optionsPalette()[pk.i];
    if (actif && typeof actif.scrollIntoView === "function") actif.scrollIntoView({ block: "nearest" });
  }

  // The palette's bare form while GED draws none: the field, the hits and all results.
  function paletteSimple(pk) {
    var lignes = pk.res && Array.isArray(pk.res.lignes) ? pk.res.lignes.slice(0, 8) : [];
    var options = lignes.map(function (l) {
      return '<div role="option" data-fiche="' + N.esc(l.id) + '">' + N.esc(l.nom) + "</div>";
    });
    if (pk.q.trim()) options.push('<div role="option" data-pk-tous>Tous les résultats pour « ' + N.esc(pk.q.trim()) + " »</div>");
    return '<div class="x-carte x-palette" role="dialog" aria-label="Recherche rapide"><input type="search" ' +
      'placeholder="Chercher un document, un écran…" spellcheck="false" autocomplete="off" value="' + N.esc(pk.q) + '">' +
      '<div role="listbox">' + options.map(function (o, i) {
        return i === pk.i ? o.replace('role="option"', 'role="option" aria-selected="true" class="actif"') : o;
      }).join("") + "</div></div>";
  }

  function optionsPalette() { return Array.prototype.slice.call(couches.palette.querySelectorAll('[role="option"]')); }

  function taperPalette(q) {
    S.pk.q = q;
    S.pk.i = 0;
    clearTimeout(S.pkMinuteur);
    S.pkNum++;
    if (!q.trim()) {
      S.pk.res = null;
      S.pk.construction = null;
      dessinerPalette();
      return;
    }
    S.pkMinuteur = setTimeout(chercherPalette, 160);
    dessinerPalette();
  }

  function chercherPalette() {
    var num = ++S.pkNum;
    var q = S.pk.q.trim();
    jsonDe("api/recherche?q=" + encodeURIComponent(q)).then(function (r) {
      if (num !== S.pkNum || !paletteOuverte()) return;
      S.pk.res = r;
      S.pk.construction = null;
      dessinerPalette();
    }, function (x) {
      if (num !== S.pkNum || !paletteOuverte()) return;
      if (x instanceof EnConstruction) {
        S.pk.construction = x.corps;
        dessinerPalette();
        S.pkMinuteur = setTimeout(chercherPalette, 2000);
      } else if (x instanceof Deconnecte) {
        fermerPalette();
        dessinerConnexion();
      }
    });
  }

  function tousLesResultats() {
    var q = S.pk.q.trim();
    if (!q) return;
    fermerPalette();
    S.page = {};
    chercher({ q: q }, 1);
  }

  function choisirOption(el) {
    var x;
    if ((x = el.closest("[data-fiche]"))) {
      ouvrirFiche(x.getAttribute("data-fiche"));
      return;
    }
    // The palette's items as GED draws them: all results, a screen.
    if (el.closest("[data-pk-tous]")) {
      tousLesResultats();
      return;
    }
    if ((x = el.closest("[data-pk-ecran]")) || (x = el.closest('a[href^="#"]'))) {
      var id = x.getAttribute("data-pk-ecran") || x.getAttribute("href").slice(1);
      fermerPalette();
      location.hash = id;
    }
  }

  function clavierPalette(ev) {
    var options = optionsPalette();
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      if (!options.length) return;
      S.pk.i = (S.pk.i + (ev.key === "ArrowDown" ? 1 : -1) + options.length) % options.length;
      dessinerPalette();
    } else if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      tousLesResultats();
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      if (options[S.pk.i]) choisirOption(options[S.pk.i]);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      fermerPalette();
    }
  }

  // ---- Keyboard, for the whole page
  function champTexte(el) {
    return !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
  }
  function natif(el) {
    return /^(BUTTON|INPUT|SELECT|TEXTAREA|SUMMARY)$/.test(el.tagName) || (el.tagName === "A" && el.hasAttribute("href"));
  }

  document.addEventListener("keydown", function (ev) {
    var mod = ev.ctrlKey || ev.metaKey;
    var cle = ev.key;
    if (cle === "F1") {
      ev.preventDefault();
      basculerAide();
      return;
    }
    if (S.menu) {
      clavierMenu(ev);
      return;
    }
    if (couches.confirmer && !couches.confirmer.hidden) {
      if (cle === "Escape") {
        ev.preventDefault();
        reprendre();
      }
      return;
    }
    if (aideOuverte()) {
      if (cle === "Escape") {
        ev.preventDefault();
        fermerAide();
      }
      return;
    }
    if (mod && (cle === "k" || cle === "K")) {
      ev.preventDefault();
      if (paletteOuverte()) fermerPalette();
      else ouvrirPalette();
      return;
    }
    if (paletteOuverte()) {
      clavierPalette(ev);
      return;
    }
    var actif = document.activeElement;
    if (mod && (cle === "f" || cle === "F")) {
      var champ = document.getElementById("g-q") || document.getElementById("l-q");
      if (champ && app.contains(champ)) {
        ev.preventDefault();
        champ.focus();
        champ.select();
      }
      return;
    }
    if (mod && (cle === "a" || cle === "A") && !champTexte(actif) && !S.boite) {
      if (cochables().length) {
        ev.preventDefault();
        cocherTout();
      }
      return;
    }
    if (cle === "ContextMenu" || (cle === "F10" && ev.shiftKey)) {
      var th = actif && actif.closest ? actif.closest(".x-la-liste thead th") : null;
      var tr = actif && actif.closest ? actif.closest(".x-la-liste tbody tr") : null;
      if (th || tr) {
        ev.preventDefault();
        if (th) menuColonnes(th, 0, 0, true);
        else menuLigne(tr, 0, 0, true);
      }
      return;
    }
    if (cle === "Escape") {
      if (S.ecran === "recherche" && S.page.menu) {
        ev.preventDefault();
        S.page.menu = "";
        dessiner();
        return;
      }
      if (S.boite) {
        ev.preventDefault();
        if (boiteChangee(S.boite)) demanderFermeture();
        else fermerBoite();
      }
      return;
    }
    if ((cle === "Enter" || cle === " ") && actif && actif !== document.body && !natif(actif) && !champTexte(actif) &&
        (app.contains(actif) || couches.raccourcis.contains(actif))) {
      ev.preventDefault();
      actif.click();
    }
  });

  function parcourir(cle) {
    if (!existe("PARCOURIR") || typeof PARCOURIR.choisir !== "function" || !S.boite) return;
    var b = S.boite;
    var champ = champBoite(cle);
    Promise.resolve(PARCOURIR.choisir(champ ? champ.value : texte(b.valeurs[cle]), "api/dossiers-serveur")).then(function (chemin) {
      if (!chemin || S.boite !== b) return;
      b.valeurs[cle] = texte(chemin);
      var c = champBoite(cle);
      if (c) c.value = texte(chemin);
    }).catch(function () {});
  }

  function ouvrirFiche(id) {
    if (paletteOuverte()) fermerPalette();
    location.hash = "fiche?id=" + encodeURIComponent(texte(id));
  }

  // ---- Start
  ["voile", "menu-ctx", "signal", "raccourcis", "confirmer", "palette"].forEach(function (id) {
    var el = document.getElementById(id) || document.createElement("div");
    el.id = id;
    document.body.appendChild(el);
    couches[id] = el;
  });
  couches.voile.innerHTML = N.ATTENTE;
  couches.voile.style.cssText = "position:fixed;inset:0;z-index:40;background:var(--voile);align-items:center;" +
    "justify-content:center";
  couches.confirmer.style.cssText = "position:fixed;inset:0;z-index:60;align-items:center;justify-content:center";
  couches.raccourcis.style.cssText = "position:fixed;inset:0;z-index:58;align-items:center;justify-content:center;background:var(--voile)";
  couches.palette.style.cssText = "position:fixed;inset:0;z-index:50";
  couches["menu-ctx"].style.cssText = "position:fixed;z-index:55";
  Object.keys(couches).forEach(function (id) { montrer(id, false); });

  // The page's floating layers take their own clicks.
  couches["menu-ctx"].addEventListener("click", function (ev) {
    var b = ev.target instanceof Element ? ev.target.closest("[data-item]") : null;
    if (b) choisirEntree(parseInt(b.getAttribute("data-item"), 10));
  });
  couches.raccourcis.addEventListener("click", function (ev) {
    var el = ev.target instanceof Element ? ev.target : null;
    if (el && (el === couches.raccourcis || el.closest("[data-aide-fermer]"))) fermerAide();
  });
  couches.palette.addEventListener("click", function (ev) {
    var el = ev.target instanceof Element ? ev.target : null;
    if (!el) return;
    if (el === couches.palette || el.hasAttribute("data-palette-fond")) {
      fermerPalette();
      return;
    }
    var o = el.closest('[role="option"], [data-fiche], [data-pk-tous], [data-pk-ecran], a[href^="#"]');
    if (o) {
      ev.preventDefault();
      choisirOption(o);
    }
  });
  couches.palette.addEventListener("input", function (ev) {
    if (ev.target instanceof HTMLInputElement) taperPalette(ev.target.value);
  });
  couches.palette.addEventListener("mousemove", function (ev) {
    var o = ev.target instanceof Element ? ev.target.closest('[role="option"]') : null;
    var i = o ? optionsPalette().indexOf(o) : -1;
    if (i >= 0 && i !== S.pk.i) {
      S.pk.i = i;
      dessinerPalette();
    }
  });
  // A press outside the menu, the window losing focus or any scroll closes the menu.
  document.addEventListener("mousedown", function (ev) {
    if (S.menu && !(ev.target instanceof Node && couches["menu-ctx"].contains(ev.target))) fermerMenuPage(false);
  }, true);
  window.addEventListener("blur", function () { if (S.menu) fermerMenuPage(false); });
  document.addEventListener("scroll", function () { if (S.menu) fermerMenuPage(false); }, true);
  couches.confirmer.addEventListener("click", function (ev) {
    var b = ev.target instanceof Element ? ev.target.closest("[data-confirmer]") : null;
    if (!b) return;
    if (b.getAttribute("data-confirmer") === "fermer") {
      montrer("confirmer", false);
      fermerBoite();
    } else {
      reprendre();
    }
  });

  suivre();

  (function requetesDeDepart() {
    var q = new URLSearchParams(location.search);
    var fiche = q.get("fiche"), jeton = q.get("jeton"), recherche = q.get("q");
    if (fiche || jeton) {
      var parts = [];
      if (jeton) parts.push("jeton=" + encodeURIComponent(jeton));
      if (fiche) parts.push("chemin=" + encodeURIComponent(fiche));
      remplacerAdresse("fiche?" + parts.join("&"));
    } else if (recherche) {
      remplacerAdresse("recherche?q=" + encodeURIComponent(recherche));
    }
  })();

  var demarre = false;
  function demarrer() {
    if (!demarre) {
      demarre = true;
      window.addEventListener("hashchange", function () {
        S.pas = (S.pas || 0) + 1;
        route();
      });
      window.addEventListener("resize", function () { RENDU.ajusterTableaux(); placerEtiquettes(); });
      if (document.fonts && document.fonts.ready) document.fonts.ready.then(placerEtiquettes);
    }
    return route();
  }

  // The first-run check, with the reader, the preferences and the state asked
  // beside it, goes out before the animation takes its share of this first run
  // of scripts (the check draws or routes only once answered). The first route
  // uses those answers unless the first-run pages were drawn meanwhile (an
  // account made, an analysis run: they belong to before).
  var installation = existe("INSTALLATION") && typeof INSTALLATION.demarrer === "function";
  if (installation) {
    S.depart = { generation: S.generation, moi: lireMoi(), prefs: jsonDe("api/preferences"), etat: jsonDe("api/etat") };
    ["moi", "prefs", "etat"].forEach(function (k) { S.depart[k].catch(function () {}); });
    INSTALLATION.demarrer(app, function () {
      if (app.firstChild) S.depart = null;
      return demarrer();
    });
  }

  if (existe("SorvaneS") && typeof SorvaneS.console === "function") {
    try { SorvaneS.console(); } catch (x) { /* the animation is optional */ }
  }

  if (!installation) demarrer();
})();
