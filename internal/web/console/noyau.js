// N: formatting of values, the fixed label tables, the line icons and the brand
// mark, pure functions of their arguments and of the two label tables installed
// from the server's state; and the one call to the console's JSON API.
var N = (function () {
  "use strict";
  var NBSP = "\u00a0";

  // A value as text: null and undefined are "".
  function texte(v) { return v === null || v === undefined ? "" : String(v); }
  // A value as a number: what is not a finite number is 0.
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }

  function nb(v) {
    if (v === null || v === undefined) return "";
    return String(v).replace(/\d+/g, function (suite) {
      return suite.replace(/\B(?=(\d{3})+$)/g, NBSP);
    });
  }

  var UNITES = [["To", Math.pow(2, 40)], ["Go", Math.pow(2, 30)], ["Mo", Math.pow(2, 20)], ["Ko", 1024]];

  function o(taille) {
    if (taille === null || taille === undefined) return "—";
    for (var i = 0; i < UNITES.length; i++) {
      var u = UNITES[i][1];
      if (taille >= u) {
        var d = Math.floor(taille / u * 10);
        var t = nb(Math.floor(d / 10));
        if (d % 10 !== 0) t += "," + (d % 10);
        return t + NBSP + UNITES[i][0];
      }
    }
    return nb(taille) + NBSP + "o";
  }

  function deux(n) { return (n < 10 ? "0" : "") + n; }

  function dt(s) {
    if (!s) return "—";
    var d = new Date(s * 1000);
    return deux(d.getDate()) + "/" + deux(d.getMonth() + 1) + "/" + d.getFullYear();
  }

  function dtl(s) {
    if (!s) return "—";
    var d = new Date(s * 1000);
    return dt(s) + " " + deux(d.getHours()) + ":" + deux(d.getMinutes());
  }

  // The French collation of the lists, menus and sorts (case and accents ignored,
  // digits as numbers), one for the page, made at its first comparison: building
  // it takes tens of milliseconds that the first screen need not wait for.
  var collateur = null;
  var COLLATION = {
    compare: function (a, b) {
      if (!collateur) collateur = new Intl.Collator("fr", { sensitivity: "base", numeric: true });
      return collateur.compare(a, b);
    }
  };

  function esc(v) {
    if (v === null || v === undefined) return "";
    return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
  }

  function pc(part, tout) {
    if (!tout) return "—";
    var v = (part || 0) / tout * 100;
    if (v > 0 && v < 0.5) return "<" + NBSP + "1" + NBSP + "%";
    return Math.round(v) + NBSP + "%";
  }

  function euro(v) {
    return nb(Math.round(v || 0)) + NBSP + "€";
  }

  function dort(tranches) {
    var tout = 0, vieux = 0;
    (tranches || []).forEach(function (t) {
      var n = t.o || 0;
      tout += n;
      if ((t.depuis || 0) >= 5) vieux += n;
    });
    return tout > 0 ? vieux / tout : 0;
  }

  function sep(chemin) { return String(chemin || "").indexOf("\\") >= 0 ? "\\" : "/"; }
  function segments(chemin) { return String(chemin || "").split(/[\\/]/); }
  function dossierDe(chemin) { var s = segments(chemin); s.pop(); return s.join(sep(chemin)); }
  function nomDe(chemin) { var s = segments(chemin); return s[s.length - 1]; }

  // Two folders ending the same, shown by what differs: {a, b, fin}; fin is
  // empty when they share no trailing segment.
  function difference(a, b) {
    var sa = segments(a), sb = segments(b);
    var n = 0;
    while (n < sa.length - 1 && n < sb.length - 1 && sa[sa.length - 1 - n] === sb[sb.length - 1 - n]) n++;
    if (n === 0) return { a: a, b: b, fin: "" };
    var pa = sep(a), pb = sep(b);
    return {
      a: sa.slice(0, sa.length - n).join(pa) + pa + "…",
      b: sb.slice(0, sb.length - n).join(pb) + pb + "…",
      fin: sa.slice(sa.length - n).join(pa)
    };
  }

  var TUILES = {
    ".pdf": "PDF", ".docx": "DOC", ".doc": "DOC", ".xlsx": "XLS", ".xls": "XLS", ".pptx": "PPT",
    ".jpg": "IMG", ".jpeg": "IMG", ".png": "IMG", ".mp4": "VID", ".avi": "VID", ".txt": "TXT", ".csv": "CSV",
    ".zip": "ZIP", ".exe": "EXE", ".mdb": "BDD", ".ldb": "BDD", ".dll": "SYS", ".ini": "CFG"
  };

  function ico(ext) {
    var e = String(ext || "").toLowerCase();
    if (Object.prototype.hasOwnProperty.call(TUILES, e)) return TUILES[e];
    var court = e.replace(/^\./, "").slice(0, 3).toUpperCase();
    return court || "—";
  }

  var DECISIONS = {
    archiver: { l: "À archiver", ton: "arch" },
    sensible: { l: "Données personnelles", ton: "rgpd" },
    dependant: { l: "Lié à une application", ton: "dep" },
    a_decider: { l: "À décider", ton: "todo" },
    garder: { l: "Reste sur place", ton: "neutre" },
    non_qualifie: { l: "Non qualifié", ton: "neutre" }
  };

  var MOTIFS = {
    iban: "IBAN", rib: "RIB", nir: "Numéro de sécurité sociale", carte: "Carte bancaire", siret: "SIRET",
    siren: "SIREN", piece_identite: "Pièce d'identité", cni: "Carte d'identité", passeport: "Passeport",
    titre_sejour: "Titre de séjour", paie: "Bulletin de paie", sante: "Donnée de santé",
    email: "Adresse électronique", telephone: "Numéro de téléphone", date_naissance: "Date de naissance"
  };

  function a(table, cle) { return Object.prototype.hasOwnProperty.call(table, cle); }

  function motif(cle) { return a(MOTIFS, cle) ? MOTIFS[cle] : "Motif non répertorié"; }

  var ETIQ = {};
  var inconnue = "";
  var LECTURES = {};

  function poserNatures(table, texteInconnu) {
    ETIQ = {};
    Object.keys(table || {}).forEach(function (k) { ETIQ[k] = table[k]; });
    inconnue = texteInconnu || "";
    api.ETIQ = ETIQ;
  }
  function etiq(cle) {
    var k = cle || "non_classe";
    return a(ETIQ, k) ? ETIQ[k] : inconnue;
  }
  function poserLectures(table) {
    LECTURES = {};
    Object.keys(table || {}).forEach(function (k) { LECTURES[k] = table[k]; });
  }
  function lecture(cle) {
    if (a(LECTURES, cle)) return LECTURES[cle];
    return a(LECTURES, "non_renseigne") ? LECTURES.non_renseigne : "";
  }

  // Line icons on an 18-unit grid.
  var SVG = {
    point: '<circle cx="9" cy="9" r="2"/>',
    grille: '<rect x="3" y="3" width="5" height="5" rx="1"/><rect x="10" y="3" width="5" height="5" rx="1"/><rect x="3" y="10" width="5" height="5" rx="1"/><rect x="10" y="10" width="5" height="5" rx="1"/>',
    loupe: '<circle cx="8" cy="8" r="4.5"/><path d="M11.5 11.5L15 15"/>',
    fermer: '<path d="M5 5l8 8M13 5l-8 8"/>',
    retour: '<path d="M11 4L6 9l5 5"/>',
    haut: '<path d="M9 14V4M5 8l4-4 4 4"/>',
    bas: '<path d="M9 4v10M5 10l4 4 4-4"/>',
    coche: '<path d="M4 9.5l3.2 3L14 5.5"/>',
    cadenas: '<rect x="4" y="8" width="10" height="7" rx="1.5"/><path d="M6 8V6a3 3 0 0 1 6 0v2"/>',
    roue: '<circle cx="9" cy="9" r="2.5"/><path d="M9 2v2.2M9 13.8V16M2 9h2.2M13.8 9H16M4 4l1.6 1.6M12.4 12.4L14 14M4 14l1.6-1.6M12.4 5.6L14 4"/>',
    rapport: '<path d="M5 2.5h5.5L14 6v9.5H5z"/><path d="M10.5 2.5V6H14M7.5 10h4M7.5 12.5h4"/>',
    dossier: '<path d="M2.5 5a1 1 0 0 1 1-1h3.5l1.5 1.7h6a1 1 0 0 1 1 1V14a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z"/>',
    fichier: '<path d="M5 2.5h5.5L14 6v9.5H5z"/><path d="M10.5 2.5V6H14"/>',
    exporter: '<path d="M9 3v8M5.5 7.5L9 11l3.5-3.5M3.5 14.5h11"/>',
    sortie: '<path d="M7 3.5H4v11h3M11 6l3 3-3 3M14 9H7"/>'
  };

  function svg(nom, taille) {
    var t = taille || 16;
    var d = a(SVG, nom) ? SVG[nom] : SVG.point;
    return '<svg class="x-ico" width="' + t + '" height="' + t + '" viewBox="0 0 18 18" fill="none" stroke="currentColor" ' +
      'stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + d + "</svg>";
  }

  // The brand mark in a 100-unit box: a 12-unit outline (even-odd) around a
  // hollow from height 20 to 80, 54 wide, and a flat-topped deposit at 55.
  var CONTOUR = "M30 8H70A22 22 0 0 1 92 30V70A22 22 0 0 1 70 92H30A22 22 0 0 1 8 70V30A22 22 0 0 1 30 8Z" +
    "M33 20H67A10 10 0 0 1 77 30V70A10 10 0 0 1 67 80H33A10 10 0 0 1 23 70V30A10 10 0 0 1 33 20Z";
  var DEPOT = "M28 55H72V70A5 5 0 0 1 67 75H33A5 5 0 0 1 28 70Z";

  var LOGO = '<svg class="x-logo" width="22" height="22" viewBox="0 0 100 100" fill="currentColor" aria-hidden="true">' +
    '<path fill-rule="evenodd" d="' + CONTOUR + '"/><path d="' + DEPOT + '"/></svg>';

  var ATTENTE = '<div class="x-attente" role="status" aria-label="Chargement">' +
    '<svg width="56" height="56" viewBox="0 0 100 100" fill="currentColor" aria-hidden="true">' +
    '<clipPath id="x-niveau"><rect class="x-niveau" x="0" y="55" width="100" height="20"/></clipPath>' +
    '<path fill-rule="evenodd" d="' + CONTOUR + '"/><path class="x-depot-pale" d="' + DEPOT + '"/>' +
    '<path clip-path="url(#x-niveau)" d="' + DEPOT + '"/></svg></div>';

  // "n mot", with an "s" from 2 on.
  function pluriel(n, mot) { return nb(n) + " " + mot + (n > 1 ? "s" : ""); }

  // A text read as JSON: {ok, v}, ok false when it is not JSON.
  function lireJSON(t) {
    try { return { ok: true, v: JSON.parse(t) }; } catch (x) { return { ok: false }; }
  }

  // One call to the console's API, with the session's cookie: a GET, or
  // `methode` with `corps` sent as JSON when given; `entetes` adds headers (the
  // mode an action is confirmed for, among them). Resolves the answer read
  // whole: {statut, ok, statutTexte, texte, json: lireJSON(texte), objet: the
  // JSON object or null}; rejects only when nothing came back.
  function appel(adresse, methode, corps, entetes) {
    var h = { Accept: "application/json" };
    var o = { method: methode || "GET", credentials: "same-origin", headers: h };
    if (corps !== undefined) {
      h["Content-Type"] = "application/json";
      o.body = JSON.stringify(corps);
    }
    Object.keys(entetes || {}).forEach(function (k) { h[k] = entetes[k]; });
    return fetch(adresse, o).then(function (r) {
      return r.text().then(function (t) {
        var j = lireJSON(t);
        var objet = j.ok && j.v !== null && typeof j.v === "object" && !Array.isArray(j.v) ? j.v : null;
        return { statut: r.status, ok: r.ok, statutTexte: r.statusText, texte: t, json: j, objet: objet };
      });
    });
  }

  var api = {
    texte: texte, num: num, pluriel: pluriel, lireJSON: lireJSON, appel: appel,
    o: o, nb: nb, dt: dt, dtl: dtl, esc: esc, pc: pc, euro: euro, dort: dort, sep: sep, dossierDe: dossierDe,
    nomDe: nomDe, difference: difference, ico: ico, svg: svg, motif: motif, etiq: etiq, lecture: lecture,
    poserNatures: poserNatures, poserLectures: poserLectures,
    COLLATION: COLLATION, DECISIONS: DECISIONS, MOTIFS: MOTIFS, ETIQ: ETIQ, SVG: SVG, LOGO: LOGO, ATTENTE: ATTENTE,
    CONTOUR: CONTOUR, DEPOT: DEPOT
  };
  return api;
})();
