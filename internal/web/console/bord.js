// BORD: the dashboard's body, drawn from a state record (the global one, or
// the one computed for an entity): the headline saving, three figures, the age
// ring, what can be freed, the legal retention timeline, the personal data
// found and the volume by year. It writes no figure of its own but one: the
// personal-data files sent off the server, always 0.
var BORD = (function () {
  "use strict";
  var NBSP = "\u00a0";
  var e = N.esc;

  var RAMPE = ["#DCE9E4", "#B3D3C8", "#7FB3A4", "#4E8F80", "#2C6A60", "#16433F"];
  var ENCRE = "#161615", DOUX = "#6B6A64", OR = "#B7852F", GRIS = "#EFEDE7";
  var ANCIEN = "#2C6A60", RECENT = "#B3D3C8";
  var MOTIFS_BORD = { iban: "RIB / IBAN", nir: "Numéro de sécurité sociale", piece_identite: "Pièces d'identité" };

  function liste(v) { return Array.isArray(v) ? v : []; }
  var num = N.num;
  function a(t, k) { return Object.prototype.hasOwnProperty.call(t, k); }
  function arrondi(v) { return Math.round(v * 1000) / 1000; }

  // The reference year: that of the analysis (local time), else this year.
  function anneeReference(etat) {
    var t = num(etat && etat.analyse);
    return (t > 0 ? new Date(t * 1000) : new Date()).getFullYear();
  }

  // The four-digit years from the smallest to the largest, a missing year at zero.
  function anneesCompletes(annees) {
    var par = {}, min = Infinity, max = -Infinity;
    liste(annees).forEach(function (x) {
      var k = x && typeof x.cle === "string" ? x.cle : String(x && x.cle !== undefined ? x.cle : "");
      if (!/^\d{4}$/.test(k)) return;
      var y = parseInt(k, 10);
      if (!par[y]) par[y] = { n: 0, o: 0 };
      par[y].n += num(x.n);
      par[y].o += num(x.o);
      if (y < min) min = y;
      if (y > max) max = y;
    });
    var r = [];
    if (min === Infinity) return r;
    for (var y = min; y <= max; y++) r.push({ annee: y, n: par[y] ? par[y].n : 0, o: par[y] ? par[y].o : 0 });
    return r;
  }

  // A size text split into its number and its unit (the last word).
  function coupe(t) {
    var m = /^(.*)[ \u00a0](\S+)$/.exec(String(t));
    return m ? { v: m[1], u: m[2] } : { v: String(t), u: "" };
  }
  function grand(t, classe) {
    var c = coupe(t);
    return '<span class="' + (classe || "b-valeur") + '">' + e(c.v) + (c.u ? '<small>' + e(c.u) + "</small>" : "") + "</span>";
  }

  // ---- 1. Headline
  function manque(cout) {
    if (cout.memeDisque) return "Même disque — aucune place libérée";
    if (!cout.connu) return "Prix du stockage non renseigné";
    if (!cout.supprimable) return "Stockage déjà payé";
    return "Économie inférieure à 1 € par an";
  }

  // The width of the "after" bar: the archive cost over the current cost, at least 1.2 %.
  function largeurApres(cout) {
    var actuel = num(cout.coutActuel) || 1;
    return arrondi(Math.min(100, Math.max(1.2, num(cout.coutArchive) / actuel * 100)));
  }

  function une(etat) {
    var r = etat.resume || {}, cout = etat.cout || {};
    var h = '<section class="b-une" data-carte="une">';
    if (!cout.chiffrable) {
      h += '<div class="b-une-l">Peut sortir du stockage actif</div>' + grand(N.o(num(r.oArchivables)), "b-une-v") +
        '<div class="b-une-note">' + e(manque(cout)) + "</div>";
      return h + "</section>";
    }
    h += '<div class="b-une-l">Économie possible sur le stockage</div><span class="b-une-v">' +
      e(N.nb(Math.round(num(cout.economie)))) + NBSP + "€<small>par an</small></span>";
    h += '<div class="b-une-barres"><div class="b-une-barre"><span>Aujourd\'hui</span><span class="b-piste"><i style="width:100%;background:' +
      RECENT + '"></i></span><b>' + e(N.euro(cout.coutActuel)) + "</b></div>";
    h += '<div class="b-une-barre"><span>Après archivage</span><span class="b-piste"><i class="b-apres" style="width:' +
      largeurApres(cout) + '%;background:#FFFFFF"></i></span><b>' + e(N.euro(cout.coutArchive)) + "</b></div></div>";
    h += '<div class="b-une-note">' + e(cout.nomActuel || "stockage actuel") + " → " + e(cout.nomArchive || "archive froide") + "</div>";
    return h + "</section>";
  }

  // ---- 2. Three figures
  function hauteurMicro(o, max) { return arrondi(Math.max(4, o / Math.max(1, max) * 100)); }

  function chiffres(etat, annees, ref, dormant) {
    var r = etat.resume || {};
    var max = 0;
    annees.forEach(function (x) { if (x.o > max) max = x.o; });
    var micro = '<div class="b-micro">' + annees.map(function (x) {
      return '<i data-annee="' + x.annee + '" class="' + (ref - x.annee >= 5 ? "vieux" : "") + '" style="height:' +
        hauteurMicro(x.o, max) + '%"></i>';
    }).join("") + "</div>";
    var allumes = Math.round(dormant * 20);
    var jauge = '<div class="b-segments" data-allumes="' + allumes + '">';
    for (var i = 0; i < 20; i++) jauge += "<i" + (i < allumes ? ' class="on"' : "") + "></i>";
    jauge += "</div>";
    return '<div class="b-trois">' +
      '<section class="x-carte b-chiffre"><h3>Volume analysé</h3><div class="b-sous">' + e(N.nb(num(r.n))) + " fichiers</div>" +
      grand(N.o(num(r.o))) + micro + '<a class="b-pied" href="#exceptions"><span>Non analysés</span><b>' +
      e(N.nb(num(r.exceptions))) + "</b></a></section>" +
      '<section class="x-carte b-chiffre"><h3>Dort depuis 5 ans</h3><div class="b-sous">part du volume</div>' +
      '<span class="b-valeur">' + Math.round(dormant * 100) + "<small>%</small></span>" + jauge +
      '<div class="b-pied"><span>À archiver</span><b>' + e(N.o(num(r.oArchivables))) + "</b></div></section>" +
      '<section class="x-carte b-chiffre b-alerte"><h3>Données personnelles</h3><div class="b-sous">fichiers retenus</div>' +
      '<span class="b-valeur">' + e(N.nb(num(r.sensibles))) + "</span>" +
      '<div class="b-pied"><span>Envoyés hors du serveur</span><b>0</b></div></section></div>';
  }

  // ---- 3. Ring
  var R = 118, R_EXT = 118 + 17 + 9;

  // Arcs of the ring: {debut, longueur, couleur} per slice, then the outer arc or null.
  function arcs(tranches) {
    var T = 0, jeunes = 0, vieux = 0;
    tranches.forEach(function (t) {
      T += num(t.o);
      if (num(t.depuis) >= 5) vieux += num(t.o); else jeunes += num(t.o);
    });
    if (T === 0) T = 1;
    var C = 2 * Math.PI * R, Cx = 2 * Math.PI * R_EXT, pos = 0;
    var parts = tranches.map(function (t, i) {
      var plein = num(t.o) / T * C;
      var arc = { debut: arrondi(pos), longueur: arrondi(Math.max(0, plein - 2)), couleur: RAMPE[Math.min(i, RAMPE.length - 1)] };
      pos += plein;
      return arc;
    });
    var ext = vieux > 0 ? { debut: arrondi(jeunes / T * Cx), longueur: arrondi(Math.max(0, vieux / T * Cx - 2)) } : null;
    return { C: C, Cx: Cx, parts: parts, ext: ext };
  }

  // A slice's share in the legend: "< 1" under 1 %, else the rounded percentage.
  function partLegende(o, T) {
    if (!T) return "0";
    var p = o / T * 100;
    if (o > 0 && p < 1) return "<" + NBSP + "1";
    return String(Math.round(p));
  }

  function anneau(etat) {
    var tranches = liste(etat.tranches);
    var g = arcs(tranches);
    var T = 0, vieux = 0;
    tranches.forEach(function (t) { T += num(t.o); if (num(t.depuis) >= 5) vieux += num(t.o); });
    var svg = '<svg class="b-anneau" viewBox="0 0 300 300" role="img" aria-label="Ancienneté des fichiers">' +
      '<circle cx="150" cy="150" r="' + R + '" fill="none" stroke="' + GRIS + '" stroke-width="34"/>';
    g.parts.forEach(function (p, i) {
      var t = tranches[i];
      svg += '<circle class="b-arc" cx="150" cy="150" r="' + R + '" fill="none" stroke="' + p.couleur + '" stroke-width="34" ' +
        'stroke-dasharray="' + p.longueur + " " + arrondi(g.C) + '" stroke-dashoffset="' + arrondi(-p.debut) + '" ' +
        'transform="rotate(-90 150 150)"><title>' + e(t.cle) + " : " + e(N.o(num(t.o))) + "</title></circle>";
    });
    if (g.ext) {
      svg += '<circle class="b-arc-ext" cx="150" cy="150" r="' + R_EXT + '" fill="none" stroke="' + ENCRE + '" stroke-width="2" ' +
        'stroke-dasharray="' + g.ext.longueur + " " + arrondi(g.Cx) + '" stroke-dashoffset="' + arrondi(-g.ext.debut) + '" ' +
        'transform="rotate(-90 150 150)"/>';
    }
    var tot = coupe(N.o(T));
    svg += '<text x="150" y="152" text-anchor="middle" font-size="44" font-weight="500" fill="' + ENCRE + '">' + e(tot.v) + "</text>" +
      '<text x="150" y="178" text-anchor="middle" font-size="13" fill="' + DOUX + '">' + e((tot.u ? tot.u + " " : "") + "au total") +
      "</text></svg>";
    var legende = '<table class="b-legende"><tbody>' + tranches.map(function (t, i) {
      var o = num(t.o), part = T ? o / T * 100 : 0;
      return "<tr" + (num(t.depuis) >= 5 ? ' class="dort"' : "") + '><td><i class="b-point" style="background:' +
        RAMPE[Math.min(i, RAMPE.length - 1)] + '"></i>' + e(t.cle) + '</td><td class="b-leg-jauge"><span class="x-jauge"><i style="width:' +
        arrondi(part) + '%"></i></span></td><td class="n">' + e(N.o(o)) + '</td><td class="n">' + e(partLegende(o, T)) + NBSP +
        "%</td></tr>";
    }).join("") + "</tbody></table>";
    if (vieux > 0) legende += '<div class="b-accolade"><b>' + e(N.o(vieux)) + "</b> plus de 5 ans</div>";
    return '<section class="x-carte b-carte-anneau"><h3>Ancienneté des fichiers</h3><div class="b-sous">par dernière modification</div>' +
      '<div class="b-anneau-zone">' + svg + '<div class="b-legende-zone">' + legende + "</div></div></section>";
  }

  // ---- 4. What can be freed
  function liberer(etat, peutLot) {
    var r = etat.resume || {};
    var aDecider = liste(etat.decisions).filter(function (d) { return d && d.cle === "a_decider"; })[0] || {};
    var h = '<section class="x-carte b-liberer"><h3>Ce qu\'on peut libérer</h3>' +
      '<div class="b-ligne"><span class="b-ico" style="color:' + ANCIEN + '">' + N.svg("dossier", 18) + "</span><div><b>À archiver</b>" +
      '<div class="b-sous">' + e(N.nb(num(r.archivables))) + " fichiers</div></div>" + grand(N.o(num(r.oArchivables)), "b-valeur-l") + "</div>" +
      '<div class="b-ligne"><span class="b-ico" style="color:' + OR + '">' + N.svg("point", 18) + "</span><div><b>À décider</b>" +
      '<div class="b-sous">' + e(N.o(num(aDecider.o))) + "</div></div>" + '<span class="b-valeur-l">' + e(N.nb(num(r.aDecider))) +
      "<small>fichiers</small></span></div>";
    if (peutLot) {
      h += '<button type="button" class="x-btn p x-op b-lot" data-outil="Nouveau lot">Préparer un lot d\'archivage →</button>';
    }
    return h + "</section>";
  }

  // ---- 5. Retention timeline
  function position(annees) { return arrondi(Math.min(num(annees), 12) / 12 * 100); }
  function sansObligation(fondement) { return String(fondement || "").indexOf("aucune") >= 0; }

  // The bar of one retention: {largeur (%), couleur, or (gold, past the axis), texte}.
  function barreRetention(r) {
    var d = num(r.annees), aucune = sansObligation(r.fondement);
    var b = { largeur: d > 12 ? 100 : position(d), or: d > 12, texte: d + " ans" + (aucune ? " · usage" : "") };
    b.couleur = d > 12 ? OR : aucune ? GRIS : d >= 10 ? "#16433F" : "#4E8F80";
    b.doux = !b.or && aucune;
    return b;
  }

  function fondementCourt(f) {
    var t = String(f || "");
    var i = t.indexOf(" ; ");
    if (i >= 0) t = t.slice(0, i);
    return t.replace(/^article\b/i, "Art.");
  }

  function libelleNature(cle) {
    var t = N.etiq(cle);
    return N.ETIQ && a(N.ETIQ, cle) ? t : String(cle || "") || t;
  }

  var TICS = [1, 3, 5, 10];
  function ticAn(n) { return n + (n === 1 ? " an" : " ans"); }

  function retentions(etat) {
    var rs = liste(etat.retentions).slice();
    if (!rs.length) return "";
    rs.sort(function (x, y) { return num(y.annees) - num(x.annees) || num(y.o) - num(x.o); });
    var tics = TICS.map(function (t) { return '<span style="left:' + position(t) + '%">' + ticAn(t) + "</span>"; }).join("");
    var h = '<section class="x-carte b-retentions"><h3>Durées légales de conservation</h3>' +
      '<div class="b-sous">depuis la clôture de l\'exercice</div><div class="b-frise">' +
      '<div class="b-frise-tete"><span>Nature</span><span class="b-axe">' + tics + '<span class="b-fin">50 ans →</span></span>' +
      '<span>Fondement</span><span class="n">Volume</span></div>';
    rs.forEach(function (r) {
      var b = barreRetention(r);
      h += '<div class="b-frise-ligne"><span>' + e(libelleNature(r.etiquette)) + '</span><span class="b-piste-frise">' +
        TICS.map(function (t) { return '<i class="b-tic" style="left:' + position(t) + '%"></i>'; }).join("") +
        '<span class="b-duree' + (b.or ? " or" : "") + (b.doux ? " doux" : "") + '" style="width:' + b.largeur + "%" +
        (b.or ? "" : ";background:" + b.couleur) + '">' + e(b.texte) + "</span></span>" +
        '<span class="b-fondement" title="' + e(r.fondement) + '">' + e(fondementCourt(r.fondement)) + '</span><span class="n"><b>' +
        e(N.nb(num(r.n))) + "</b> " + e(N.o(num(r.o))) + "</span></div>";
    });
    return h + "</div></section>";
  }

  // ---- 6. Personal data
  function libelleMotif(cle) { return a(MOTIFS_BORD, cle) ? MOTIFS_BORD[cle] : N.motif(cle); }

  function personnelles(etat) {
    var ms = liste(etat.motifs);
    var h = '<section class="x-carte b-personnelles"><div class="b-carte-tete"><h3>Données personnelles détectées</h3>' +
      '<a class="x-btn" href="#personnelles">Voir les fichiers</a></div><div class="b-motifs">';
    if (!ms.length) {
      h += '<div class="b-motif"><span>Aucune</span><b>0</b><span class="b-sous">rien de détecté</span></div>';
    } else {
      h += ms.slice(0, 3).map(function (m) {
        return '<div class="b-motif"><span>' + e(libelleMotif(m.cle)) + "</span><b>" + e(N.nb(num(m.n))) + '</b><span class="b-sous">' +
          e(N.o(num(m.o))) + "</span></div>";
      }).join("");
    }
    return h + "</div></section>";
  }

  // ---- 7. Volume by year
  // The histogram's geometry: bars {annee, hauteur, vieux, etiquette}, the line's index or -1, the axis labels.
  function histogramme(annees, ref) {
    var M = 0;
    annees.forEach(function (x) { if (x.o > M) M = x.o; });
    var max = M || 1;
    var ligne = -1;
    for (var i = 0; i < annees.length; i++) {
      if (ref - annees[i].annee < 5) { ligne = i; break; }
    }
    if (ligne <= 0) ligne = -1;
    var ordre = annees.map(function (x, i) { return i; }).sort(function (p, q) { return annees[q].o - annees[p].o || p - q; });
    var pics = ordre.slice(0, 3).filter(function (i) { return annees[i].o > 0 && (ligne < 0 || (i !== ligne - 1 && i !== ligne)); });
    var barres = annees.map(function (x, i) {
      return {
        annee: x.annee, o: x.o, hauteur: arrondi(Math.max(1.5, x.o / max * 88)), vieux: ref - x.annee >= 5,
        etiquette: pics.indexOf(i) >= 0, axe: i % 3 === 0 || i === annees.length - 1
      };
    });
    return { barres: barres, ligne: ligne, pic: ordre.length ? annees[ordre[0]] : null };
  }

  function volumeParAnnee(annees, ref) {
    var g = histogramme(annees, ref);
    var n = g.barres.length;
    var h = '<section class="x-carte b-histo"><h3>Volume par année</h3><div class="b-sous">dernière modification</div>' +
      '<div class="b-colonnes" data-colonnes="' + n + '">';
    h += g.barres.map(function (b) {
      return '<div class="b-col" data-annee="' + b.annee + '"><i style="height:' + b.hauteur + "%;background:" +
        (b.vieux ? ANCIEN : RECENT) + '" title="' + b.annee + " · " + e(N.o(b.o)) + '"></i>' +
        (b.etiquette ? '<span class="b-pic" data-bas="calc(' + b.hauteur + '% + 4px)" style="bottom:calc(' + b.hauteur +
          '% + 4px)">' + e(N.o(b.o)) + "</span>" : "") + "</div>";
    }).join("");
    if (g.ligne > 0) {
      h += '<div class="b-cinq" style="left:calc(' + arrondi(g.ligne / n * 100) + '% - 2px)"><span>← plus de 5 ans</span></div>';
    }
    h += '</div><div class="b-axe-annees">' + g.barres.map(function (b) {
      return "<span>" + (b.axe ? "'" + String(b.annee).slice(-2) : "") + "</span>";
    }).join("") + '</div><div class="b-pied"><span>foncé : plus de 5 ans</span>' +
      (g.pic ? "<span>pic : " + g.pic.annee + " · " + e(N.o(g.pic.o)) + "</span>" : "") + "</div></section>";
    return h;
  }

  // Lifts each peak label of the year charts under `racine` until it touches no bar, no
  // other label and not the five-year line's label: a label is wider than a narrow column
  // and would otherwise sit on its neighbour's bar. The tallest bars' labels are placed
  // first and keep their place 4 pixels above their bar; the others climb above what they
  // meet. Needs the drawn page (widths are known only once laid out), so it runs after each
  // drawing and when the window changes size.
  function placerEtiquettes(racine) {
    var zones = (racine || document).querySelectorAll(".b-colonnes");
    Array.prototype.forEach.call(zones, function (zone) {
      var z = zone.getBoundingClientRect();
      if (!z.width) return;
      var pics = Array.prototype.slice.call(zone.querySelectorAll(".b-pic"));
      pics.forEach(function (p) { p.style.bottom = p.getAttribute("data-bas"); });
      var obstacles = Array.prototype.map.call(zone.querySelectorAll(".b-col > i"), function (i) {
        return i.getBoundingClientRect();
      });
      var cinq = zone.querySelector(".b-cinq > span");
      if (cinq) obstacles.push(cinq.getBoundingClientRect());
      var ecart = 4;
      pics.map(function (p) { return { p: p, r: p.getBoundingClientRect() }; })
        .sort(function (x, y) { return x.r.bottom - y.r.bottom; })
        .forEach(function (x) {
          var r = x.r, bas = r.bottom, haut = r.height;
          // Each pass lifts the label above one obstacle; obstacles.length + 1 passes settle it.
          for (var tour = 0; tour <= obstacles.length; tour++) {
            var gene = null;
            for (var k = 0; k < obstacles.length; k++) {
              var o = obstacles[k];
              if (o.left < r.right - 0.5 && o.right > r.left + 0.5 && o.top < bas + ecart - 0.5 && o.bottom > bas - haut - ecart + 0.5) {
                if (!gene || o.top < gene.top) gene = o;
              }
            }
            if (!gene) break;
            bas = gene.top - ecart;
          }
          x.p.style.bottom = arrondi(z.bottom - bas) + "px";
          obstacles.push({ left: r.left, right: r.right, top: bas - haut, bottom: bas });
        });
    });
  }

  // The body's markup for a state; `peutLot` tells whether the reader may run "Nouveau lot".
  function rendre(etat, peutLot) {
    etat = etat && typeof etat === "object" ? etat : {};
    var ref = anneeReference(etat);
    var annees = anneesCompletes(etat.annees);
    var dormant = N.dort(etat.tranches);
    return '<div class="b-bord">' + une(etat) + chiffres(etat, annees, ref, dormant) +
      '<div class="b-rang">' + anneau(etat) + liberer(etat, peutLot !== false) + "</div>" + retentions(etat) +
      '<div class="b-rang">' + personnelles(etat) + volumeParAnnee(annees, ref) + "</div></div>";
  }

  return { rendre: rendre, placerEtiquettes: placerEtiquettes };
})();
