// The search, file card, misplaced files, activity and quick-search screens,
// then the sign-in card and the accounts screen. One global object, GED.
var GED = (function () {
  "use strict";
  var GED = {};

  // ---- Recherche, fiche, égarés, activité, palette ----
  // The screens that treat the inventory as a document store. They say what a
  // file is and what happened to it, never what it says: no extract of a
  // document reaches these screens. Their helpers stay inside this section.
  (function () {
    var NBSP = "\u00a0";
    var e = N.esc;
    var COLLATION = N.COLLATION;

    function a(t, k) { return t !== null && t !== undefined && Object.prototype.hasOwnProperty.call(t, k); }
    var texte = N.texte, num = N.num, pluriel = N.pluriel;
    function tableau(v) { return Array.isArray(v) ? v : []; }

    // A share x (0 to 1) as a percentage; above 0 and under 0.5 % it reads "< 1 %".
    function part(x) {
      x = num(x);
      if (x > 0 && x < 0.005) return "<" + NBSP + "1" + NBSP + "%";
      return Math.round(x * 100) + NBSP + "%";
    }

    // The masked name's category: the text after the first "—", trimmed.
    function categorieDe(nom) {
      var t = texte(nom), i = t.indexOf("—");
      return i < 0 ? "" : t.slice(i + 1).trim();
    }
    GED.categorieDe = categorieDe;

    var VERBES = {
      scan: { t: "Inventorié", ton: "neutre" }, qualification: { t: "Qualifié", ton: "neutre" },
      lot: { t: "Mis dans un lot", ton: "neutre" }, validation: { t: "Validé", ton: "ok" }, archivage: { t: "Archivé", ton: "ok" },
      archivage_echec: { t: "Échec d'archivage", ton: "rgpd" }, restauration: { t: "Restitué", ton: "todo" },
      restauration_refusee: { t: "Restitution refusée", ton: "rgpd" }, retour_non_note: { t: "Retour non noté", ton: "todo" },
      proprietaire_non_repris: { t: "Propriétaire non repris", ton: "todo" }, verification: { t: "Vérifié", ton: "ok" },
      gel: { t: "Gelé", ton: "rgpd" }, politique: { t: "Politique", ton: "neutre" }, decision: { t: "Décision humaine", ton: "dep" },
      renomme: { t: "Renommé", ton: "dep" }, deplace: { t: "Déplacé", ton: "dep" }, modifie: { t: "Modifié", ton: "neutre" },
      disparu: { t: "Disparu", ton: "todo" }, revenu: { t: "Revenu", ton: "ok" }, copie: { t: "Copie", ton: "neutre" },
      jeton: { t: "Jeton posé", ton: "neutre" }, connexion: { t: "Connexion", ton: "neutre" },
      connexion_refusee: { t: "Connexion refusée", ton: "rgpd" }, consultation: { t: "Consultation", ton: "rgpd" },
      compte: { t: "Compte", ton: "neutre" }, reclassement: { t: "Reclassement proposé", ton: "dep" },
      premiere_vue: { t: "Vu la première fois", ton: "neutre" }, installation: { t: "Installation", ton: "neutre" },
      rapport: { t: "Rapport d'audit", ton: "neutre" }, "export": { t: "Exporté", ton: "neutre" },
      sauvegarde: { t: "Index sauvegardé", ton: "neutre" }, mode_test: { t: "Mode test activé", ton: "todo" },
      mode_reel: { t: "Mode test désactivé", ton: "neutre" }, mode_test_recopie: { t: "Données de test réinitialisées", ton: "neutre" },
      invitation: { t: "Invité", ton: "neutre" }, invitation_acceptee: { t: "Invitation acceptée", ton: "ok" },
      reinitialisation_demandee: { t: "Code de réinitialisation", ton: "todo" },
      connexion_code_demandee: { t: "Code de connexion", ton: "todo" },
      reinitialisation: { t: "Mot de passe réinitialisé", ton: "todo" }, mot_de_passe: { t: "Mot de passe changé", ton: "neutre" }
    };
    // A journal kind's verb and tone; an unknown kind is shown by its key, neutral.
    function verbe(quoi) { return a(VERBES, quoi) ? VERBES[quoi] : { t: texte(quoi), ton: "neutre" }; }
    GED.VERBES = VERBES;
    GED.verbe = verbe;

    var FILTRES = [
      { cle: "nature", nom: "Nature" }, { cle: "theme", nom: "Thème" }, { cle: "periode", nom: "Période" },
      { cle: "ou", nom: "Emplacement" }, { cle: "proprietaire", nom: "Propriétaire" }
    ];
    GED.FILTRES = FILTRES;
    var LIEUX = { vivant: "Sur le serveur", archive: "Archivé" };
    var ETATS = {
      vivant: { t: "Sur le serveur", ton: "neutre" }, archive: { t: "Archivé", ton: "ok" },
      restaure: { t: "Restitué", ton: "neutre" }, disparu: { t: "Disparu", ton: "todo" }
    };
    var RAISONS = {
      nature_rare: "Nature rare dans ce dossier", document_en_mediatheque: "Document parmi des photos",
      nom_trompeur: "Nom de photo, contenu de document"
    };
    var CHAMPS = ["nom", "dossier", "thème", "nature", "contenu"];
    var TIRET = " – ";

    function badge(t, ton) { return '<span class="x-badge ' + e(RENDU.TONS[ton] || "neutre") + '">' + e(t) + "</span>"; }
    function cadenas() { return RENDU.CADENAS; }

    // ---- Periods (Unix seconds, `a` exclusive), in local time
    function deux(n) { return (n < 10 ? "0" : "") + n; }
    function moisAn(s) { var d = new Date(s * 1000); return deux(d.getMonth() + 1) + "/" + d.getFullYear(); }
    function an(s) { return new Date(s * 1000).getFullYear(); }

    function periodeTexte(de, fin, precision) {
      de = num(de);
      if (!de) return "";
      fin = num(fin);
      var der = fin > de ? fin - 1 : de;
      var f = precision === "annee" ? an : precision === "mois" ? moisAn : N.dt;
      var x = String(f(de)), y = String(f(der));
      return x === y ? x : x + TIRET + y;
    }

    // The period shown for the query: the wider one when it has a margin.
    function periodeComprise(p) {
      var marge = num(p.marge);
      var vu;
      if (marge > 0 && p.precision === "annee") {
        var m = Math.round(marge / 31557600);
        var x = an(num(p.de)) - m, y = an(num(p.a) > num(p.de) ? num(p.a) - 1 : num(p.de)) + m;
        vu = x === y ? String(x) : x + TIRET + y;
      } else {
        vu = periodeTexte(num(p.de) - marge, num(p.a) ? num(p.a) + marge : 0, p.precision);
      }
      if (marge > 0 && texte(p.texte) && texte(p.texte) !== vu) return texte(p.texte) + " → " + vu;
      return vu;
    }

    // ---- Search address and filters
    function valeursRecherche(page) {
      var v = {};
      ["q"].concat(FILTRES.map(function (f) { return f.cle; })).forEach(function (k) { v[k] = texte(page && page[k]); });
      return v;
    }
    function unFiltre(v) { return FILTRES.some(function (f) { return v[f.cle] !== ""; }); }

    function annees(etat) {
      return tableau(etat && etat.annees).filter(function (x) { return x && /^\d{4}$/.test(texte(x.cle)); })
        .slice().sort(function (x, y) { return texte(y.cle).localeCompare(texte(x.cle)); });
    }

    function options(cle, etat, page, ctx) {
      var res = page.res || {};
      if (cle === "nature") {
        return tableau(etat.etiquettes).map(function (x) { return { v: texte(x.cle), t: N.etiq(x.cle), n: x.n }; });
      }
      if (cle === "theme") return tableau(ctx.themes).map(function (x) { return { v: texte(x.cle), t: texte(x.libelle || x.cle), n: x.n }; });
      if (cle === "ou") return [{ v: "vivant", t: LIEUX.vivant }, { v: "archive", t: LIEUX.archive }];
      if (cle === "periode") {
        return [{ v: "12m", t: "12 derniers mois" }].concat(annees(etat).map(function (x) { return { v: texte(x.cle), t: texte(x.cle), n: x.n }; }));
      }
      var vus = {};
      tableau(res.lignes).forEach(function (h) { if (h && h.proprietaire) vus[h.proprietaire] = true; });
      if (page.proprietaire) vus[page.proprietaire] = true;
      return Object.keys(vus).sort(COLLATION.compare).map(function (p) { return { v: p, t: p }; });
    }

    function valeurFiltre(cle, v, ctx) {
      if (cle === "nature") return N.etiq(v);
      if (cle === "theme") {
        var t = tableau(ctx.themes).filter(function (x) { return texte(x.cle) === v; })[0];
        return t && t.libelle ? texte(t.libelle) : v;
      }
      if (cle === "ou") return a(LIEUX, v) ? LIEUX[v] : v;
      if (cle === "periode") return v === "12m" ? "12 derniers mois" : v;
      return v;
    }

    function menu(contenu) { return '<div class="g-menu" role="menu">' + contenu + "</div>"; }

    function pilule(f, v, etat, page, ctx) {
      var val = v[f.cle];
      var ouvert = texte(page.menu) === f.cle;
      var h = '<span class="g-pilule' + (val ? " on" : "") + (ouvert ? " ouvert" : "") + '">';
      h += '<button type="button" class="g-pilule-b" data-menu="' + e(f.cle) + '" aria-haspopup="menu" aria-expanded="' + ouvert + '">' +
        e(f.nom) + (val ? " <b>" + e(valeurFiltre(f.cle, val, ctx)) + "</b>" : '<span class="g-chevron">▾</span>') + "</button>";
      if (val) h += '<button type="button" class="g-retirer" data-retire="' + e(f.cle) + '" title="Retirer" aria-label="Retirer">×</button>';
      if (ouvert) {
        var opts = options(f.cle, etat, page, ctx);
        h += menu(opts.length ? opts.map(function (o) {
          return '<button type="button" role="menuitem" data-filtre="' + e(f.cle) + '" data-valeur="' + e(o.v) + '"' +
            (o.v === val ? ' class="actif"' : "") + "><span>" + e(o.t) + "</span>" +
            (o.n !== undefined && o.n !== null ? '<span class="g-n">' + e(N.nb(o.n)) + "</span>" : "") + "</button>";
        }).join("") : '<span class="g-rien">—</span>');
      }
      return h + "</span>";
    }

    function enregistrees(v, page, ctx) {
      var liste = tableau(ctx.recherches);
      var aGarder = v.q !== "" || unFiltre(v);
      var lu = ctx.garde !== undefined;
      if (!liste.length && !(aGarder && lu)) return "";
      var ouvert = texte(page.menu) === "enregistrees";
      var h = '<span class="g-pilule g-enr' + (ouvert ? " ouvert" : "") + '"><button type="button" class="g-pilule-b" data-menu="enregistrees" ' +
        'aria-haspopup="menu" aria-expanded="' + ouvert + '">Enregistrées' + (liste.length ? ' <span class="g-n">' + liste.length + "</span>" : "") +
        "</button>";
      if (ouvert) {
        var c = liste.map(function (r, i) {
          return '<span class="g-enr-ligne"><button type="button" role="menuitem" data-rech="' + i + '">' + e(r && r.nom) + "</button>" +
            '<button type="button" class="g-retirer" data-rech-x="' + i + '" title="Retirer" aria-label="Retirer">×</button></span>';
        }).join("");
        if (aGarder && lu) c += '<button type="button" role="menuitem" class="g-enr-plus" data-rech-enr>Enregistrer cette recherche</button>';
        h += menu(c || '<span class="g-rien">—</span>');
      }
      return h + "</span>";
    }

    function barre(v, etat, page, ctx) {
      var h = '<div class="g-barre"><label class="g-champ">' + N.svg("loupe", 16) +
        '<input id="g-q" type="search" value="' + e(v.q) + '" placeholder="Nom, thème, période, personne…" spellcheck="false" ' +
        'autocomplete="off" aria-label="Rechercher"><kbd class="x-kbd">Entrée</kbd></label><div class="g-pilules">';
      h += FILTRES.map(function (f) { return pilule(f, v, etat, page, ctx); }).join("");
      h += enregistrees(v, page, ctx);
      if (unFiltre(v)) h += '<a class="x-lien g-effacer" data-effacer>Effacer les filtres</a>';
      return h + "</div></div>";
    }

    // The line of what the search understood.
    function compris(res) {
      var r = res.requete || {}, morceaux = [];
      if (r.periode && num(r.periode.de)) morceaux.push(["Période", periodeComprise(r.periode)]);
      tableau(r.mots).forEach(function (m) {
        if (m && m.corrige) morceaux.push(["Corrigé", texte(m.tape) + " → " + texte(m.corrige)]);
      });
      if (tableau(r.ignores).length) morceaux.push(["Ignoré", r.ignores.join(", ")]);
      if (res.mode === "certains") morceaux.push(["Correspondance", "certains mots"]);
      if (!morceaux.length) return "";
      return '<div class="g-compris">' + morceaux.map(function (m) {
        return '<span class="g-compris-m"><span>' + e(m[0]) + "</span> <b>" + e(m[1]) + "</b></span>";
      }).join("") + "</div>";
    }

    function themes(ctx) {
      var ts = tableau(ctx.themes);
      var total = num(ctx.themesTotal) || ts.length;
      return '<section class="x-carte g-themes"><h3>Thèmes <span class="x-compteur">' + e(N.nb(total)) + "</span></h3>" +
        '<div class="g-puces">' + ts.map(function (t) {
          return '<button type="button" class="g-puce" data-filtre="theme" data-valeur="' + e(t.cle) + '">' + e(t.libelle || t.cle) +
            ' <span class="g-n">' + e(N.nb(t.n)) + "</span></button>";
        }).join("") + "</div></section>";
    }

    // Pages of the search: all up to 7, else 1, 2, around the current one, and the last.
    function pagesRecherche(courante, total) {
      if (total <= 7) {
        var toutes = [];
        for (var i = 1; i <= total; i++) toutes.push(i);
        return toutes;
      }
      var vus = [1, 2, courante - 1, courante, courante + 1, total].filter(function (p, i, l) {
        return p >= 1 && p <= total && l.indexOf(p) === i;
      }).sort(function (x, y) { return x - y; });
      var r = [];
      vus.forEach(function (p, i) {
        if (i > 0 && p - vus[i - 1] > 1) r.push("…");
        r.push(p);
      });
      return r;
    }

    function archivePill(h) {
      var ar = h.archive || {};
      return "Archivé" + (ar.delaiConnu && ar.delai ? " · " + texte(ar.delai) : "");
    }
    function archive(h) { return !!h && (h.etat === "archive" || (!!h.archive && typeof h.archive === "object")); }

    function dateHit(h) {
      if (h.datePar === "nom" && h.dateNom) return { t: periodeTexte(h.dateNom.de, h.dateNom.a, h.dateNom.precision), note: "nom" };
      return { t: N.dt(h.modifie) };
    }

    function lieux(h) {
      var vus = {};
      tableau(h.trouve).forEach(function (t) { tableau(t && t.dans).forEach(function (d) { vus[d] = true; }); });
      return CHAMPS.filter(function (c) { return vus[c]; });
    }

    function ext(x) { var t = texte(x); return t ? (t.charAt(0) === "." ? t : "." + t) : ""; }

    function celluleNom(h) {
      var c = { t: texte(h.nom), fort: true, fiche: h.id };
      if (h.masque) c.cadenas = true;
      else if (h.ext) c.ext = ext(h.ext);
      if (archive(h)) c.pill = archivePill(h);
      return c;
    }

    function choisie(page, h, i) {
      var s = page.selection;
      if (s === undefined || s === null || !page.detail) return false;
      if (typeof s === "object") return s.id === h.id;
      return Number(s) === i;
    }

    GED.recherche = function (etat, page, ctx) {
      etat = etat || {};
      page = page || {};
      ctx = ctx || page.ctx || {};
      var v = valeursRecherche(page);
      var res = page.res || {};
      var vide = !page.construction && (!!res.vide || (!v.q && !unFiltre(v)));
      var d = { titre: "Rechercher", blocs: [] };
      var h = barre(v, etat, page, ctx);
      if (page.construction) h += '<div class="g-construction">' + N.ATTENTE + "</div>";
      if (vide) {
        d.sous = N.nb(num(etat.resume && etat.resume.n)) + " fichiers indexés";
        d.avant = h + themes(ctx);
        return d;
      }
      if (page.construction) {
        d.avant = h;
        return d;
      }
      var lignes = tableau(res.lignes);
      var total = num(res.total);
      d.sous = N.nb(total) + " résultat" + (total > 1 ? "s" : "") + " · " + N.nb(num(res.ms)) + " ms";
      d.avant = h + compris(res);
      var etroit = typeof window !== "undefined" && window.innerWidth < 1500;
      var sansTrouve = !!page.detail && etroit;
      var colonnes = [{ t: "Nom" }, { t: "Dossier", mono: true }, { t: "Nature" }, { t: "Date" }, { t: "Pertinence" }];
      if (!sansTrouve) colonnes.push({ t: "Trouvé dans" });
      var rangs = lignes.map(function (x, i) {
        var dt = dateHit(x);
        var cs = [celluleNom(x), { t: texte(x.dossier), mono: true }, { t: N.etiq(x.nature), doux: true },
          { t: dt.t, note: dt.note }, { jauge: num(x.pertinence) }];
        if (!sansTrouve) cs.push({ tags: lieux(x) });
        if (choisie(page, x, i)) cs[0].sel = true;
        return cs;
      });
      var bloc = { type: "tableau", liste: true, ouvre: true, colonnes: colonnes, lignes: rangs };
      var pages = num(res.pages), courante = num(res.page) || 1;
      if (pages > 1) {
        var taille = num(res.parPage) || 50;
        var premier = (courante - 1) * taille + 1;
        bloc.pagination = { de: N.nb(premier) + " à " + N.nb(premier + lignes.length - 1), sur: N.nb(total),
          pages: pagesRecherche(courante, pages), courante: courante };
      }
      d.blocs.push(bloc);
      d.compte = N.nb(lignes.length) + " résultat" + (lignes.length > 1 ? "s" : "");
      if (page.detail) d.detail = page.detail;
      return d;
    };

    GED.detailRecherche = function (h) {
      h = h || {};
      var ar = archive(h) ? h.archive || {} : null;
      var dt = { nom: texte(h.nom), chemin: texte(h.dossier), actions: [{ t: "Ouvrir la fiche", p: true, fiche: h.id }], sections: [] };
      if (!h.masque && h.ext) dt.ext = ext(h.ext);
      if (ar) dt.pill = archivePill(h);
      else { dt.badge = "Sur le serveur"; dt.ton = "neutre"; }
      if (h.masque) dt.bande = "Protégé — " + categorieDe(h.nom);
      var id = [["Nature", N.etiq(h.nature)], ["Taille", N.o(num(h.taille))], ["Modifié", N.dt(h.modifie)]];
      if (h.dateNom) id.push(["Date du nom", periodeTexte(h.dateNom.de, h.dateNom.a, h.dateNom.precision)]);
      if (h.proprietaire) id.push(["Propriétaire", texte(h.proprietaire)]);
      if (h.pertinence !== undefined && h.pertinence !== null) id.push(["Pertinence", Math.round(num(h.pertinence)) + NBSP + "%"]);
      dt.sections.push({ t: "Identité", items: id });
      if (ar) {
        dt.sections.push({ t: "Archive", items: [["Depuis le", N.dt(ar.depuis)], ["Lot", texte(ar.lot) || "—"],
          ["Support", texte(ar.support) || "—"], ["Délai d'accès", ar.delaiConnu ? texte(ar.delai) : "non renseigné"],
          ["Emplacement", texte(ar.emplacement) || "—", "mono"]] });
      }
      if (tableau(h.themes).length) dt.sections.push({ t: "Thèmes", items: [["Thèmes", h.themes.join(" · ")]] });
      var tr = tableau(h.trouve);
      if (tr.length) {
        dt.sections.push({ t: "Trouvé", items: tr.map(function (x) {
          return [texte(x.mot) + (x.pour ? " → " + texte(x.pour) : ""), tableau(x.dans).join(" · ")];
        }) });
      }
      return dt;
    };

    // ---- File card
    function jetonCourt(j) { j = texte(j); return j ? j.slice(0, 8) + "…" + j.slice(-4) : "—"; }
    function qui(ev) { return texte(ev && ev.qui) || "Analyse"; }

    // The events newest first (time, then id), then the synthetic first sighting.
    function chronologie(f) {
      var evs = tableau(f.chronologie).slice().sort(function (x, y) {
        return num(y.quand) - num(x.quand) || num(y.id) - num(x.id);
      });
      var reels = evs.slice();
      var vue = num(f.dates && f.dates.premiere_vue);
      if (vue) evs.push({ quoi: "premiere_vue", quand: vue });
      return { tous: evs, dernier: reels[0] || null };
    }

    function cheminsEvenement(ev) {
      var av = texte(ev.avant), ap = texte(ev.apres);
      if (av && ap) {
        var da = N.dossierDe(av), db = N.dossierDe(ap), na = N.nomDe(av), nb = N.nomDe(ap);
        var x = av, y = ap;
        if (da === db && na !== nb) { x = na; y = nb; } else if (na === nb && da !== db) { x = da; y = db; }
        return '<div class="g-passage"><span class="x-mono"><bdi>' + e(x) + '</bdi></span><span class="g-fleche">→</span>' +
          '<span class="x-mono"><bdi>' + e(y) + "</bdi></span></div>";
      }
      if (av || ap) return '<div class="g-passage"><span class="x-mono"><bdi>' + e(av || ap) + "</bdi></span></div>";
      if (ev.quoi === "decision" && ev.detail && a(N.DECISIONS, ev.detail)) {
        return '<div class="g-passage">' + e(N.DECISIONS[ev.detail].l) + "</div>";
      }
      return "";
    }

    function evenement(ev) {
      var vb = verbe(ev.quoi);
      return '<li class="g-ev"><div class="g-ev-tete">' + badge(vb.t, vb.ton) + '<span class="g-ev-qui">' + e(qui(ev)) + "</span>" +
        '<span class="g-ev-quand">' + e(N.dtl(ev.quand)) + "</span></div>" + cheminsEvenement(ev) + "</li>";
    }

    function section(t, items) {
      if (!items.length) return "";
      return '<section class="x-section"><h4>' + e(t) + "</h4>" + items.map(RENDU.paire).join("") + "</section>";
    }

    function proprietes(f, etat) {
      var dates = f.dates || {};
      var seuil = etat.seuil !== undefined && etat.seuil !== null ? num(etat.seuil) : 0.8;
      var id = [["Jeton", jetonCourt(f.jeton), f.jeton ? "mono" : ""], ["Nom d'origine", texte(f.nom_origine) || texte(f.nom)],
        ["Propriétaire", texte(f.proprietaire) || "—"], ["Taille", N.o(num(f.taille))], ["Nature", N.etiq(f.nature)]];
      if (f.nature_d_apres) id.push(["Nature d'après", texte(f.nature_d_apres)]);
      id.push(["Certitude", num(f.certitude) > 0 ? Math.round(num(f.certitude) * 100) + NBSP + "% (seuil " + Math.round(seuil * 100) + NBSP + "%)" : "—"]);
      if (f.lecture) id.push(["Texte", N.lecture(f.lecture), "warn"]);
      var ds = [["Créé", N.dtl(dates.cree)], ["Modifié", N.dtl(dates.modifie)],
        ["Dernier accès", dates.acces_fiable ? N.dtl(dates.accede) : "non fiable sur ce volume"], ["Vu la première fois", N.dtl(dates.premiere_vue)]];
      if (num(dates.disparu)) ds.push(["Disparu le", N.dtl(dates.disparu), "warn"]);
      var dec = [];
      if (f.decision) dec.push(["Proposé", a(N.DECISIONS, f.decision) ? N.DECISIONS[f.decision].l : texte(f.decision)]);
      if (!f.masque && f.regle) tableau(f.regle.champs).forEach(function (c) { dec.push([texte(c && c.l), texte(c && c.v)]); });
      tableau(f.motifs).forEach(function (m) { dec.push([N.motif(m), "trouvé dans le texte", "warn"]); });
      var dr = [];
      if (f.droits && typeof f.droits === "object") {
        tableau(f.droits.entrees).forEach(function (x) {
          dr.push([texte(x.compte), texte(x.droits) + (x.refus ? " · refus" : "") + (x.herite ? " · hérité" : ""), x.refus ? "warn" : ""]);
        });
        dr.push(["Relevés le", N.dtl(f.droits.releve)]);
      }
      var ch = tableau(f.chemins);
      var succ = "";
      if (ch.length > 1) {
        succ = '<section class="x-section"><h4>Chemins successifs</h4>' + ch.slice().reverse().map(function (c, i) {
          var courant = i === 0;
          return '<div class="g-chemin' + (courant ? " courant" : "") + '"><span class="x-mono"><bdi>' + e(c.chemin) + "</bdi></span>" +
            '<span class="g-chemin-t">' + e(courant ? "depuis " + N.dtl(c.depuis) : "jusqu'au " + N.dtl(c.jusqu)) + "</span></div>";
        }).join("") + "</section>";
      }
      return '<aside class="x-carte g-proprietes">' + section("Identité", id) + section("Dates", ds) + section("Décision", dec) +
        section("Droits du dossier", dr) + succ + "</aside>";
    }

    GED.fiche = function (etat, page) {
      etat = etat || {};
      page = page || {};
      var f = page.fiche;
      var d = { titre: "Fiche du fichier", retour: true };
      if (!f || typeof f !== "object") {
        d.sous = "introuvable";
        d.avant = '<section class="x-carte g-introuvable"><h3>Introuvable dans l\'index</h3><div class="x-mono"><bdi>' +
          e(page.erreur || page.chemin || page.jeton || page.id) + "</bdi></div></section>";
        return d;
      }
      if (f.jeton) d.sous = "jeton " + texte(f.jeton).slice(0, 8);
      var cat = texte(f.protege) || (f.masque ? categorieDe(f.nom) : "");
      var ch = chronologie(f);
      var h = '<div class="g-fiche"><div class="g-fiche-principal"><section class="x-carte g-fiche-tete">';
      if (cat) h += '<div class="x-protege">' + cadenas() + e("Protégé — " + cat) + (f.masque ? " · fermé à ce rôle" : "") + "</div>";
      h += '<div class="g-fiche-nom">' + (f.masque ? cadenas() : RENDU.tuile(N.ico(ext(f.ext)))) + "<b>" + e(f.nom) + "</b></div>";
      var et = a(ETATS, f.etat) ? ETATS[f.etat] : { t: texte(f.etat), ton: "neutre" };
      h += '<div class="g-badges">' + badge(N.etiq(f.nature), "neutre") + (et.t ? badge(et.t, et.ton) : "") +
        (f.decision ? badge(a(N.DECISIONS, f.decision) ? N.DECISIONS[f.decision].l : f.decision,
          a(N.DECISIONS, f.decision) ? N.DECISIONS[f.decision].ton : "neutre") : "") + "</div>";
      h += '<div class="x-mono g-fiche-chemin"><bdi>' + e(f.chemin) + "</bdi></div>";
      if (ch.dernier) {
        h += '<div class="g-dernier">' + e(verbe(ch.dernier.quoi).t) + " · " + e(qui(ch.dernier)) + " · " + e(N.dtl(ch.dernier.quand)) + "</div>";
      }
      h += '</section><section class="x-carte g-chrono"><h3>Chronologie <span class="x-compteur">' + ch.tous.length + "</span></h3>" +
        '<ol class="g-evs">' + ch.tous.map(evenement).join("") + "</ol></section></div>";
      h += proprietes(f, etat) + "</div>";
      d.avant = h;
      return d;
    };

    // ---- Misplaced files
    function extDuNom(nom) { var t = texte(nom), i = t.lastIndexOf("."); return i > 0 ? t.slice(i) : ""; }

    GED.egares = function (etat, page) {
      page = page || {};
      var lignes = tableau(page.lignes || page.egares);
      var seuil = page.seuil !== undefined && page.seuil !== null ? num(page.seuil) : 0.4;
      var total = num(page.total);
      var peut = typeof page.peut === "function" ? page.peut : function () { return true; };
      var coches = tableau(page.coches);
      var avecCoches = !!peut("Proposer au reclassement");
      var colonnes = [{ t: "Nom", k: "nom" }, { t: "Nature", k: "nature" }, { t: "Dossier actuel", k: "dossier", mono: true },
        { t: "Dossier proposé", k: "proposition", mono: true }, { t: "Confiance", k: "confiance" }];
      if (avecCoches) {
        var toutes = lignes.length > 0 && lignes.every(function (l) { return coches.indexOf(l.id) >= 0; });
        colonnes.unshift({ t: "", coche: true, toutes: toutes });
      }
      var rangs = lignes.map(function (l, i) {
        var cs = [{ t: texte(l.nom), fort: true, fiche: l.id, ext: extDuNom(l.nom) }, { t: N.etiq(l.nature), doux: true },
          { t: texte(l.dossier), mono: true, doux: true },
          l.proposition ? { t: texte(l.proposition), mono: true } : { t: "aucun dossier de cette nature", doux: true },
          { jauge: num(l.confiance) * 100 }];
        if (choisie(page, l, i)) cs[0].sel = true;
        if (avecCoches) cs.unshift({ coche: coches.indexOf(l.id) >= 0 });
        return cs;
      });
      var d = {
        titre: "Fichiers égarés",
        sous: N.nb(total) + " propositions · seuil " + Math.round(seuil * 100) + NBSP + "%",
        kpi: [{ l: "Égarés", v: N.nb(total), s: "proposés au reclassement" },
          { l: "Données personnelles", v: N.nb(num(page.retenus)), s: "comptés, non listés", ton: "rgpd" },
          { l: "Sous le seuil", v: N.nb(num(page.sous_seuil)), s: "non proposés" }],
        compte: pluriel(lignes.length, "fichier"),
        exporter: page.exporter,
        actionsSelection: ["Proposer au reclassement"],
        blocs: [{ type: "tableau", liste: true, ouvre: true, triK: page.tri || "confiance", sens: page.tri ? page.sens : "desc",
          colonnes: colonnes, lignes: rangs }]
      };
      if (page.detail) d.detail = page.detail;
      return d;
    };

    GED.detailEgare = function (l) {
      l = l || {};
      var nat = N.etiq(l.nature);
      var ici = [];
      if (l.raison) ici.push(["Raison", a(RAISONS, l.raison) ? RAISONS[l.raison] : "Raison non répertoriée"]);
      ici.push(["Nature du dossier", N.etiq(l.nature_dossier)], ["Part de « " + nat + " » ici", part(l.part_nature_ici)]);
      return {
        nom: texte(l.nom), ext: extDuNom(l.nom), chemin: texte(l.dossier), badge: nat, ton: "neutre",
        actions: [{ t: "Ouvrir la fiche", p: true, fiche: l.id }],
        sections: [{ t: "Dossier actuel", items: ici },
          { t: "Proposition", items: [l.proposition ? ["Dossier", texte(l.proposition), "mono"] : ["Dossier", "aucun dossier de cette nature"],
            ["Part de « " + nat + " »", part(l.part_nature_proposition)], ["Fichiers semblables", N.nb(num(l.semblables_proposition))],
            ["Confiance", part(l.confiance)]] },
          { t: "Fichier", items: [["Taille", N.o(num(l.taille))], ["Modifié", N.dt(l.modifie)]] }]
      };
    };

    // ---- Activity
    function fenetre(l, jours) {
      return tableau(l && l.fenetres).filter(function (f) { return num(f.jours) === jours; })[0] || {};
    }

    var CLES_ACTIVITE = {
      chemin: function (l) { return texte(l.chemin); }, fichiers: function (l) { return num(l.fichiers); },
      octets: function (l) { return num(l.octets); }, m30: function (l) { return num(fenetre(l, 30).part_modifiee); },
      m90: function (l) { return num(fenetre(l, 90).part_modifiee); }, m365: function (l) { return num(fenetre(l, 365).part_modifiee); },
      archives: function (l) { return num(l.archives_fichiers); }, dernier: function (l) { return num(l.dernier_modifie); }
    };

    function volume(t) {
      var m = /^(.*)[ \u00a0](\S+)$/.exec(t);
      return m ? e(m[1]) + "<small>" + e(m[2]) + "</small>" : e(t);
    }

    function carteEntite(l, choisi) {
      var n = num(l.fichiers), ar = num(l.archives_fichiers);
      var h = '<button type="button" class="x-carte g-entite' + (choisi ? " choisie" : "") + '" data-entite="' + e(l.entite) + '"' +
        (choisi ? ' aria-current="true"' : "") + '><b class="g-entite-nom">' + e(l.entite) + '</b><span class="g-entite-v">' +
        volume(N.o(num(l.octets))) + '</span><span class="g-entite-n">' + e(N.nb(n)) + " fichiers" +
        (ar ? " · " + e(N.nb(ar)) + " archivés" : "") + "</span>";
      [30, 90, 365].forEach(function (j) {
        var f = fenetre(l, j), p = num(f.part_modifiee);
        h += '<span class="g-fenetre"><span>' + j + NBSP + 'j</span><span class="x-jauge"><i style="width:' +
          Math.min(100, p * 100).toFixed(1) + '%"></i></span><span class="g-part">' + e(part(p)) + '</span><span class="g-n">' +
          e(N.nb(num(f.modifies))) + "</span></span>";
      });
      return h + '<span class="g-entite-dernier"><span>Dernière modification</span> ' + e(N.dt(l.dernier_modifie)) + "</span></button>";
    }

    GED.activite = function (etat, page) {
      page = page || {};
      var tout = page.tout || {};
      var entites = tableau(tout.lignes);
      var choisie_ = texte(page.entite) || (entites[0] ? texte(entites[0].entite) : "");
      var d = {
        titre: "Activité par entité",
        sous: N.nb(entites.length) + " entités · calculé le " + N.dtl(tout.calcule),
        blocs: []
      };
      var cols = Math.max(1, Math.min(4, entites.length));
      d.avant = entites.length ? '<div class="g-entites" data-colonnes="' + cols + '" style="grid-template-columns:repeat(' + cols +
        ',minmax(0,1fr))">' + entites.map(function (l) { return carteEntite(l, texte(l.entite) === choisie_); }).join("") + "</div>" : "";
      d.onglets = entites.map(function (l) {
        return { t: texte(l.entite), n: num(l.fichiers), cle: texte(l.entite), actif: texte(l.entite) === choisie_ };
      });
      var dossiers = choisie_ && page.detailEntite ? tableau(page.detailEntite.lignes).slice() : [];
      var cle = a(CLES_ACTIVITE, page.tri) ? page.tri : "octets";
      var desc = a(CLES_ACTIVITE, page.tri) ? page.sens === "desc" : true;
      var lire = CLES_ACTIVITE[cle];
      dossiers.sort(function (x, y) {
        var vx = lire(x), vy = lire(y);
        var c = typeof vx === "string" ? COLLATION.compare(vx, vy) : vx - vy;
        return desc ? -c : c;
      });
      d.compte = N.nb(dossiers.length) + " dossiers";
      if (choisie_) {
        d.blocs.push({ type: "tableau", liste: true, triK: cle, sens: desc ? "desc" : "asc",
          colonnes: [{ t: "Dossier", k: "chemin", mono: true }, { t: "Fichiers", k: "fichiers", n: true }, { t: "Volume", k: "octets", n: true },
            { t: "Modifiés 30 j", k: "m30", n: true }, { t: "Modifiés 90 j", k: "m90", n: true }, { t: "Modifiés 365 j", k: "m365", n: true },
            { t: "Archivés", k: "archives", n: true }, { t: "Dernière modif.", k: "dernier", n: true }],
          lignes: dossiers.map(function (l) {
            var ar = num(l.archives_fichiers);
            return [{ t: texte(l.chemin), mono: true }, N.nb(num(l.fichiers)), N.o(num(l.octets)),
              part(fenetre(l, 30).part_modifiee), part(fenetre(l, 90).part_modifiee), part(fenetre(l, 365).part_modifiee),
              ar ? N.nb(ar) : { t: "—", doux: true }, N.dt(l.dernier_modifie)];
          }) });
      }
      return d;
    };

    // ---- Quick-search palette
    function ecransPalette(ecrans, q) {
      var t = q.toLowerCase();
      return tableau(ecrans).filter(function (s) {
        if (!s || s.id === "fiche" || (s.cache && !s.menu)) return false;
        return !t || (texte(s.nom) + " " + texte(s.groupe)).toLowerCase().indexOf(t) >= 0;
      }).slice(0, t ? 4 : 6);
    }

    GED.palette = function (pk, ecrans) {
      pk = pk || {};
      var q = texte(pk.q).trim();
      var res = pk.res || null;
      var items = [];
      var h = '<div class="g-palette x-carte" role="dialog" aria-modal="true" aria-label="Recherche rapide">' +
        '<div class="g-palette-champ">' + N.svg("loupe", 16) + '<input id="pk-q" type="search" value="' + e(pk.q) +
        '" placeholder="Chercher un document, un écran…" spellcheck="false" autocomplete="off" aria-label="Recherche rapide"></div>' +
        '<div class="g-palette-liste" role="listbox">';
      var corps = "";
      function item(html, attrs) {
        var i = items.length;
        items.push(i);
        return '<div class="g-pk' + (i === num(pk.i) ? " actif" : "") + '" role="option" aria-selected="' + (i === num(pk.i)) +
          '" data-pk="' + i + '" ' + attrs + ">" + html + "</div>";
      }
      if (q && res) {
        var hits = tableau(res.lignes).slice(0, 8);
        if (hits.length) {
          corps += '<div class="g-pk-groupe">Documents</div>' + hits.map(function (x) {
            var tag = archive(x) ? archivePill(x) : N.etiq(x.nature);
            return item((x.masque ? cadenas() : RENDU.tuile(N.ico(ext(x.ext)))) + '<b class="g-pk-nom">' + e(x.nom) + "</b>" +
              '<span class="x-mono g-pk-dossier"><bdi>' + e(x.dossier) + '</bdi></span><span class="x-tag">' + e(tag) + "</span>",
            'data-fiche="' + e(x.id) + '"');
          }).join("");
        } else {
          corps += '<div class="g-pk-groupe">Aucun document</div>';
        }
      }
      if (pk.construction) {
        var c = pk.construction;
        corps += '<div class="g-pk-construction">Index en construction · ' +
          (num(c.total) ? Math.round(num(c.fait) / num(c.total) * 100) + NBSP + "%" : "…") + "</div>";
      }
      if (q) {
        corps += item(N.svg("loupe", 14) + "<span>Tous les résultats pour « " + e(q) + " »</span>" +
          '<span class="g-n">' + (res ? e(N.nb(num(res.total))) : "…") + "</span>", 'data-pk-tous="' + e(q) + '"');
      }
      var ecs = ecransPalette(ecrans, q);
      if (ecs.length) {
        corps += '<div class="g-pk-groupe">' + (q ? "Écrans" : "Aller à") + "</div>" + ecs.map(function (s) {
          return item(N.svg("grille", 14) + "<span>" + e(s.nom) + '</span><span class="x-tag">Écran</span>', 'data-pk-ecran="' + e(s.id) + '"');
        }).join("");
      }
      h += corps + '</div><div class="g-palette-pied"><span><kbd class="x-kbd">↑</kbd><kbd class="x-kbd">↓</kbd> Naviguer</span>' +
        '<span><kbd class="x-kbd">Entrée</kbd> Ouvrir</span><span><kbd class="x-kbd">Ctrl Entrée</kbd> Tous les résultats</span>' +
        '<span><kbd class="x-kbd">Échap</kbd> Fermer</span></div></div>';
      return h;
    };
  })();

  // ---- fin recherche ----


  // ---- Connexion et comptes ----
  var NOMS_ROLES = {
    admin: "Admin", direction: "Direction", paie: "Paie", comptabilite: "Comptabilité", dsi: "DSI", lecture: "Lecture"
  };
  var ORDRE_ROLES = ["admin", "direction", "paie", "comptabilite", "dsi", "lecture"];
  var txt = N.texte, pluriel = N.pluriel;
  function h(v) { return N.esc(v); }
  function roleDe(cle) { return Object.prototype.hasOwnProperty.call(NOMS_ROLES, cle) ? NOMS_ROLES[cle] : txt(cle); }

  // The account name as the server makes it: the trimmed name when it holds no
  // at sign, else the local part of the address (or of the name without address).
  function nomDeCompte(nom, email) {
    var n = txt(nom).trim();
    if (n && n.indexOf("@") < 0) return n;
    var source = txt(email) === "" ? n : txt(email);
    var i = source.indexOf("@");
    return i < 0 ? source : source.slice(0, i);
  }

  // The password criteria, the server's own rules: code points, each one a
  // lower-case letter, else an upper-case one, else anything else (which meets
  // "Chiffre ou symbole", a caseless letter included). The confirmation's
  // criterion is added when a confirmation is given.
  function criteres(mdp, nom, email, confirmation) {
    mdp = txt(mdp);
    var min = false, maj = false, autre = false, n = 0;
    Array.from(mdp).forEach(function (c) {
      n++;
      if (/\p{Ll}/u.test(c)) min = true;
      else if (/\p{Lu}/u.test(c)) maj = true;
      else autre = true;
    });
    var compte = nomDeCompte(nom, email).toLowerCase();
    var l = [
      { cle: "longueur", libelle: "12 caractères au moins", ok: n >= 12 },
      { cle: "casse", libelle: "Minuscule et majuscule", ok: min && maj },
      { cle: "chiffre", libelle: "Chiffre ou symbole", ok: autre },
      { cle: "nom", libelle: "Sans le nom du compte", ok: mdp !== "" && (compte === "" || mdp.toLowerCase().indexOf(compte) < 0) }
    ];
    if (confirmation !== undefined && confirmation !== null) {
      l.push({ cle: "confirmation", libelle: "Confirmation identique", ok: mdp !== "" && mdp === txt(confirmation) });
    }
    return l;
  }

  function listeCriteres(l) {
    return l.map(function (c) {
      return '<li class="' + (c.ok ? "ok" : "") + '">' + N.svg(c.ok ? "coche" : "point", 12) + "<span>" + h(c.libelle) +
        "</span></li>";
    }).join("");
  }

  var TITRES_VUES = {
    oubli: "Mot de passe oublié", nouveau: "Nouveau mot de passe", code: "Connexion par code",
    "code-saisie": "Connexion par code", invitation: "Invitation"
  };
  var VUES = ["connexion", "oubli", "nouveau", "code", "code-saisie", "invitation"];
  var G = '<svg class="x-g" width="18" height="18" viewBox="0 0 48 48" aria-hidden="true">' +
    '<path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.6 13.3l7.9 6.2C12.4 13.7 17.7 9.5 24 9.5z"/>' +
    '<path fill="#4285F4" d="M46.1 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.4c-.5 2.9-2.2 5.3-4.6 6.9l7.4 5.8c4.3-4 6.9-9.9 6.9-17.2z"/>' +
    '<path fill="#FBBC05" d="M10.5 28.6c-.5-1.4-.8-3-.8-4.6s.3-3.2.8-4.6l-7.9-6.2C.9 16.5 0 20.1 0 24s.9 7.5 2.6 10.8l7.9-6.2z"/>' +
    '<path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.4-5.8c-2.1 1.4-4.8 2.3-8.5 2.3-6.3 0-11.6-4.2-13.5-10l-7.9 6.2C6.6 42.6 14.6 48 24 48z"/></svg>';

  function champ(id, nom, libelle, attrs, valeur) {
    return '<div class="x-champ"><label for="cx-' + id + '">' + h(libelle) + '</label><input id="cx-' + id + '" name="' + nom + '"' +
      (attrs || "") + (valeur ? ' value="' + h(valeur) + '"' : "") + "></div>";
  }
  function champEmail(c, focus) {
    return champ("email", "email", "E-mail", ' type="email" autocomplete="username" spellcheck="false"' + (focus ? " data-focus" : ""), c.email);
  }
  function champMdp(libelle, nom, nouveau, focus) {
    return champ(nom, nom, libelle, ' type="password" autocomplete="' + (nouveau ? "new-password" : "current-password") + '"' +
      (focus ? " data-focus" : ""));
  }
  function champCode(libelle, focus) {
    return champ("code", "code", libelle, ' inputmode="numeric" maxlength="9" autocomplete="one-time-code"' + (focus ? " data-focus" : ""));
  }
  function garder(c) {
    return '<label class="x-cx-garder"><input type="checkbox" name="garder" class="x-coche"' + (c.garder ? " checked" : "") +
      "> Rester connecté <span class=\"x-cx-note\">30 jours sur ce poste</span></label>";
  }
  function lien(vue, t) { return '<button type="button" class="x-lien" data-cx-vue="' + vue + '">' + h(t) + "</button>"; }
  function envoi(t) { return '<button type="submit" class="x-btn p">' + h(t) + "</button>"; }
  function blocGoogle(c) {
    if (!c.googleVisible) return "";
    var b = '<div class="x-cx-google"><button type="button" class="x-btn x-google" data-cx-google' + (c.googleAttente ? " disabled" : "") +
      ">" + G + "<span>" + (c.googleAttente ? "En attente de Google…" : "Continuer avec Google") + "</span></button>";
    if (c.googleAttente) b += '<button type="button" class="x-lien" data-cx-google-annuler>Annuler</button>';
    return b + '</div><div class="x-cx-ou"><span>ou</span></div>';
  }

  // The card's markup for its state extended with googleVisible, courrier and criteres.
  function carte(c) {
    var vue = VUES.indexOf(c.vue) >= 0 ? c.vue : "connexion";
    var m = '<div class="x-cx-page"><form class="x-carte x-connexion" data-connexion="' + vue + '" autocomplete="on" novalidate>' +
      '<div class="x-cx-marque">' + N.LOGO + "<span>Sorvane</span></div>";
    if (TITRES_VUES[vue]) m += '<h2 class="x-cx-titre">' + h(TITRES_VUES[vue]) + "</h2>";
    var champs = "", boutons = "", liens = "", sansCourrier = "";
    var email = !c.email;
    var crit = '<ul class="x-criteres" data-criteres aria-live="polite">' + listeCriteres(c.criteres || []) + "</ul>";
    if (vue === "connexion") {
      champs = blocGoogle(c) + champEmail(c, email) + champMdp("Mot de passe", "mdp", false, !email) + garder(c);
      boutons = envoi("Se connecter") + (c.courrier ? '<button type="button" class="x-btn" data-cx-vue="code">Recevoir un code par mail</button>' : "");
      liens = lien("oubli", "Mot de passe oublié ?") + lien("invitation", "Code d'invitation");
    } else if (vue === "oubli" || vue === "code") {
      if (c.courrier) {
        champs = champEmail(c, true);
        boutons = envoi("Envoyer le code");
      } else {
        sansCourrier = '<p class="x-cx-ligne">' + (vue === "oubli"
          ? "Envoi de mail non configuré — un administrateur peut réinitialiser votre mot de passe"
          : "Envoi de mail non configuré — connectez-vous avec le mot de passe") + "</p>";
      }
      liens = lien(vue === "oubli" ? "nouveau" : "code-saisie", "J'ai un code") + lien("connexion", "Retour");
    } else if (vue === "nouveau") {
      champs = champEmail(c, email) + champCode("Code", !email) + champMdp("Mot de passe", "mdp", true) +
        champMdp("Confirmation", "confirmation", true) + crit;
      boutons = envoi("Enregistrer");
      liens = lien("oubli", "Nouveau code") + lien("connexion", "Retour");
    } else if (vue === "code-saisie") {
      champs = champEmail(c, email) + champCode("Code reçu par mail", !email) + garder(c);
      boutons = envoi("Se connecter");
      liens = lien("code", "Nouveau code") + lien("connexion", "Retour");
    } else {
      champs = blocGoogle(c) + champEmail(c, true) + champCode("Code d'invitation") +
        champ("nom", "nom", "Nom", ' autocomplete="name" placeholder="Prénom Nom"') + champMdp("Mot de passe", "mdp", true) +
        champMdp("Confirmation", "confirmation", true) + crit;
      boutons = envoi("Créer le compte");
      liens = lien("connexion", "Retour");
    }
    m += champs + sansCourrier;
    if (c.erreur) m += '<p class="x-erreur x-cx-erreur" role="alert">' + h(c.erreur) + "</p>";
    if (c.info) m += '<p class="x-cx-info" role="status">' + h(c.info) + "</p>";
    if (boutons) m += '<div class="x-boutons">' + boutons + "</div>";
    return m + '<div class="x-cx-liens">' + liens + "</div></form></div>";
  }

  // What the card was last drawn with: the conductor's state object, the
  // server's offer without a session, and how to enter the console.
  var cxEnCours = { c: null, info: {}, entrer: null, branche: false, retourLu: false };

  function offreGoogle(info) {
    return typeof GOOGLE === "object" && GOOGLE !== null && typeof GOOGLE.possible === "function" && !!GOOGLE.possible(info);
  }

  function valeursCarte() {
    var f = document.querySelector("form[data-connexion]");
    var v = function (n) { var el = f && f.querySelector('[name="' + n + '"]'); return el ? el.value : undefined; };
    return { form: f, email: v("email"), mdp: v("mdp"), confirmation: v("confirmation"), nom: v("nom"), code: v("code") };
  }

  function criteresCarte(c, v) {
    if (c.vue !== "nouveau" && c.vue !== "invitation") return [];
    return criteres(v.mdp, c.vue === "invitation" ? v.nom : "", txt(v.email).trim(), txt(v.confirmation));
  }

  GED.connexion = function (c, info, entrer) {
    c = c || {};
    cxEnCours.c = c;
    cxEnCours.info = info || {};
    if (typeof entrer === "function") cxEnCours.entrer = entrer;
    brancherCarte();
    if (!cxEnCours.retourLu && typeof GOOGLE === "object" && GOOGLE && typeof GOOGLE.prendreRetour === "function") {
      cxEnCours.retourLu = true;
      var r = GOOGLE.prendreRetour();
      if (r && r.erreur && !c.erreur) c.erreur = r.erreur;
    }
    if (VUES.indexOf(c.vue) < 0) c.vue = "connexion";
    var d = Object.assign({}, c, {
      googleVisible: offreGoogle(cxEnCours.info),
      courrier: !!cxEnCours.info.courrier,
      criteres: c.vue === "nouveau" || c.vue === "invitation" ? criteres("", "", c.email, "") : []
    });
    return carte(d);
  };

  function redessinerCarte() {
    var app = document.getElementById("app");
    if (!app || !cxEnCours.c) return;
    app.innerHTML = GED.connexion(cxEnCours.c, cxEnCours.info);
    document.title = "Connexion — Sorvane";
    var champ_ = app.querySelector("form[data-connexion] [data-focus]") || app.querySelector("form[data-connexion] input");
    if (champ_) champ_.focus();
  }

  function entrerConsole(lecteur) {
    if (typeof cxEnCours.entrer === "function") cxEnCours.entrer(lecteur);
    else location.reload();
  }

  function poster(adresse, corps) {
    return N.appel(adresse, "POST", corps).then(function (r) { return { ok: r.ok, j: r.objet, texte: r.texte.trim() }; });
  }

  // A refusal's words: the answer's `erreur`, a short plain-text body, else "refusé".
  function refus(r) {
    if (r && r.j && r.j.erreur) return txt(r.j.erreur);
    if (r && !r.j && r.texte && Array.from(r.texte).length < 200 && r.texte.charAt(0) !== "<") return r.texte;
    return "refusé";
  }

  var ENVOIS = {
    connexion: function (v, c) { return ["api/connexion", { email: v.email, mdp: v.mdp, garder: !!c.garder }]; },
    oubli: function (v) { return ["api/mdp/oubli", { email: v.email }]; },
    nouveau: function (v) { return ["api/mdp/nouveau", { email: v.email, code: v.code, mdp: v.mdp, nom: "" }]; },
    code: function (v) { return ["api/connexion/code/demande", { email: v.email }]; },
    "code-saisie": function (v, c) { return ["api/connexion/code", { email: v.email, code: v.code, garder: !!c.garder }]; },
    invitation: function (v) { return ["api/invitation/accepter", { email: v.email, code: v.code, mdp: v.mdp, nom: txt(v.nom).trim() }]; }
  };

  function envoyerCarte(form) {
    var c = cxEnCours.c;
    if (!c) return;
    var vue = form.getAttribute("data-connexion");
    if (!ENVOIS[vue]) return;
    var brut = valeursCarte();
    var v = { email: txt(brut.email).trim(), mdp: txt(brut.mdp), code: txt(brut.code).trim(), nom: txt(brut.nom),
      confirmation: txt(brut.confirmation) };
    c.email = v.email;
    var g = form.querySelector('[name="garder"]');
    if (g) c.garder = g.checked;
    if ((vue === "nouveau" || vue === "invitation") && criteresCarte(c, brut).some(function (x) { return !x.ok; })) {
      c.erreur = "Mot de passe : critères non remplis";
      c.info = "";
      montrerLignes(form, c);
      return;
    }
    var e = ENVOIS[vue](v, c);
    var bouton = form.querySelector('button[type="submit"]');
    if (bouton) bouton.disabled = true;
    var echec = function (r) {
      if (cxEnCours.c !== c) return;
      c.erreur = refus(r);
      c.info = "";
      if (bouton) bouton.disabled = false;
      montrerLignes(form, c);
    };
    poster(e[0], e[1]).then(function (r) {
      if (cxEnCours.c !== c) return;
      if (!r.ok || !r.j || r.j.erreur) return echec(r);
      if (vue === "oubli" || vue === "code") {
        c.vue = vue === "oubli" ? "nouveau" : "code-saisie";
        c.erreur = "";
        c.info = txt(r.j.message);
        redessinerCarte();
        return;
      }
      entrerConsole(r.j);
    }, function () { echec(null); });
  }

  // The error and information lines redrawn in place, the typed fields kept.
  function montrerLignes(form, c) {
    Array.prototype.forEach.call(form.querySelectorAll(".x-cx-erreur, .x-cx-info"), function (el) { el.remove(); });
    var avant = form.querySelector(".x-boutons") || form.querySelector(".x-cx-liens");
    var ajouter = function (cls, role, t) {
      var p = document.createElement("p");
      p.className = cls;
      p.setAttribute("role", role);
      p.textContent = t;
      form.insertBefore(p, avant);
    };
    if (c.erreur) ajouter("x-erreur x-cx-erreur", "alert", c.erreur);
    if (c.info) ajouter("x-cx-info", "status", c.info);
  }

  function lancerGoogle() {
    var c = cxEnCours.c;
    if (!c || typeof GOOGLE !== "object" || !GOOGLE) return;
    var g = document.querySelector('form[data-connexion] [name="garder"]');
    if (g) c.garder = g.checked;
    var em = document.querySelector('form[data-connexion] [name="email"]');
    if (em) c.email = em.value.trim();
    c.erreur = "";
    c.info = "";
    GOOGLE.lancer("connexion", !!c.garder, function (r) {
      if (cxEnCours.c !== c) return;
      r = r || {};
      c.googleAttente = r.etat === "attente";
      if (r.etat === "fini" && r.resultat && r.resultat.moi) {
        c.googleAttente = false;
        entrerConsole(r.resultat.moi);
        return;
      }
      if (r.etat === "erreur" || r.etat === "fini") c.erreur = txt(r.erreur) || "refusé";
      redessinerCarte();
    });
  }

  // The card's events, by delegation on the mount point; its submissions are
  // taken before the conductor's plain password form would see them.
  function brancherCarte() {
    if (cxEnCours.branche || typeof document === "undefined") return;
    var app = document.getElementById("app");
    if (!app) return;
    cxEnCours.branche = true;
    app.addEventListener("submit", function (ev) {
      var form = ev.target;
      if (!(form instanceof Element) || !form.hasAttribute("data-connexion") || !cxEnCours.c) return;
      ev.preventDefault();
      ev.stopPropagation();
      envoyerCarte(form);
    }, true);
    app.addEventListener("click", function (ev) {
      var el = ev.target instanceof Element ? ev.target : null;
      var c = cxEnCours.c;
      if (!el || !c || !el.closest("form[data-connexion]")) return;
      var x;
      if ((x = el.closest("[data-cx-vue]"))) {
        ev.preventDefault();
        var em = document.querySelector('form[data-connexion] [name="email"]');
        if (em) c.email = em.value.trim();
        c.vue = x.getAttribute("data-cx-vue");
        c.erreur = "";
        c.info = "";
        redessinerCarte();
      } else if ((x = el.closest("[data-cx-google]"))) {
        ev.preventDefault();
        lancerGoogle();
      } else if ((x = el.closest("[data-cx-google-annuler]"))) {
        ev.preventDefault();
        if (typeof GOOGLE === "object" && GOOGLE && typeof GOOGLE.annuler === "function") GOOGLE.annuler();
        c.googleAttente = false;
        redessinerCarte();
      }
    });
    app.addEventListener("input", function (ev) {
      var el = ev.target;
      var c = cxEnCours.c;
      var form = el && el.closest ? el.closest("form[data-connexion]") : null;
      if (!form || !c) return;
      var liste = form.querySelector("[data-criteres]");
      if (liste && ["mdp", "confirmation", "nom", "email"].indexOf(el.name) >= 0) {
        liste.innerHTML = listeCriteres(criteresCarte(c, valeursCarte()));
      }
    });
    app.addEventListener("change", function (ev) {
      var el = ev.target;
      if (el && el.name === "garder" && el.closest && el.closest("form[data-connexion]") && cxEnCours.c) cxEnCours.c.garder = el.checked;
    });
  }

  // ---- Accounts screen
  function comptesEcran(etat, page, moi) {
    page = page || {};
    var d = page.donnees && typeof page.donnees === "object" ? page.donnees : {};
    moi = moi || page.moi || {};
    var comptes = Array.isArray(d.comptes) ? d.comptes : [];
    var invitations = Array.isArray(d.invitations) ? d.invitations : [];
    var roles = Array.isArray(d.roles) && d.roles.length ? d.roles : ORDRE_ROLES;
    var cloison = Array.isArray(d.cloisonnement) ? d.cloisonnement : [];
    var filtre = txt(page.filtre);
    if (filtre && roles.indexOf(filtre) < 0) filtre = "";
    var sous = N.nb(comptes.length) + " comptes · ";
    if (invitations.length) sous += pluriel(invitations.length, "invitation") + " · ";
    sous += N.nb(cloison.length) + " catégories protégées";
    if (d.courrier === false) sous += " · envoi de mail non configuré";
    var gere = !!moi.gereComptes;
    var onglets = [{ t: "Tous", n: comptes.length, cle: "", actif: !filtre }].concat(roles.map(function (r) {
      return { t: roleDe(r), n: comptes.filter(function (c) { return c && c.role === r; }).length, cle: r, actif: filtre === r };
    }));
    var vus = comptes.filter(function (c) { return c && (!filtre || c.role === filtre); });
    var lignes = vus.map(function (c) {
      var connexion = [];
      if (c.google) connexion.push("Google");
      if (c.mdp) connexion.push("Mot de passe");
      var gestes = [];
      if (gere) {
        gestes.push({ t: "Réinitialiser", outil: "Réinitialiser le mot de passe", imp: { nom: txt(c.email) || txt(c.nom) } });
        if (!c.email) gestes.push({ t: "Ajouter l'adresse", outil: "Adresse e-mail", imp: { nom: txt(c.nom) } });
      }
      return { ref: txt(c.id), cellules: [
        { t: txt(c.nom), fort: true },
        c.email ? { t: txt(c.email) } : { t: "Sans adresse", doux: true },
        { t: roleDe(c.role) },
        { t: connexion.length ? connexion.join(" · ") : "—" },
        { t: N.dt(c.cree) },
        { t: c.connexion ? N.dtl(c.connexion) : "—" },
        gestes.length ? { gestes: gestes } : { t: "" }
      ] };
    });
    var blocs = [{ type: "tableau", liste: true, colonnes: [{ t: "Nom" }, { t: "E-mail" }, { t: "Rôle" }, { t: "Connexion" },
      { t: "Créé" }, { t: "Dernière connexion" }, { t: "" }], lignes: lignes }];
    if (invitations.length) {
      blocs.push({ type: "tableau", titre: "Invitations en attente", colonnes: [{ t: "E-mail" }, { t: "Rôle" }, { t: "Invité par" },
        { t: "Envoi" }, { t: "Expire" }, { t: "" }], lignes: invitations.map(function (i) {
        var imp = { email: txt(i.email) };
        return [
          { t: txt(i.email), fort: true },
          { t: roleDe(i.role) },
          { t: txt(i.par) || "—" },
          { t: i.envoye ? "Envoyée" : "Code remis" },
          i.expiree ? { b: "Expirée", ton: "todo" } : { t: N.dtl(i.expire) },
          gere ? { gestes: [{ t: "Renvoyer", outil: "Renvoyer l'invitation", imp: imp },
            { t: "Annuler", outil: "Annuler l'invitation", imp: imp }] } : { t: "" }
        ];
      }) });
    }
    blocs.push({ type: "tableau", titre: "Qui ouvre quoi", colonnes: [{ t: "Catégorie" }].concat(roles.map(function (r) {
      return { t: roleDe(r) };
    })), lignes: cloison.map(function (k) {
      var l = txt(k && k.libelle);
      var ouvrent = k && Array.isArray(k.roles) ? k.roles : [];
      return [{ t: l.charAt(0).toUpperCase() + l.slice(1) }].concat(roles.map(function (r) {
        return ouvrent.indexOf(r) >= 0 ? { b: "Ouvre", ton: "ok" } : { t: "Voit l'existence", doux: true };
      }));
    }) });
    return {
      titre: "Comptes et rôles", sous: sous,
      actions: gere ? [{ t: "Inviter", p: true }, { t: "Changer le rôle" }, { t: "Supprimer", outil: "Supprimer un compte" }] : [],
      onglets: onglets, filtre: filtre, compte: pluriel(vus.length, "compte"), blocs: blocs, lectureComptes: !gere
    };
  }
  GED.comptesEcran = comptesEcran;
  GED.criteres = criteres;
  GED.nomDeCompte = nomDeCompte;

  // ---- fin connexion ----

  return GED;
})();
