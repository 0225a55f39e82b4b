// SorvaneS: the brand mark's animation. Once per tab session a start screen on
// which the mark draws itself and a liquid settles in it; at every wait a
// looping settling in each waiting indicator. One vector scene per picture,
// each layer's attributes written once per frame; grains from a seeded
// generator, so every play is the same.
var SorvaneS = (function () {
  "use strict";

  var NS = "http://www.w3.org/2000/svg";
  var DUREE = 2.26;
  var CYCLE = 3.8;
  var ENCRE = "#16433F";

  // The published Mulberry32 generator: floats in [0, 1).
  function mulberry32(graine) {
    var a = graine >>> 0;
    return function () {
      a = (a + 0x6D2B79F5) >>> 0;
      var t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // A cubic Bézier timing function through (0,0), (x1,y1), (x2,y2), (1,1), as in style sheets.
  function bezier(x1, y1, x2, y2) {
    function coord(a1, a2, s) { return ((1 - 3 * a2 + 3 * a1) * s + (3 * a2 - 6 * a1)) * s * s + 3 * a1 * s; }
    function pente(a1, a2, s) { return 3 * (1 - 3 * a2 + 3 * a1) * s * s + 2 * (3 * a2 - 6 * a1) * s + 3 * a1; }
    function parametre(x) {
      var s = x;
      for (var i = 0; i < 8; i++) {
        var d = coord(x1, x2, s) - x;
        if (Math.abs(d) < 1e-7) return s;
        var p = pente(x1, x2, s);
        if (Math.abs(p) < 1e-6) break;
        s -= d / p;
      }
      var bas = 0, haut = 1;
      s = x;
      for (var j = 0; j < 40; j++) {
        var v = coord(x1, x2, s);
        if (Math.abs(v - x) < 1e-7) break;
        if (v < x) bas = s; else haut = s;
        s = (bas + haut) / 2;
      }
      return s;
    }
    return function (x) {
      if (x <= 0) return 0;
      if (x >= 1) return 1;
      return coord(y1, y2, parametre(x));
    };
  }

  // The inverse of an increasing easing on [0, 1], by bisection.
  function inverse(f, y) {
    var bas = 0, haut = 1;
    for (var i = 0; i < 40; i++) {
      var m = (bas + haut) / 2;
      if (f(m) < y) bas = m; else haut = m;
    }
    return (bas + haut) / 2;
  }

  // An eased value between two heights over [t0, t1].
  function phase(t, t0, t1, f) { return f(Math.max(0, Math.min(1, (t - t0) / (t1 - t0)))); }
  function entre(a, b, k) { return a + (b - a) * k; }
  function borne(v, a, b) { return Math.max(a, Math.min(b, v)); }

  // Grain count and base radius for a picture drawn at p pixels per unit.
  function grains(p) {
    if (!(p >= 0.48)) return { n: 0, rayon: 0 };
    return { n: Math.round(Math.max(18, Math.min(72, 30 * p))), rayon: Math.max(0.78, Math.min(2.3, 1.95 / p)) };
  }

  // ---- The mark
  var CONTOUR = "M30 8H70A22 22 0 0 1 92 30V70A22 22 0 0 1 70 92H30A22 22 0 0 1 8 70V30A22 22 0 0 1 30 8Z" +
    "M33 20H67A10 10 0 0 1 77 30V70A10 10 0 0 1 67 80H33A10 10 0 0 1 23 70V30A10 10 0 0 1 33 20Z";
  var CREUX = "M33 20H67A10 10 0 0 1 77 30V70A10 10 0 0 1 67 80H33A10 10 0 0 1 23 70V30A10 10 0 0 1 33 20Z";
  var DEPOT = "M28 55H72V70A5 5 0 0 1 67 75H33A5 5 0 0 1 28 70Z";
  // The deposit's outline extended upwards: the bed is a band cut by it at its height.
  var LIT = "M28 0H72V70A5 5 0 0 1 67 75H33A5 5 0 0 1 28 70Z";
  if (typeof N === "object" && N && N.CONTOUR && N.DEPOT) {
    CONTOUR = N.CONTOUR;
    DEPOT = N.DEPOT;
  }
  // The outline's centre line, from the bottom's middle to just past the top's
  // middle, one half each way (the two halves overlap by a unit where they meet).
  var TRACE_D = "M50 86H68.5A16 16 0 0 0 84.5 70V30A16 16 0 0 0 68.5 14H49";
  var TRACE_G = "M50 86H31.5A16 16 0 0 1 15.5 70V30A16 16 0 0 1 31.5 14H51";
  var DEMI = 18.5 + 8 * Math.PI + 40 + 8 * Math.PI + 18.5;

  function logo() {
    return '<path fill-rule="evenodd" d="' + CONTOUR + '"/><path d="' + DEPOT + '"/>';
  }

  function nouveauSVG(taille) {
    var s = document.createElementNS(NS, "svg");
    s.setAttribute("viewBox", "0 0 100 100");
    s.setAttribute("width", String(taille));
    s.setAttribute("height", String(taille));
    s.setAttribute("fill", "currentColor");
    s.setAttribute("aria-hidden", "true");
    s.setAttribute("focusable", "false");
    s.innerHTML = logo();
    return s;
  }

  // ---- Timings (seconds at speed 1)
  var E = {
    trace: bezier(0.62, 0, 0.18, 1),
    verse: bezier(0.35, 0, 0.12, 1),
    limite: bezier(0.38, 0, 0.3, 1),
    monte: bezier(0.22, 0.1, 0.4, 1),
    tasse: bezier(0.45, 0, 0.15, 1),
    chute: bezier(0.5, 0, 0.2, 1),
    clair: bezier(0.4, 0, 0.3, 1),
    boucle: bezier(0.45, 0, 0.55, 1)
  };

  // The full play's liquid at time t: surface, clear/cloudy boundary, bed, opacities.
  function jeu(t) {
    var surface = t < 0.4 ? 81 : entre(81, 26, phase(t, 0.4, 1.02, E.verse));
    var lit = 75 + (53.2 - 75) * phase(t, 0.82, 1.9, E.monte) + (55 - 53.2) * phase(t, 1.8, 2.2, E.tasse);
    var descente = phase(t, 0.8, 1.92, E.limite);
    var limite = Math.min(lit, entre(26, lit, descente));
    var clair = t < 0.4 ? 0 : entre(0.85, 0.32, descente) * (1 - phase(t, 1.72, 2.2, E.clair));
    var roulis = t > 0.6 ? 1.5 * Math.sin(10 * (t - 0.6)) * Math.exp(-3.2 * (t - 0.6)) : 0;
    var sv = t > 0.4 ? t - 0.4 : 0;
    var vague = 0.55 * Math.min(1, 4 * sv) * Math.exp(-1.6 * sv);
    var menisque = t < 0.4 ? 0 : 1 - 0.55 * borne((t - 0.8) / 0.6, 0, 1);
    return { surface: surface, limite: limite, lit: lit, clair: clair, roulis: roulis, vague: vague,
      menisque: menisque * (clair > 0 ? 1 : 0), strates: phase(t, 1.8, 2.2, E.tasse) };
  }

  // The loop's liquid at time t of its cycle.
  function cycle(t) {
    var lever = phase(t, 0.3, 1.25, E.boucle);
    var lit = t < 1.18 ? entre(55, 66, lever)
      : 66 + (54.3 - 66) * phase(t, 1.18, 2.8, E.boucle) + (55 - 54.3) * phase(t, 2.76, 3.2, E.tasse);
    var limite = t < 1.2 ? entre(lit, 33, lever) : Math.min(lit, entre(33, lit, phase(t, 1.2, 2.85, E.limite)));
    var clair = 0.75 * lever * (1 - phase(t, 2.6, 3.2, E.clair));
    var vague = 0.45 * Math.sin(Math.PI * borne((t - 0.3) / 2.9, 0, 1));
    return { surface: 26, limite: limite, lit: lit, clair: clair, roulis: 0, vague: vague,
      menisque: clair > 0 ? 0.6 * clair : 0, strates: t < 0.3 || t >= 3.2 ? 1 : phase(t, 2.76, 3.2, E.tasse) };
  }

  // Grains, computed once per picture: landing time, heights, radius, colour, sway.
  function semer(graine, n, rayon, boucle) {
    var alea = mulberry32(graine);
    var liste = [];
    for (var i = 0; i < n; i++) {
      var u = Math.pow((i + alea()) / n, 1.3);
      var arrivee, litA;
      if (boucle) {
        arrivee = 1.18 + 1.62 * inverse(E.boucle, u);
        litA = cycle(arrivee).lit;
      } else {
        arrivee = 0.82 + 1.08 * inverse(E.monte, u);
        litA = jeu(arrivee).lit;
      }
      var r = rayon * (0.55 + 0.45 * alea());
      var fin = litA - 0.6 * r;
      var haut = boucle ? 35 : 29;
      var depart = haut + alea() * Math.max(0, fin - 3 - haut);
      var x = 28 + r + alea() * (44 - 2 * r);
      var sombre = alea() < 0.42;
      var dephasage = alea() * Math.PI * 2;
      var debut;
      if (boucle) {
        debut = Math.max(1.25, arrivee - 0.9);
      } else {
        // The liquid carries it to its height, then it falls (never later than 0.35 before landing).
        var k = inverse(E.verse, borne((81 - depart) / 55, 0, 1));
        debut = Math.min(0.4 + 0.62 * k, arrivee - 0.35);
      }
      liste.push({ arrivee: arrivee, fin: fin, depart: depart, x: x, r: r, sombre: sombre, ph: dephasage, debut: debut });
    }
    return liste;
  }

  function cercle(x, y, r) {
    var b = y.toFixed(2), c = r.toFixed(2);
    return "M" + (x - r).toFixed(2) + " " + b + "a" + c + " " + c + " 0 1 0 " + (2 * r).toFixed(2) + " 0a" + c + " " + c +
      " 0 1 0 " + (-2 * r).toFixed(2) + " 0";
  }

  // The grains' two paths (light, dark) at time t over the liquid state s.
  function dessinGrains(liste, t, s, boucle, lit) {
    var clairs = "", sombres = "";
    var plonge = boucle ? 0.16 : 0.12;
    for (var i = 0; i < liste.length; i++) {
      var g = liste[i], x = g.x, y, r = g.r;
      if (t >= g.arrivee) {
        var k = (t - g.arrivee) / plonge;
        if (k >= 1) continue;
        y = s.lit - 0.6 * r + 1.6 * r * k;
      } else {
        var chute = borne((t - g.debut) / (g.arrivee - g.debut), 0, 1);
        var calme = 1 - chute;
        if (boucle && t < 1.25) {
          // Lifted from the bed to its place.
          var l = phase(t, 0.3, 1.25, E.boucle);
          if (l <= 0) continue;
          y = entre(lit(0) - 0.6 * r, g.depart, l);
        } else {
          y = entre(g.depart, g.fin, E.chute(chute));
        }
        y += 0.7 * calme * Math.sin(2.1 * t + g.ph);
        x += 1.1 * calme * Math.sin(1.3 * t + 2 * g.ph);
        // Dissolved into the cloud once the descending boundary has passed it.
        if (s.limite > y + r + 1.5 && !(boucle && t < 1.25)) continue;
        if (y - r < s.surface) continue;
      }
      var p = cercle(x, y, r);
      if (g.sombre) sombres += p; else clairs += p;
    }
    return [clairs, sombres];
  }

  var numero = 0;
  function el(nom, attrs, parent) {
    var e = document.createElementNS(NS, nom);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (parent) parent.appendChild(e);
    return e;
  }

  // Builds the scene in a picture and returns its layers.
  function scene(svg, boucle) {
    var id = "sv-s" + (++numero);
    svg.innerHTML = "";
    svg.setAttribute("viewBox", "0 0 100 100");
    var defs = el("defs", {}, svg);
    el("path", { d: CREUX }, el("clipPath", { id: id + "-creux" }, defs));
    el("path", { d: LIT }, el("clipPath", { id: id + "-lit" }, defs));
    el("path", { d: CONTOUR, "clip-rule": "evenodd" }, el("clipPath", { id: id + "-contour" }, defs));
    var grad = el("linearGradient", { id: id + "-nuage", x1: "0", y1: "0", x2: "0", y2: "1" }, defs);
    el("stop", { offset: "0", "stop-color": "#A6CBBE", "stop-opacity": "0" }, grad);
    el("stop", { offset: "0.08", "stop-color": "#A6CBBE", "stop-opacity": "0.7" }, grad);
    el("stop", { offset: "1", "stop-color": "#5E9A8A", "stop-opacity": "0.82" }, grad);
    var creux = el("g", { "clip-path": "url(#" + id + "-creux)" }, svg);
    var L = {
      clair: el("path", { fill: "#E1EDE8", "fill-opacity": "0", d: "" }, creux),
      nuage: el("rect", { x: "18", y: "80", width: "64", height: "0", fill: "url(#" + id + "-nuage)" }, creux),
      grainsClairs: el("path", { fill: "#2C6A60", d: "" }, creux),
      grainsSombres: el("path", { fill: ENCRE, d: "" }, creux),
      menisque: el("path", { fill: "none", stroke: "#F4F9F7", "stroke-width": "1.1", "stroke-opacity": "0", d: "" }, creux)
    };
    var litG = el("g", { "clip-path": "url(#" + id + "-lit)", fill: "currentColor" }, svg);
    L.strates = [0.84, 0.91, 0.97].map(function (o) { return el("rect", { x: "28", y: "55", width: "44", height: "0", "fill-opacity": String(o) }, litG); });
    L.contour = el("path", { d: CONTOUR, "fill-rule": "evenodd", fill: "currentColor", opacity: boucle ? "1" : "0" }, svg);
    var trace = el("g", { "clip-path": "url(#" + id + "-contour)", fill: "none", stroke: "currentColor", "stroke-width": "16",
      "stroke-linecap": "butt" }, svg);
    L.traits = boucle ? [] : [TRACE_D, TRACE_G].map(function (d) {
      return el("path", { d: d, "stroke-dasharray": "0 200" }, trace);
    });
    return L;
  }

  // Writes one frame of the scene.
  function poser(L, s, gr) {
    var pts = [];
    for (var i = 0; i < 11; i++) {
      var x = 18 + 7 * i;
      pts.push(x + " " + (s.surface + s.roulis * (x - 53) / 35 + s.vague * Math.sin(0.42 * x + 6 * s.t)).toFixed(2));
    }
    var ligne = "M" + pts.join("L");
    L.clair.setAttribute("d", s.clair > 0 ? ligne + "L88 82L18 82Z" : "");
    L.clair.setAttribute("fill-opacity", s.clair.toFixed(3));
    L.menisque.setAttribute("d", s.menisque > 0 ? ligne : "");
    L.menisque.setAttribute("stroke-opacity", s.menisque.toFixed(3));
    var haut = Math.max(s.limite, s.surface);
    var epaisseur = Math.max(0, s.lit - haut);
    L.nuage.setAttribute("y", haut.toFixed(2));
    L.nuage.setAttribute("height", (epaisseur > 0.05 ? 82 - haut : 0).toFixed(2));
    L.nuage.setAttribute("opacity", borne((s.lit - s.limite) / 6, 0, 1).toFixed(3));
    L.grainsClairs.setAttribute("d", gr[0]);
    L.grainsSombres.setAttribute("d", gr[1]);
    // Three strata while the bed packs; fully packed, one plain band (no seams).
    var h = Math.max(0, 75 - s.lit);
    var plein = s.strates >= 0.999;
    for (var j = 0; j < 3; j++) {
      var o = plein ? 1 : entre([0.84, 0.91, 0.97][j], 1, s.strates);
      var hauteur = plein ? (j === 0 ? h + 1 : 0) : (j === 2 ? h / 3 + 1 : h / 3 + 0.05);
      L.strates[j].setAttribute("y", (s.lit + (plein ? 0 : h * j / 3)).toFixed(2));
      L.strates[j].setAttribute("height", hauteur.toFixed(2));
      L.strates[j].setAttribute("fill-opacity", o.toFixed(3));
    }
  }

  function pixelsParUnite(svg) {
    var w = 0;
    try { w = svg.getBoundingClientRect().width; } catch (x) { w = 0; }
    if (!w) w = parseFloat(svg.getAttribute("width")) || 0;
    return w / 100;
  }

  var raf = typeof requestAnimationFrame === "function" ? function (f) { return requestAnimationFrame(f); }
    : function (f) { return setTimeout(function () { f(Date.now()); }, 16); };
  var caf = typeof cancelAnimationFrame === "function" ? function (h) { cancelAnimationFrame(h); }
    : function (h) { clearTimeout(h); };

  // The full play: the outline traces itself, the liquid pours, clouds and settles.
  function jouer(svg, options) {
    options = options || {};
    var vitesse = options.vitesse > 0 ? options.vitesse : 1;
    var L = scene(svg, false);
    var g = grains(pixelsParUnite(svg));
    var liste = semer(20260923, g.n, g.rayon, false);
    var debut = null, minuteur = null, fini = false;
    function finir(appeler) {
      if (fini) return;
      fini = true;
      if (minuteur !== null) caf(minuteur);
      svg.innerHTML = logo();
      if (appeler && typeof options.puis === "function") options.puis();
    }
    function image(maintenant) {
      minuteur = null;
      if (fini) return;
      if (debut === null) debut = maintenant;
      var t = (maintenant - debut) / 1000 * vitesse;
      if (t >= DUREE) { finir(true); return; }
      var tr = E.trace(borne(t / 0.62, 0, 1));
      var dessine = tr * 1.04 * DEMI;
      if (dessine >= DEMI - 1.8) dessine = DEMI + 1;
      var complet = t >= 0.62;
      L.traits.forEach(function (p) {
        p.setAttribute("stroke-dasharray", complet ? "0 200" : dessine.toFixed(2) + " 200");
      });
      L.contour.setAttribute("opacity", complet ? "1" : "0");
      var s = jeu(t);
      s.t = t;
      poser(L, s, dessinGrains(liste, t, s, false));
      minuteur = raf(image);
    }
    minuteur = raf(image);
    return { arreter: function () { finir(false); } };
  }

  // The waiting loop: rests on the exact mark, lifts the bed and lets it settle again.
  var boucles = [];
  function boucle(svg) {
    var L = scene(svg, true);
    var g = grains(pixelsParUnite(svg));
    var liste = semer(56, Math.round(g.n * 0.7), g.rayon, true);
    var h = { svg: svg, temps: 0, dernier: null, minuteur: null, visible: true, fini: false };
    var lit = function (t) { return cycle(t).lit; };
    function image(maintenant) {
      h.minuteur = null;
      if (h.fini) return;
      if (!svg.isConnected) { h.arreter(); return; }
      if (h.dernier !== null) h.temps += Math.min(0.1, (maintenant - h.dernier) / 1000);
      h.dernier = maintenant;
      var t = h.temps % CYCLE;
      var s = cycle(t);
      s.t = t;
      poser(L, s, dessinGrains(liste, t, s, true, lit));
      h.minuteur = raf(image);
    }
    h.reprendre = function () {
      if (h.fini || h.minuteur !== null || !h.visible || (typeof document !== "undefined" && document.hidden)) return;
      h.dernier = null;
      h.minuteur = raf(image);
    };
    h.suspendre = function () {
      if (h.minuteur !== null) caf(h.minuteur);
      h.minuteur = null;
    };
    h.arreter = function () {
      if (h.fini) return;
      h.fini = true;
      h.suspendre();
      if (h.io) h.io.disconnect();
      svg.innerHTML = logo();
      boucles = boucles.filter(function (b) { return b !== h; });
    };
    if (typeof IntersectionObserver === "function") {
      h.io = new IntersectionObserver(function (entrees) {
        h.visible = entrees[entrees.length - 1].isIntersecting;
        if (h.visible) h.reprendre(); else h.suspendre();
      });
      h.io.observe(svg);
    }
    boucles.push(h);
    poser(L, Object.assign(cycle(0), { t: 0 }), ["", ""]);
    h.reprendre();
    return { arreter: h.arreter };
  }

  // ---- In the console
  var MARQUE = "data-sorvane-s";
  var ATTENTES = '.x-attente[role="status"] svg';

  function mouvementReduit() {
    return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  }

  function donnerBoucles() {
    Array.prototype.forEach.call(document.querySelectorAll(ATTENTES), function (svg) {
      if (svg.hasAttribute(MARQUE)) return;
      svg.setAttribute(MARQUE, "1");
      boucle(svg);
    });
    boucles.slice().forEach(function (b) { if (!b.svg.isConnected) b.arreter(); });
  }

  function ecranDeDepart() {
    var due = true;
    try {
      if (window.sessionStorage.getItem("sorvane-s") !== null) due = false;
      else window.sessionStorage.setItem("sorvane-s", "1");
    } catch (x) {
      due = true;
    }
    if (!due || mouvementReduit()) return;
    var couche = document.createElement("div");
    couche.className = "x-sorvane-s";
    couche.setAttribute("aria-hidden", "true");
    var svg = nouveauSVG(112);
    couche.appendChild(svg);
    document.body.appendChild(couche);
    jouer(svg, { vitesse: 1.25, puis: function () {
      setTimeout(function () {
        couche.classList.add("x-fondu");
        setTimeout(function () { if (couche.parentNode) couche.parentNode.removeChild(couche); }, 420);
      }, 140);
    } });
  }

  function console_() {
    ecranDeDepart();
    if (mouvementReduit()) return;
    donnerBoucles();
    if (typeof MutationObserver === "function") {
      var attendu = false;
      new MutationObserver(function () {
        if (attendu) return;
        attendu = true;
        Promise.resolve().then(function () { attendu = false; donnerBoucles(); });
      }).observe(document.body, { childList: true, subtree: true });
    }
    document.addEventListener("visibilitychange", function () {
      boucles.forEach(function (b) { if (document.hidden) b.suspendre(); else b.reprendre(); });
    });
  }

  return {
    console: console_, jouer: jouer, boucle: boucle, logo: logo, nouveauSVG: nouveauSVG, duree: DUREE, cycle: CYCLE,
    mulberry32: mulberry32, bezier: bezier, grains: grains
  };
})();
