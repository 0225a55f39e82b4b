// The report page: one self-contained French HTML page (style, typeface and
// drawings inside), with its own layout for small screens and for A4 printing.
#include <fmt/format.h>

#include "page.h"
#include "rapport.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::rapport {

namespace {

// Put between a number and its unit so that a line break cannot part them.
constexpr std::string_view kNbsp = texte::kInsecable;

// A share of a track as a CSS width.
std::string largeur(double pourcent) { return fmt::format("width:{:.2f}%", pourcent); }

constexpr const char* kStyle = R"CSS(
*{box-sizing:border-box}
html,body{margin:0}
body{background:#F6F5F1;color:#161615;font:14px/1.45 "Geist",system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-variant-numeric:tabular-nums}
.page{max-width:1120px;margin:0 auto;padding:20px 16px 32px}
.grille{display:grid;grid-template-columns:repeat(12,minmax(0,1fr));gap:16px}
.c5{grid-column:span 5}.c6{grid-column:span 6}.c7{grid-column:span 7}.c12{grid-column:span 12}
.carte{background:#fff;border:1px solid #E6E3DC;border-radius:14px;padding:20px}
h1{font-size:28px;font-weight:600;margin:0;letter-spacing:-.01em}
h2{font-size:15px;font-weight:600;margin:0}
.sous{color:#6B6A64;font-size:12.5px;margin:2px 0 14px}
.doux{color:#6B6A64}.pale{color:#A09E96}
.bandeau{background:#F6EEDD;color:#B7852F;border:1px solid #B7852F;border-radius:10px;padding:8px 14px;margin-bottom:14px;font-weight:600}
.barre-haut{display:flex;align-items:center;gap:10px;margin-bottom:22px;color:#6B6A64}
.barre-haut .marque{display:flex;align-items:center;gap:6px;color:#161615;font-weight:600}
.barre-haut .serveur{margin-left:auto;display:flex;align-items:center;gap:6px}
.point{width:8px;height:8px;border-radius:50%;background:#4E8F80;display:inline-block}
.entete{display:flex;justify-content:space-between;align-items:flex-end;gap:24px;margin-bottom:20px;flex-wrap:wrap}
.faits{display:flex;gap:22px;flex-wrap:wrap}
.fait span{display:block;font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:#A09E96}
.vert{color:#fff;background:linear-gradient(155deg,#2C6A60 0%,#16433F 55%,#0E2E2B 100%);position:relative;overflow:hidden;border:none}
.vert:before{content:"";position:absolute;inset:0;background-image:linear-gradient(rgba(255,255,255,.05) 1px,transparent 1px),linear-gradient(90deg,rgba(255,255,255,.05) 1px,transparent 1px);background-size:24px 24px}
.vert>*{position:relative}
.vert .titre{font-size:13px;color:#B3D3C8}
.grand{font-size:46px;font-weight:600;line-height:1.1;margin:10px 0 16px;letter-spacing:-.02em}
.grand small{font-size:18px;font-weight:400;margin-left:6px}
.vert .ligne{display:flex;justify-content:space-between;font-size:12.5px;margin-top:8px;color:#DCE9E4}
.vert .piste{height:8px;border-radius:4px;background:rgba(255,255,255,.12);margin-top:4px}
.vert .plein{height:8px;border-radius:4px;background:#7FB3A4}
.vert .bas{margin-top:16px;font-size:12.5px;color:#B3D3C8}
.figures{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:16px}
.fig .nom{font-weight:600}.fig .chiffre{font-size:30px;font-weight:600;margin:6px 0}
.mini{display:flex;align-items:flex-end;gap:2px;height:48px;margin-top:8px}
.mini i{flex:1;background:#B3D3C8;border-radius:2px 2px 0 0;display:block}
.mini i.vieille{background:#16433F}
.segments{display:grid;grid-template-columns:repeat(20,1fr);gap:2px;margin:10px 0}
.segments i{height:14px;border-radius:2px;background:#EFEDE7;display:block}
.segments i.on{background:#16433F}
.rouge{color:#C2412D}.or{color:#B7852F}
.anneau-bloc{display:flex;gap:20px;align-items:center}
.donut{width:250px;height:250px;flex:none}
.svg-chiffre{font-size:38px;font-weight:600;fill:#161615}
.svg-texte{font-size:14px;fill:#6B6A64}
.legende{flex:1;min-width:0}
.legende .rang{display:grid;grid-template-columns:12px minmax(0,1fr) 70px 70px 40px;gap:8px;align-items:center;padding:5px 0;border-bottom:1px solid #EFEDE7}
.legende .rang.dort{font-weight:600}
.carre{width:12px;height:12px;border-radius:3px;display:block}
.jauge{height:6px;border-radius:3px;background:#EFEDE7}.jauge i{display:block;height:6px;border-radius:3px}
.droite{text-align:right}
.liberer .rang{display:flex;gap:12px;align-items:center;padding:12px 0;border-bottom:1px solid #EFEDE7}
.liberer .rang:last-child{border-bottom:none}
.icone{width:32px;height:32px;border-radius:8px;background:#DCE9E4;color:#16433F;display:flex;align-items:center;justify-content:center;font-weight:600;flex:none}
.liberer .milieu{flex:1}.liberer .valeur{text-align:right;font-weight:600}
.frise .rang{display:grid;grid-template-columns:180px minmax(0,1fr) 220px 120px;gap:12px;align-items:center;padding:7px 0;border-bottom:1px solid #EFEDE7}
.frise .tete{font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:#A09E96;border-bottom:1px solid #E6E3DC}
.axe{position:relative;height:16px}
.axe span{position:absolute;transform:translateX(-50%);white-space:nowrap}
.axe span.fin{right:0;transform:none}
.piste-frise{position:relative;height:22px;background:#F6F5F1;border-radius:4px}
.piste-frise .tiret{position:absolute;top:0;bottom:0;border-left:1px dashed #E6E3DC}
.piste-frise .barre{position:absolute;left:0;top:0;bottom:0;border-radius:4px;color:#fff;font-size:12px;padding:2px 8px;white-space:nowrap}
.barre.forte{background:#16433F}.barre.moyenne{background:#4E8F80}.barre.usage{background:#EFEDE7;color:#6B6A64}
.barre.longue{background:linear-gradient(90deg,#B7852F 85%,rgba(183,133,47,0))}
.frise .precision{color:#A09E96}
.cartes{display:flex;gap:12px;flex-wrap:wrap}
.motif{flex:1;min-width:150px;border:1px solid #EFEDE7;border-radius:12px;padding:14px}
.motif.premier{background:#FBEAE6;border-color:#FBEAE6}.motif.premier .compte{color:#C2412D}
.motif .compte{font-size:28px;font-weight:600}
.coches{list-style:none;padding:0;margin:16px 0 0;display:flex;gap:18px;flex-wrap:wrap}
.coches li:before{content:"✓ ";color:#4E8F80;font-weight:600}
.histo{position:relative;height:190px;margin-top:24px;display:flex;align-items:flex-end;gap:3px;border-bottom:1px solid #E6E3DC}
.histo .col{flex:1;position:relative;background:#B3D3C8;border-radius:3px 3px 0 0}
.histo .col.vieille{background:#16433F}
.histo .pic{position:absolute;transform:translateX(-50%);font-size:10.5px;line-height:14px;font-weight:500;white-space:nowrap;color:#6B6A64}
.histo .limite{position:absolute;top:0;bottom:0;border-left:1px dashed #161615}
.histo .limite span{position:absolute;top:0;left:4px;font-size:11px;white-space:nowrap;color:#6B6A64}
.axe-histo{display:flex;gap:3px;font-size:11px;color:#A09E96}.axe-histo span{flex:1;text-align:center}
.legende-histo{margin-top:10px;font-size:12.5px;color:#6B6A64;display:flex;gap:16px;align-items:center}
table{width:100%;border-collapse:collapse}
th{font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:#A09E96;font-weight:500;text-align:left;padding:6px 8px;border-bottom:1px solid #E6E3DC}
td{padding:7px 8px;border-bottom:1px solid #EFEDE7}
th.n,td.n{text-align:right}
.part-bar{display:flex;align-items:center;gap:8px}.part-bar .jauge{flex:1}.part-bar .jauge i{background:#4E8F80}
.cout .rang{display:flex;justify-content:space-between;padding:8px 0;border-bottom:1px solid #EFEDE7}
.cout .eco{color:#2C6A60;font-weight:600}
.cellules{display:grid;grid-template-columns:repeat(4,minmax(0,1fr));gap:12px}
.cellule span{display:block;font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:#A09E96}
.cellule b{font-size:22px;font-weight:600}.cellule small{margin-left:4px;color:#6B6A64}
.methode{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:8px 24px}
.methode div{display:flex;justify-content:space-between;border-bottom:1px solid #EFEDE7;padding:6px 0}
.pied{display:flex;justify-content:space-between;color:#A09E96;font-size:12px;margin-top:22px;gap:16px;flex-wrap:wrap}
@media screen and (max-width:1000px){.grille>*{grid-column:1/-1}.frise .rang{grid-template-columns:140px minmax(0,1fr) 110px}.frise .fondement{display:none}}
@media screen and (max-width:640px){.figures{grid-template-columns:1fr}.anneau-bloc{flex-direction:column}.col-part{display:none}.cellules{grid-template-columns:repeat(2,1fr)}.methode{grid-template-columns:1fr}}
@page{size:A4;margin:18mm 18mm 20mm}
@media print{html{zoom:.64}*{-webkit-print-color-adjust:exact;print-color-adjust:exact}body{background:#fff}.carte{break-inside:avoid}tr{break-inside:avoid}thead{display:table-header-group}}
)CSS";

// A card of the grid: its width in columns, its title and the line under it.
void ouvrirCarte(Page& p, std::string_view colonnes, std::string_view titre, std::string_view sous,
                 std::string_view autre = "") {
  // Leaves the section open: the caller writes its content and then the closing tag, also on the
  // paths that return early with a single sentence. The extra class selects the inner layout in
  // the style sheet, such as "frise" or "cout".
  p.m(R"(<section class="carte )").a(colonnes);
  if (!autre.empty()) p.m(" ").a(autre);
  p.m(R"("><h2>)").t(titre).m(R"(</h2><div class="sous">)").t(sous).m("</div>");
}

// Writes the head of the document and opens the body, which pageRapport closes at the end.
void entete(Page& p, const Rapport& r) {
  p.m(R"(<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>)");
  // The title grows from left to right: a test report for Cabinet Martin gives "[Mode test] Audit
  // du serveur de fichiers — Cabinet Martin", and with no client the dash is left out as well.
  std::string titre = r.Test ? "[Mode test] " : "";
  titre += "Audit du serveur de fichiers";
  if (!r.Client.empty()) titre += " — " + r.Client;
  // The typeface rule and the sheet share one style element, so the name "Geist" used by the body
  // resolves inside the page, with system fonts as fallback.
  p.t(titre).m("</title><style>").sur(policeEmbarquee()).m(Balisage(kStyle)).m("</style></head><body>");
}

// Writes the top of the page outside the card grid: the test banner, the bar with the mark and the
// server, then the heading with its row of facts.
void tete(Page& p, const Rapport& r) {
  if (r.Test) p.m(R"(<div class="bandeau">Mode test — aucun fichier n'est déplacé</div>)");
  p.m(R"(<div class="barre-haut"><span class="marque"><svg width="22" height="22" viewBox="0 0 22 22" aria-hidden="true">)"
      R"(<rect x="1" y="1" width="20" height="20" rx="6" fill="#16433F"/><path d="M6 14.5c1.4 1.3 3 2 5 2 2.3 0 3.8-1.1 3.8-2.7 0-3.6-8.4-1.9-8.4-5.9 0-1.5 1.4-2.6 3.6-2.6 1.5 0 2.9.5 4 1.4" )"
      R"(fill="none" stroke="#DCE9E4" stroke-width="1.8" stroke-linecap="round"/></svg>Sorvane</span>)"
      R"(<span>Audit du serveur de fichiers</span>)");
  if (!r.Serveur.empty()) p.m(R"(<span class="serveur"><i class="point"></i>)").t(r.Serveur).m("</span>");
  p.m("</div>");

  // With no client the generic name of the report becomes the heading, so the h1 is not left
  // empty.
  p.m(R"(<div class="entete"><div><h1>)").t(r.Client.empty() ? "Audit du serveur de fichiers" : r.Client);
  // The date of the last analysis is preferred because it dates the figures; the date of the
  // report stands in when no analysis date is given.
  p.m(R"(</h1><div class="doux">)")
      .t(r.DerniereAnalyse.empty() ? "rapport du " + r.Date : "analyse du " + r.DerniereAnalyse)
      .m(R"(</div></div><div class="faits">)");
  // One fact is a small label above its value. Server, entity, mode and author are skipped when
  // they do not apply, while the report date is written in all cases.
  const auto fait = [&p](std::string_view nom, std::string_view valeur) {
    p.m(R"(<div class="fait"><span>)").t(nom).m("</span>").t(valeur).m("</div>");
  };
  if (!r.Serveur.empty()) fait("Serveur", r.Serveur);
  if (!r.Entite.empty()) fait("Entité", r.Entite);
  if (r.Test) fait("Mode", "Test");
  fait("Rapport", r.Date);
  if (!r.Auteur.empty()) fait("Établi par", r.Auteur);
  p.m("</div></div>");
}

// One labelled bar of the green block.
void barreVerte(Page& p, std::string_view nom, std::string_view valeur, double pourcent) {
  p.m(R"(<div class="ligne"><span>)").t(nom).m("</span><span>").t(valeur).m("</span></div>");
  // The width is a percentage of the track, so callers pass 100 for the reference bar and a share
  // of that reference for the other.
  p.m(R"(<div class="piste"><div class="plein" style=")").a(largeur(pourcent)).m(R"("></div></div>)");
}

// The green block has two forms: money when the cost can be put in figures, volume otherwise. Both
// follow the same plan of title, large figure, two bars and closing line, so the card looks alike
// in either case.
void blocVert(Page& p, const Rapport& r) {
  p.m(R"(<section class="carte c5 vert">)");
  if (r.Cout.Chiffrable()) {
    p.m(R"(<div class="titre">Économie possible sur le stockage</div><div class="grand">)")
        .t(eurosNombre(r.Cout.Economie))
        .t(kNbsp)
        .m("€<small>par an</small></div>");
    // Today's cost is the full bar and the archive is drawn against it. BarreArchive keeps a tiny
    // share visible: 15.6 against 2200 would be 0.71 %, and the tests expect a width of 1.20 %.
    barreVerte(p, "Aujourd'hui", Rapport::Euros(r.Cout.CoutActuel), 100);
    barreVerte(p, "Après archivage", Rapport::Euros(r.Cout.CoutArchive), r.BarreArchive());
    std::string bas = Rapport::Taille(r.Cout.Octets) + " vers " + r.CoutNomArchive;
    // A zero share means there is nothing to relate the saving to, so that half of the sentence is
    // left out.
    if (r.Cout.PartFacture > 0) bas += " · " + pct(r.Cout.PartFacture) + std::string(kNbsp) + "% de la facture";
    p.m(R"(<div class="bas">)").t(bas).m("</div>");
  } else {
    // The size is formatted once and then cut in two, for instance "2,9" and "Ko", so that the
    // unit can be set in smaller type.
    const std::string taille = Rapport::Taille(r.OctetsArchivable);
    p.m(R"(<div class="titre">Peut sortir du stockage actif</div><div class="grand">)")
        .t(tailleNombre(taille))
        .m("<small>")
        .t(tailleUnite(taille))
        .m("</small></div>");
    barreVerte(p, "Volume total", Rapport::Taille(r.Octets), 100);
    // Converted to double before the division. The order is part, then whole: 2000 bytes out of
    // 5000 are 40 %.
    const double a = static_cast<double>(r.OctetsArchivable), o = static_cast<double>(r.Octets);
    barreVerte(p, "Peut sortir", Rapport::Pourcent(a, o), Rapport::Part(a, o));
    // States why there is no saving, for instance that the current price was not given. couts
    // prints the same sentence, so the two cards cannot disagree.
    p.m(R"(<div class="bas">)").t(sansEco(r.Cout)).m("</div>");
  }
  p.m("</section>");
}

// Three small cards in one seven-column wrapper that sits to the right of the green block. The
// last line closes both the third card and the wrapper.
void figures(Page& p, const Rapport& r) {
  p.m(R"(<div class="c7 figures"><section class="carte fig"><div class="nom">Volume analysé</div><div class="doux">)")
      .t(Rapport::Nombre(r.NbFichiers) + " fichiers · " + Rapport::Nombre(r.NbDossiers) + " dossiers")
      .m(R"(</div><div class="chiffre">)")
      .t(Rapport::Taille(r.Octets))
      .m(R"(</div><div class="mini">)");
  // Draws the same columns as parAnnee, reduced to bare bars: heights are percentages of the 48px
  // box, and the dark colour marks the old years. Without dates the box stays empty.
  for (const auto& c : r.Histogramme()) {
    p.m("<i");
    if (c.Vieille) p.m(R"( class="vieille")");
    p.m(R"( style="height:)").a(fmt::format("{:.2f}%", c.Haut)).m(R"("></i>)");
  }
  p.m("</div></section>");

  p.m(R"(<section class="carte fig"><div class="nom">Dort depuis 5 ans</div><div class="doux">part du volume</div><div class="chiffre">)")
      .t(pct(r.PartDormanteVolume()) + "%")
      .m(R"(</div><div class="segments">)");
  // One cell per entry, lit or not. The unlit cells have to be written as well, since the grid has
  // twenty equal columns and the lit part is read against the full row.
  for (bool on : r.Segments()) {
    if (on) p.m(R"(<i class="on"></i>)");
    else p.m("<i></i>");
  }
  p.m(R"(</div><div class="doux">À archiver <b>)").t(Rapport::Taille(r.OctetsArchivable)).m("</b></div></section>");

  p.m(R"(<section class="carte fig"><div class="nom">Données personnelles</div><div class="doux">fichiers laissés sur place</div><div class="chiffre rouge">)")
      .t(Rapport::Nombre(r.Sensibles))
      .m(R"(</div><div class="doux">Envoyés hors du serveur <b>0</b></div></section></div>)");
}

// The ring and its legend show the same age bands. r.Anneau() supplies the finished drawing and
// r.Ages() the rows, each with its own colour, size and share.
void anciennete(Page& p, const Rapport& r) {
  ouvrirCarte(p, "c7", "Ancienneté des fichiers", "volume par date de dernière modification");
  p.m(R"(<div class="anneau-bloc">)").sur(r.Anneau()).m(R"(<div class="legende">)");
  // A row is a five-column grid: swatch, label, gauge, size and share. An element added or removed
  // here needs the same change in .legende .rang, otherwise the columns shift.
  for (const auto& l : r.Ages()) {
    if (l.Dort) p.m(R"(<div class="rang dort">)");
    else p.m(R"(<div class="rang">)");
    p.m(R"(<i class="carre" style="background:)").a(l.Couleur).m(R"("></i><span>)").t(l.Cle);
    // The gauge takes the colour of the swatch, which ties the row to its slice of the ring.
    p.m(R"(</span><div class="jauge"><i style=")").a(largeur(l.Part) + ";background:" + l.Couleur);
    p.m(R"("></i></div><span class="droite">)").t(Rapport::Taille(l.Octets));
    p.m(R"(</span><span class="droite doux">)").t(pct(l.Part) + std::string(kNbsp) + "%").m("</span></div>");
  }
  p.m(R"(</div></div><p class="doux">)")
      .t(Rapport::Taille(r.OctetsDormants()) + " n'ont pas été modifiés depuis plus de 5 ans")
      .m("</p></section>");
}

// The three rows are written even when their counts are zero. The first shows a volume because
// those files can leave; the other two show a number of files, as the report holds no byte total
// for them.
void liberer(Page& p, const Rapport& r) {
  ouvrirCarte(p, "c5", "Ce qu'on peut libérer", "volume retiré du stockage actif", "liberer");
  p.m(R"(<div class="rang"><span class="icone">↓</span><div class="milieu"><b>À archiver</b><div class="doux">)")
      .t(Rapport::Nombre(r.Archivables) + " fichiers, durée légale échue")
      .m(R"(</div></div><div class="valeur">)")
      .t(Rapport::Taille(r.OctetsArchivable))
      .m(R"(<div class="doux">à archiver</div></div></div>)");
  p.m(R"(<div class="rang"><span class="icone">?</span><div class="milieu"><b>À décider</b><div class="doux">le logiciel ne tranche pas seul</div></div><div class="valeur"><span class="or">)")
      .t(Rapport::Nombre(r.ADecider))
      .m(R"(</span><div class="doux">fichiers</div></div></div>)");
  p.m(R"(<div class="rang"><span class="icone">⚙</span><div class="milieu"><b>Lié à une application</b><div class="doux">reste avec son application</div></div><div class="valeur">)")
      .t(Rapport::Nombre(r.Dependants))
      .m(R"(<div class="doux">fichiers</div></div></div></section>)");
}

// A timeline with one row per kind of document that has a legal period. Names, bars, legal basis
// and volume follow the four columns of .frise .rang.
void durees(Page& p, const Rapport& r) {
  ouvrirCarte(p, "c12", "Durées légales de conservation", "comptées depuis la clôture de l'exercice, un an de marge",
              "frise");
  const auto frise = r.Frise();
  // This return comes after the card was opened, so the message carries the closing section tag
  // itself.
  if (frise.empty()) {
    p.m(R"(<p class="doux">Aucune nature soumise à une durée légale n'a été trouvée sur ce serveur.</p></section>)");
    return;
  }
  // Computed once and used twice, for the labels of the axis and for the dashed lines in each row,
  // so the lines fall under their labels.
  const auto graduations = Rapport::Graduations();
  p.m(R"(<div class="rang tete"><span>Nature</span><div class="axe">)");
  for (const auto& g : graduations)
    p.m(R"(<span style="left:)").a(fmt::format("{:.2f}%", g.Pos)).m(R"(">)").t(g.Texte).m("</span>");
  // The end of the scale is written apart from the graduations: its class pins it to the right
  // edge instead of centring it, so the text does not run out of the card.
  p.m(R"(<span class="fin">50 ans</span></div><span class="fondement">Fondement</span><span class="droite">Volume</span></div>)");
  for (const auto& l : frise) {
    p.m(R"(<div class="rang"><span>)").t(rules::LibelleNature(l.Etiquette)).m(R"(</span><div class="piste-frise">)");
    for (const auto& g : graduations)
      p.m(R"(<i class="tiret" style="left:)").a(fmt::format("{:.2f}%", g.Pos)).m(R"("></i>)");
    // Ten years give "10 ans"; a period of class "usage" gets " · usage" added, so the reader can
    // tell it from the others without relying on the colour.
    std::string annees = Rapport::Nombre(l.Annees) + " ans";
    if (l.Classe == "usage") annees += " · usage";
    // Classe goes straight into the class list and must match a rule of the style sheet: forte,
    // moyenne, usage or longue. Another value would leave white text on the pale track.
    p.m(R"(<div class="barre )").a(l.Classe).m(R"(" style=")").a(largeur(l.Largeur)).m(R"(">)").t(annees);
    p.m(R"(</div></div><span class="fondement">)").t(l.Article);
    // Kept inside the legal basis element so that it is hidden together with it on narrow screens.
    if (!l.Precision.empty()) p.m(R"( <span class="precision">)").t(l.Precision).m("</span>");
    p.m(R"(</span><span class="droite">)")
        .t(Rapport::Nombre(l.N) + " fichiers")
        .m(R"(<br><span class="doux">)")
        .t(Rapport::Taille(l.Octets))
        .m("</span></span></div>");
  }
  p.m("</section>");
}

// One small card per reason for which personal data was detected, followed by a fixed list of
// commitments.
void personnelles(Page& p, const Rapport& r) {
  ouvrirCarte(p, "c7", "Données personnelles détectées", "détection sur le serveur, le texte ne sort pas");
  const auto cartes = r.CartesMotifs();
  if (cartes.empty()) {
    p.m(R"(<p class="doux">Aucune donnée personnelle repérée par le filtre local.</p></section>)");
    return;
  }
  p.m(R"(<div class="cartes">)");
  // Marks the first card, which the style sheet sets in red. The highlight follows the order
  // returned by CartesMotifs, so that order decides which reason stands out.
  bool premier = true;
  for (const auto& c : cartes) {
    if (premier) p.m(R"(<div class="motif premier">)");
    else p.m(R"(<div class="motif">)");
    premier = false;
    p.m("<b>").t(c.Nom).m(R"(</b><div class="compte">)").t(Rapport::Nombre(c.N)).m(R"(</div><div class="doux">)");
    p.t(c.Detail).m(R"(</div><div class="pale">)").t(Rapport::Taille(c.Octets)).m("</div></div>");
  }
  // These sentences are fixed text, not derived from the report; they have to stay in step with
  // what the program does.
  p.m(R"(</div><ul class="coches"><li>Jamais archivés sans décision</li><li>Jamais envoyés à l'IA</li>)"
      R"(<li>Numéro masqué au journal</li></ul></section>)");
}

// Builds the histogram in layers inside one positioned box: the columns, then the size texts, then
// the five-year limit. The axis below is a separate row.
void parAnnee(Page& p, const Rapport& r) {
  ouvrirCarte(p, "c5", "Volume par année", "dernière modification");
  const auto colonnes = r.Histogramme();
  // Must come before the rest: further down, the number of columns is a divisor and the peak year
  // is read, and neither has a meaning without a column.
  if (colonnes.empty()) {
    p.m(R"(<p class="doux">Aucune date exploitable dans l'inventaire.</p></section>)");
    return;
  }
  p.m(R"(<div class="histo">)");
  for (const auto& c : colonnes) {
    if (c.Vieille) p.m(R"(<div class="col vieille")");
    else p.m(R"(<div class="col")");
    // The height is a percentage of the plot. The title attribute lets a reader hover over a
    // column for its year and size, since not each column carries a text.
    p.m(R"( style="height:)").a(fmt::format("{:.2f}%", c.Haut)).m(R"(" title=")");
    p.a(std::to_string(c.Annee) + " : " + Rapport::Taille(c.Octets)).m(R"(">)");
    p.m("</div>");
  }
  // The size texts stand in the plot itself, centred on their column, at the height chosen so
  // that none touches a column or another text.
  const double n = static_cast<double>(colonnes.size());
  // A second pass, because the texts are placed against the whole plot and not inside a column; as
  // absolute elements they take no room in the row of columns.
  for (std::size_t k = 0; k < colonnes.size(); ++k) {
    const auto& c = colonnes[k];
    if (!c.Etiquette) continue;
    // With n equal columns and 3px gaps, the step from one column to the next is (100% + 3px) / n,
    // and a centre lies half a step further on, less half a gap. For the last of 13 columns the
    // factor is 12.5 / 13 = 0.9615. If the gap in .histo changes, both 3px and 1.5px must follow.
    p.m(R"(<b class="pic" style="left:calc((100% + 3px) * )")
        .a(fmt::format("{:.4f} - 1.5px);bottom:{:.1f}px", (static_cast<double>(k) + 0.5) / n, c.EtiquetteBas))
        .m(R"(">)").t(Rapport::Taille(c.Octets)).m("</b>");
  }
  const double limite = r.LimiteDormant();
  // At 0 or 100 the limit would lie on the edge of the plot and separate nothing, so it is left
  // out. With the years 2014 to 2026 and eight old columns it falls at 8 / 13, or 61.54 %.
  if (limite > 0 && limite < 100)
    p.m(R"(<div class="limite" style="left:)").a(fmt::format("{:.2f}%", limite)).m(R"("><span>plus de 5 ans</span></div>)");
  p.m(R"(</div><div class="axe-histo">)");
  // One label element per column, with the same stretch and the same gap as the columns, which
  // keeps each label under its own bar.
  for (const auto& c : colonnes) p.m("<span>").t(c.Axe).m("</span>");
  const Colonne pic = r.Pic();
  p.m(R"(</div><div class="legende-histo"><span><i class="carre" style="display:inline-block;background:#16433F"></i> plus de cinq ans</span><span>)")
      .t("pic : " + std::to_string(pic.Annee) + " · " + Rapport::Taille(pic.Octets))
      .m("</span></div></section>");
}

void natures(Page& p, const Rapport& r) {
  // Must use the same test as proprietaires: when that card is absent, this one widens from seven
  // to twelve columns so that the row has no hole.
  ouvrirCarte(p, r.Proprietaires.empty() ? "c12" : "c7", "Ce que contient le serveur", "volume par nature de document");
  p.m(R"(<table><thead><tr><th>Nature</th><th class="n">Fichiers</th><th class="n">Volume</th><th class="col-part">Part du volume</th></tr></thead><tbody>)");
  // The gauge and the figure beside it have different bases. The gauge is measured against
  // MaxPart, which spreads the bars over the track, while the percentage is a share of the whole
  // server: 2000 bytes out of 5000 read 40 %.
  const double max = static_cast<double>(Rapport::MaxPart(r.Etiquettes));
  for (const auto& e : r.Etiquettes) {
    const double o = static_cast<double>(e.Octets);
    p.m("<tr><td>").t(rules::LibelleNature(e.Cle)).m(R"(</td><td class="n">)").t(Rapport::Nombre(e.N));
    p.m(R"(</td><td class="n">)").t(Rapport::Taille(e.Octets));
    // The class is the same as on the heading, because the narrow layout hides the whole column
    // and a mismatch would shift the table.
    p.m(R"(</td><td class="col-part"><div class="part-bar"><div class="jauge"><i style=")")
        .a(largeur(Rapport::Part(o, max)))
        .m(R"("></i></div><span>)")
        .t(Rapport::Pourcent(o, static_cast<double>(r.Octets)))
        .m("</span></div></td></tr>");
  }
  p.m("</tbody></table></section>");
}

void proprietaires(Page& p, const Rapport& r) {
  // An absent card rather than an empty table; natures then takes the full width.
  if (r.Proprietaires.empty()) return;
  ouvrirCarte(p, "c5", "Qui possède quoi", "propriétaire déclaré par le système de fichiers");
  p.m(R"(<table><thead><tr><th>Propriétaire</th><th class="n">Fichiers</th><th class="n">Volume</th></tr></thead><tbody>)");
  for (const auto& e : r.Proprietaires)
    p.m("<tr><td>").t(e.Cle).m(R"(</td><td class="n">)").t(Rapport::Nombre(e.N)).m(R"(</td><td class="n">)")
        .t(Rapport::Taille(e.Octets)).m("</td></tr>");
  p.m("</tbody></table></section>");
}

void nonAnalyse(Page& p, const Rapport& r) {
  // The card depends on the list of reasons, not on the total, so a total without any reason is
  // not shown.
  if (r.Lectures.empty()) return;
  ouvrirCarte(p, "c12", "Contenu non analysé", "texte non contrôlé · soumis à décision");
  p.m(R"(<table><thead><tr><th>Raison</th><th class="n">Fichiers</th><th class="n">Volume</th></tr></thead><tbody>)");
  for (const auto& e : r.Lectures)
    p.m("<tr><td>").t(rules::LibelleLecture(e.Cle)).m(R"(</td><td class="n">)").t(Rapport::Nombre(e.N))
        .m(R"(</td><td class="n">)").t(Rapport::Taille(e.Octets)).m("</td></tr>");
  // The total comes from the report's own counters and is not summed from the rows. Whoever fills
  // the report must keep both in agreement, as the test example does with 2 files and 300 bytes.
  p.m(R"(<tr><td><b>Total</b></td><td class="n"><b>)").t(Rapport::Nombre(r.NonAnalyses));
  p.m(R"(</b></td><td class="n"><b>)").t(Rapport::Taille(r.OctetsNonAnalyse)).m("</b></td></tr></tbody></table></section>");
}

// Cost card for the volume to archive. It shows both prices and the saving, or a single "non
// chiffrée" row with the reason under it.
void couts(Page& p, const Rapport& r) {
  ouvrirCarte(p, "c6", "Ce que ça coûte", "par an, sur le volume à archiver", "cout");
  // classe is a ready-made attribute that starts with its own space, because it is placed right
  // after the name of the tag; an empty one leaves a plain span. Its type keeps it apart from the
  // two text arguments.
  const auto rang = [&p](std::string_view nom, std::string_view valeur, Balisage classe) {
    p.m(R"(<div class="rang"><span>)").t(nom).m("</span><span").m(classe).m(">").t(valeur).m("</span></div>");
  };
  rang("Volume", Rapport::Taille(r.Cout.Octets), "");
  const bool eco = r.Cout.Chiffrable();
  if (eco) {
    // Names are typed in lower case for use within a sentence, as in the green block; here they
    // start a row, so "stockage 365" becomes "Stockage 365".
    rang(majuscule(r.CoutNomActuel), Rapport::Euros(r.Cout.CoutActuel), "");
    rang(majuscule(r.CoutNomArchive), Rapport::Euros(r.Cout.CoutArchive), "");
    rang("Économie annuelle", Rapport::Euros(r.Cout.Economie), R"( class="eco")");
  } else {
    rang("Économie annuelle", "non chiffrée", R"( class="or")");
  }
  // What the sum leaves out is listed in both cases, so that a saving is not read as covering the
  // whole server.
  rang("Hors calcul", "données personnelles, applications, à décider", R"( class="doux")");
  rang("Restitution depuis l'archive", "quelques heures, frais au Go", R"( class="doux")");
  if (!eco) p.m(R"(<p class="doux">)").t(sansEco(r.Cout)).m("</p>");
  p.m("</section>");
}

void devenir(Page& p, const Rapport& r) {
  ouvrirCarte(p, "c6", "Ce que ça devient", "extrapolation, pas mesure");
  const auto& pr = r.Projection;
  // Covers both too little history and a volume that does not grow: without a positive yearly
  // average there is nothing to extend, and the card ends here.
  if (pr.MoyenneAn <= 0) {
    p.m(R"(<p class="doux">Moins de deux années pleines : pas d'extrapolation</p></section>)");
    return;
  }
  const auto cellule = [&p](std::string_view nom, std::string_view nombre, std::string_view unite) {
    p.m(R"(<div class="cellule"><span>)").t(nom).m("</span><b>").t(nombre).m("</b><small>").t(unite).m("</small></div>");
  };
  p.m(R"(<div class="cellules">)");
  // Each size is formatted once and cut into figure and unit by the calls below, so the two halves
  // of a cell come from the same text.
  const std::string aujourdhui = Rapport::Taille(r.Octets), d12 = Rapport::Taille(pr.Dans12Mois),
                    d36 = Rapport::Taille(pr.Dans36Mois);
  cellule("Aujourd'hui", tailleNombre(aujourdhui), tailleUnite(aujourdhui));
  cellule("Dans 12 mois", tailleNombre(d12), tailleUnite(d12));
  cellule("Dans 36 mois", tailleNombre(d36), tailleUnite(d36));
  cellule("Croissance", pct(pr.Croissance), "% / an");
  // Tells the reader how many full years the forecast rests on, which is needed to judge how far
  // to believe it.
  p.m(R"(</div><p class="doux">)")
      .t("Extrapolé sur les " + std::to_string(pr.SurNAnnees) + " dernières années pleines")
      .m("</p></section>");
}

void tarifs(Page& p, const Rapport& r) {
  // Tests Connu and not Chiffrable: public prices help a reader whose own price is unknown, but
  // add nothing once it is given, even if the saving is too small to state.
  if (r.Cout.Connu) return;
  // The survey date is fixed text in the page while the prices come from r.Tarifs, so an update of
  // the prices has to change this line as well.
  ouvrirCarte(p, "c12", "Tarifs publics, pour situer", "prix d'un téraoctet pendant un an · relevés le 20/09/2026");
  p.m(R"(<table><thead><tr><th>Où</th><th class="n">€ / To / an</th><th>Pour tout ressortir</th><th>Engagement</th></tr></thead><tbody>)");
  // Empty recovery and commitment fields are shown as a dash, so that a blank cell is not taken
  // for a display error.
  for (const auto& t : r.Tarifs)
    p.m("<tr><td>").t(t.Nom).m(R"(</td><td class="n">)").t(Rapport::Euros(t.EurosToAn)).m("</td><td>")
        .t(t.Restitution.empty() ? "—" : t.Restitution).m("</td><td>")
        .t(t.Engagement.empty() ? "—" : t.Engagement).m("</td></tr>");
  p.m("</tbody></table></section>");
}

// Takes no report because its rows are the same for each client. They describe how the analysis
// works and must be revised when that changes.
void methode(Page& p) {
  // The empty line under the title is still written, and its margin keeps the usual distance
  // between heading and content.
  ouvrirCarte(p, "c12", "Méthode", "");
  p.m(R"(<div class="methode">)");
  const std::pair<const char*, const char*> lignes[] = {
      {"Inventaire", "lecture seule"},
      {"Analyse du texte", "sur le serveur du client"},
      {"Données personnelles", "clé de contrôle vérifiée"},
      {"Durées légales", "depuis la clôture de l'exercice"},
      {"Âge d'un fichier", "date de dernière modification"},
      {"Fichiers modifiés ou déplacés", "0"},
  };
  for (const auto& [nom, valeur] : lignes)
    p.m("<div><span>").t(nom).m(R"(</span><span class="doux">)").t(valeur).m("</span></div>");
  p.m("</div></section>");
}

// Closing line outside the grid. The author is added only when there is one, so the sentence still
// ends cleanly after the date.
void pied(Page& p, const Rapport& r) {
  std::string gauche = "Sorvane · audit établi le " + r.Date;
  if (!r.Auteur.empty()) gauche += " par " + r.Auteur;
  p.m(R"(<footer class="pied"><span>)").t(gauche).m("</span><span>Aucun extrait de document dans ce rapport</span></footer>");
}

}  // namespace

// Assembles the page in reading order. The grid places the cards in the order they are written, so
// moving a call moves the card and can break a row of twelve columns; the structure test checks
// the order of the titles too.
std::string pageRapport(const Rapport& r) {
  Page p;
  entete(p, r);
  p.m(R"(<div class="page">)");
  tete(p, r);
  p.m(R"(<main class="grille">)");
  blocVert(p, r);
  figures(p, r);
  anciennete(p, r);
  liberer(p, r);
  durees(p, r);
  personnelles(p, r);
  parAnnee(p, r);
  natures(p, r);
  proprietaires(p, r);
  nonAnalyse(p, r);
  couts(p, r);
  devenir(p, r);
  tarifs(p, r);
  methode(p);
  p.m("</main>");
  pied(p, r);
  // Closes what was opened in three places: the page block here, and the body and html elements in
  // entete.
  p.m("</div></body></html>\n");
  // Moves the finished text out instead of copying it, which matters because the page carries its
  // typeface; p is not used afterwards.
  return std::move(p.html());
}

// The page is built as one string and handed over through ecrirePage, which returns any error to
// the caller. The lambda holds r by reference, so it must run before this function returns.
Resultat<void> HTML(const Rapport& r, const Sortie& sortie) {
  return ecrirePage([&r]() -> Resultat<std::string> { return pageRapport(r); }, sortie);
}

}  // namespace sorvane::rapport
