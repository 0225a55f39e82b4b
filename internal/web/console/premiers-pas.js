/* The administrator's getting-started card on top of the dashboard: the
   checklist the server ticks from the index, hidden for good with "Masquer". */
var PREMIERS_PAS = (function () {
  "use strict";

  var cache = false;  // hidden during this visit

  function charger() {
    if (cache) return Promise.resolve(null);
    return N.appel("api/premiers-pas")
      .then(function (r) { return r.ok && r.json.ok ? r.json.v : null; })
      .catch(function () { return null; });
  }

  function carte(p) {
    if (cache || !p || !p.visible || !Array.isArray(p.points)) return "";
    var esc = N.esc;
    var faits = Number(p.faits) || 0;
    var h = '<section class="pp-carte x-carte" data-premiers-pas="1"><div class="pp-titre"><strong>Premiers pas</strong>' +
      '<span class="x-doux">' + faits + " sur " + p.points.length + '</span><span class="pp-segments">';
    p.points.forEach(function (x, i) { h += '<i class="' + (i < faits ? "allume" : "") + '"></i>'; });
    h += '</span></div><div class="pp-points">';
    p.points.forEach(function (x) {
      h += '<a class="pp-point' + (x.fait ? " fait" : "") + '" href="#' + esc(x.ecran) + '">' +
        '<span class="pp-rond">' + (x.fait ? "✓" : "") + "</span><span>" + esc(x.libelle) + "</span>" +
        (x.fait ? "" : '<span class="pp-fleche">→</span>') + "</a>";
    });
    h += '</div><button type="button" class="x-btn" data-pp-masquer="1">Masquer</button></section>';
    return h;
  }

  document.addEventListener("click", function (e) {
    var b = e.target.closest && e.target.closest("[data-pp-masquer]");
    if (!b) return;
    b.disabled = true;
    N.appel("api/premiers-pas/masquer", "POST", {}).then(function (r) {
      if (!r.ok) throw new Error("refusé");
      cache = true;
      var c = b.closest("[data-premiers-pas]");
      if (c && c.parentNode) c.parentNode.removeChild(c);
    }).catch(function () { b.disabled = false; });
  });

  return { charger: charger, carte: carte };
})();
