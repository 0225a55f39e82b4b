/* The first-run wizard: four steps (administrator, folder to analyse, archive
   destination, storage cost), a summary with one button, then the first
   analysis followed live until it lands on the dashboard. The page helps and
   checks as one types; the server checks everything again at launch. */
var INSTALLATION = (function () {
  "use strict";

  var ETAPES = ["Compte administrateur", "Dossier à analyser", "Destination des archives", "Coût du stockage"];
  var PHASES = ["Inventaire", "Qualification", "Recherche"];
  var NBSP = "\u00a0";

  var racine = null;       // the page's mount point
  var lancerConsole = null;
  var info = null;         // the "api/installation" record
  var S = null;            // the wizard's state
  var A = null;            // the first analysis followed

  function esc(v) { return N.esc(v); }

  // ---- Requests: answers read as text, then as JSON; a body that is not JSON is its trimmed text as the error.
  function demander(methode, url, corps) {
    return N.appel(url, methode, corps).then(function (r) {
      var j = r.json.ok ? r.json.v : null;
      if (!j || typeof j !== "object") j = { erreur: r.texte.trim() };
      return { ok: r.ok, statut: r.statut, j: j };
    });
  }

  function dansFenetre() {
    var h = String(location.hostname || "").toLowerCase();
    return h === "sorvane.localhost" || /\.sorvane\.localhost$/.test(h);
  }
  function windows() { return info && info.systeme === "windows"; }
  function memeChemin(a, b) {
    a = String(a || "").trim();
    b = String(b || "").trim();
    return windows() ? a.toLowerCase() === b.toLowerCase() : a === b;
  }
  function minuscule(s) { return String(s || "").trim().toLowerCase(); }

  // ---- Pure rules (also read by the tests through INSTALLATION.regles)

  function adresseValide(s) {
    s = String(s || "").trim();
    var at = s.split("@");
    if (at.length !== 2 || !at[0] || !at[1]) return false;
    if (/[\s<>",;()]/.test(s)) return false;
    var d = at[1].split(".");
    return d.length >= 2 && d.every(function (x) { return x.length > 0; });
  }
  function nomDeCompte(nom, email) {
    nom = String(nom || "").trim();
    if (nom && nom.indexOf("@") < 0) return nom;
    email = String(email || "").trim();
    var i = email.indexOf("@");
    return i >= 0 ? email.slice(0, i) : email;
  }
  function critere(cle, nom, email, mdp) {
    mdp = String(mdp || "");
    if (cle === "longueur") return Array.from(mdp).length >= 12;
    if (cle === "casse") return /\p{Ll}/u.test(mdp) && /\p{Lu}/u.test(mdp);
    if (cle === "chiffre") return /[^\p{Ll}\p{Lu}]/u.test(mdp);
    if (cle === "nom") {
      var n = nomDeCompte(nom, email).toLowerCase();
      return mdp !== "" && (n === "" || mdp.toLowerCase().indexOf(n) < 0);
    }
    return false;
  }
  function codeNet(c) { return String(c || "").replace(/[\s\u00a0-]/g, ""); }

  function groupe(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, NBSP); }
  // Euros with one decimal at most.
  function euros(v) {
    if (typeof v !== "number" || !isFinite(v)) return "—";
    var neg = v < 0;
    var d = Math.round(Math.abs(v) * 10);
    var t = groupe(Math.floor(d / 10)) + (d % 10 ? "," + (d % 10) : "");
    return (neg ? "−" : "") + t + NBSP + "€";
  }
  function prixLu(s) {
    var t = String(s === undefined || s === null ? "" : s).trim().replace(",", ".");
    if (t === "" || !/^[0-9]*\.?[0-9]*$/.test(t)) return NaN;
    return parseFloat(t);
  }
  function duree(s) {
    if (typeof s !== "number" || !isFinite(s) || s < 0) return "—";
    s = Math.floor(s);
    var deux = function (n) { return (n < 10 ? "0" : "") + n; };
    if (s < 60) return s + " s";
    if (s < 3600) return Math.floor(s / 60) + " min " + deux(s % 60) + " s";
    return Math.floor(s / 3600) + " h " + deux(Math.floor(s % 3600 / 60));
  }
  function dateFr(ymd) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(ymd || ""));
    return m ? m[3] + "/" + m[2] + "/" + m[1] : String(ymd || "—");
  }

  // ---- The state

  function etatNeuf() {
    return {
      etape: 1,
      admin: { google: false, email: "", nom: "", mdp: "", confirmation: "", code: "" },
      adresse: { etat: "", pour: "" },
      dernierEnvoi: "",
      identite: null,
      attenteGoogle: false,
      partage: { saisi: "", test: null, props: null, teste: "", cherche: false },
      dest: { saisi: "", test: null, props: null, pour: null, essaye: "" },
      cout: { type: "", prix: "", nom: "", archive: "", m365Pour: null, m365: false },
      passe: false,
      erreur: "",
      occupe: false
    };
  }

  function googlePossible() {
    return !!(info && typeof window.GOOGLE === "object" && window.GOOGLE && typeof GOOGLE.possible === "function" &&
      GOOGLE.possible(info));
  }
  function codeAttendu() {
    return !S.admin.google && S.adresse.etat === "envoye" && S.adresse.pour === minuscule(S.admin.email);
  }

  function peutPasser() {
    var a = S.admin;
    switch (S.etape) {
      case 1:
        if (a.google) return !!S.identite;
        if (!adresseValide(a.email)) return false;
        var ok = (info.criteres || []).every(function (c) { return critere(c.cle, a.nom, a.email, a.mdp); });
        if (!ok || a.confirmation === "" || a.confirmation !== a.mdp) return false;
        return !codeAttendu() || codeNet(a.code).length === 6;
      case 2:
        return !!(S.partage.test && S.partage.test.ok && S.partage.saisi.trim() === S.partage.teste);
      case 3:
        return !!(S.dest.test && S.dest.test.ok && S.dest.test.existe && S.dest.saisi.trim() === S.dest.essaye);
      case 4:
        var p = prixLu(S.cout.prix);
        return !!S.cout.type && p > 0 && (S.cout.type !== "autre" || S.cout.nom.trim() !== "");
      default:
        return !S.occupe;
    }
  }
  function aCreer() {
    var d = S.dest;
    return S.etape === 3 && d.test && d.test.ok && !d.test.existe && d.saisi.trim() === d.essaye;
  }

  // ---- Drawing

  function entete(mode) {
    return '<header class="x-barre i-barre"><span class="x-marque">' + N.LOGO + "Sorvane</span>" +
      '<span class="i-mode">' + esc(mode) + '</span><span class="x-droite"><span class="x-serveur">' +
      esc(info && info.serveur || "") + '</span><span class="x-doux">' + esc(info && info.version || "") +
      "</span></span></header>";
  }

  function barreEtapes() {
    var h = '<nav class="i-etapes" aria-label="Étapes">';
    ETAPES.forEach(function (nom, i) {
      var n = i + 1;
      var passee = S.etape > n && !(n === 4 && S.passe);
      var cls = n === S.etape ? "courante" : passee ? "passee" : "";
      if (i) h += '<span class="i-trait' + (S.etape > n ? " passe" : "") + '"></span>';
      h += '<span class="i-etape ' + cls + '"><span class="i-rond">' + (passee ? "✓" : n) + "</span>" + esc(nom) +
        (n === 4 && S.passe && S.etape === 5 ? ' <span class="x-tag">Passée</span>' : "") + "</span>";
    });
    return h + "</nav>";
  }

  function paire(cle, valeur, ton, mono) {
    return '<div class="x-paire' + (ton ? " " + ton : "") + (mono ? " mono" : "") + '"><span>' + esc(cle) +
      "</span><span>" + esc(valeur) + "</span></div>";
  }
  function champ(id, etiquette, valeur, attrs) {
    return '<label class="i-champ"><span>' + esc(etiquette) + '</span><input id="i-' + id + '" data-champ="' + id +
      '" value="' + esc(valeur) + '" ' + (attrs || "") + "></label>";
  }

  function etape1() {
    var a = S.admin;
    var h = '<div class="i-corps"><div class="i-champs">';
    if (googlePossible()) {
      if (S.identite && a.google) {
        h += '<div class="i-google">Google <strong>' + esc(S.identite.email) +
          '</strong> <a href="#" data-i="changer">Changer</a></div>';
      } else {
        h += '<div class="i-google"><button type="button" class="x-btn" data-i="google"' +
          (S.attenteGoogle ? " disabled" : "") + ">" + (S.attenteGoogle ? "En attente de Google…" : "Continuer avec Google") +
          "</button>" + (S.attenteGoogle ? ' <a href="#" data-i="annuler-google">Annuler</a>' : "") +
          '</div><div class="i-ou">ou</div>';
      }
    }
    if (a.google) {
      h += champ("admin.nom", "Nom", a.nom, 'placeholder="Prénom Nom" autocomplete="name" data-focus="1"');
    } else {
      h += champ("admin.email", "E-mail", a.email, 'type="email" placeholder="prenom.nom@entreprise.fr" autocomplete="email" data-focus="1"');
      if (codeAttendu()) {
        h += champ("admin.code", "Code reçu par mail", a.code, 'inputmode="numeric" maxlength="9" placeholder="123 456" autocomplete="one-time-code"') +
          '<div class="i-note">Envoyé à ' + esc(S.adresse.pour) + ' · valable 30 minutes · <a href="#" data-i="renvoyer">Renvoyer le code</a></div>';
      }
      h += champ("admin.nom", "Nom", a.nom, 'placeholder="Prénom Nom — facultatif" autocomplete="name"') +
        champ("admin.mdp", "Mot de passe", a.mdp, 'type="password" autocomplete="new-password"') +
        champ("admin.confirmation", "Confirmation", a.confirmation, 'type="password" autocomplete="new-password"');
    }
    h += '</div><aside class="i-cote">';
    if (!a.google) h += '<h4>Mot de passe</h4><ul class="i-criteres">' + criteres() + "</ul>";
    var etatAdresse = S.adresse.pour === minuscule(a.email) ? S.adresse.etat : "";
    h += "<h4>Compte</h4>" + paire("Rôle", "Admin") + paire("Connexion", a.google ? "Google" : "Mot de passe");
    if (!a.google)
      h += paire("Adresse", etatAdresse === "confirmee" ? "Confirmée"
        : etatAdresse === "sans_courrier" ? "Non confirmée — envoi de mail indisponible"
        : codeAttendu() ? "Code envoyé" : "Confirmée par un code reçu par mail");
    h += paire("Ouvre", "toutes les catégories protégées");
    return h + "</aside></div>";
  }
  function criteres() {
    var a = S.admin;
    var h = "";
    (info.criteres || []).forEach(function (c) {
      var ok = critere(c.cle, a.nom, a.email, a.mdp);
      h += '<li class="' + (ok ? "ok" : "") + '">' + esc(c.libelle) + "</li>";
    });
    var conf = a.confirmation !== "" && a.confirmation === a.mdp;
    return h + '<li class="' + (conf ? "ok" : "") + '">Confirmation identique</li>';
  }

  function options(props, choisi) {
    if (!props || !props.length) return "";
    var h = '<div class="i-etiquette">Proposés</div><div class="i-options" role="radiogroup">';
    props.forEach(function (p, i) {
      var detail = [p.source];
      detail.push(p.existe ? N.nb(p.dossiers || 0) + (p.dossiers === 1 ? " dossier" : " dossiers") : "à créer");
      if (p.total > 0) detail.push(N.o(p.libre) + " libres");
      var sel = memeChemin(p.chemin, choisi);
      h += '<button type="button" role="radio" aria-checked="' + sel + '" class="i-option' + (sel ? " choisie" : "") +
        '" data-option="' + i + '"><strong>' + esc(p.nom) + '</strong><span class="x-mono i-coupe"><bdi>' + esc(p.chemin) +
        '</bdi></span><span class="x-doux">' + esc(detail.filter(Boolean).join(" · ")) + "</span></button>";
    });
    return h + "</div>";
  }

  function etape2() {
    var p = S.partage;
    var t = p.test;
    var h = '<div class="i-corps"><div class="i-champs"><button type="button" class="x-btn p" data-i="choisir-partage">Choisir un dossier…</button>' +
      options(p.props, p.teste) +
      '<div class="i-ligne">' + champ("partage.saisi", "Chemin", p.saisi,
        'placeholder="' + (windows() ? "\\\\serveur\\partage ou D:\\Partage" : "/srv/partage") + '" spellcheck="false"') +
      '<button type="button" class="x-btn" data-i="tester-partage">Tester</button></div></div><aside class="i-cote"><h4>Test</h4>';
    if (t) {
      h += paire("Chemin", t.chemin, "", true) +
        paire("Accès", t.accessible ? "Oui" : (t.erreur || "Non"), t.accessible ? "" : "warn") +
        paire("Lecture", !t.accessible ? "—" : t.lecture ? "Autorisée" : (t.erreur || "Refusée"), t.accessible && !t.lecture ? "warn" : "") +
        paire("Dossiers de premier niveau", t.accessible ? N.nb(t.dossiers) : "—") +
        paire("Fichiers de premier niveau", t.accessible ? N.nb(t.fichiers) : "—");
      if (t.systeme) h += paire("Disque système", "dossiers Windows et programmes exclus", "attention");
    } else {
      h += '<div class="x-doux">Aucun test</div>';
    }
    return h + "</aside></div>";
  }

  function etape3() {
    var d = S.dest;
    var t = d.test;
    var aProps = d.props && d.props.length;
    var h = '<div class="i-corps"><div class="i-champs">' + options(d.props, d.essaye) +
      '<div class="i-ligne">' + champ("dest.saisi", aProps ? "Autre chemin" : "Chemin", d.saisi,
        'placeholder="' + (windows() ? "\\\\stockage\\archives" : "/mnt/archives") + '" spellcheck="false"') +
      '<button type="button" class="x-btn" data-i="parcourir-dest">Parcourir…</button>' +
      '<button type="button" class="x-btn" data-i="tester-dest">Tester</button></div>' +
      '<div class="i-note">Dossier analysé <span class="x-mono">' + esc(S.partage.teste) + "</span></div>" +
      '</div><aside class="i-cote"><h4>Test</h4>';
    if (t) {
      h += paire("Chemin", t.chemin, "", true) +
        paire("Espace libre", t.total > 0 ? N.o(t.libre) + " sur " + N.o(t.total) : "—");
      if (t.contientPartage) h += paire("Emplacement", "Contient le dossier analysé", "warn");
      else if (t.dansPartage) h += paire("Emplacement", "Dans le dossier analysé — exclu de l'analyse", "attention");
      else h += paire("Emplacement", "Hors du dossier analysé", "ok");
      h += t.memeVolume ? paire("Volume", "Même disque — aucune place libérée", "attention") : paire("Volume", "Autre disque", "ok");
      h += t.ecriture ? paire("Écriture", "Autorisée") : paire("Écriture", (!t.contientPartage && t.erreur) || "Refusée", "warn");
      h += paire("Dossier", t.existe ? "Existant" : "À créer");
    } else {
      h += '<div class="x-doux">Aucun test</div>';
    }
    return h + "</aside></div>";
  }

  function tarifChoisi() {
    var t = info.tarifs || {};
    if (S.cout.type === "m365") return t.m365;
    if (S.cout.type === "serveur") return t.serveur;
    return null;
  }
  function archiveChoisie() {
    var liste = (info.tarifs && info.tarifs.archives) || [];
    for (var i = 0; i < liste.length; i++) if (liste[i].nom === S.cout.archive) return liste[i];
    return liste[0] || { nom: S.cout.archive, prix: 0 };
  }

  function etape4() {
    var c = S.cout;
    var t = info.tarifs || {};
    var opt = function (type, nom, prix) {
      var sel = c.type === type;
      return '<button type="button" role="radio" aria-checked="' + sel + '" class="i-option i-ligne-option' + (sel ? " choisie" : "") +
        '" data-cout="' + type + '"><strong>' + esc(nom) + '</strong><span class="x-doux">' + esc(prix) + "</span></button>";
    };
    var h = '<div class="i-corps"><div class="i-champs"><div class="i-options" role="radiogroup">' +
      opt("m365", "Microsoft 365 / SharePoint", euros(t.m365 ? t.m365.prix : NaN) + " / To / an") +
      opt("serveur", "Serveur déjà payé", euros(t.serveur ? t.serveur.prix : NaN) + " / To / an") +
      opt("autre", "Autre hébergeur", "prix à saisir") + "</div>";
    if (c.type === "autre") h += champ("cout.nom", "Hébergeur", c.nom, 'placeholder="OVHcloud, Scaleway, Infomaniak…"');
    if (c.type) h += champ("cout.prix", "Prix actuel (€ / To / an, HT)", c.prix, 'inputmode="decimal"');
    h += '<label class="i-champ"><span>Archive froide</span><select data-champ="cout.archive">';
    ((t.archives) || []).forEach(function (x) {
      h += '<option value="' + esc(x.nom) + '"' + (x.nom === c.archive ? " selected" : "") + ">" + esc(x.nom) + " — " +
        esc(euros(x.prix)) + "</option>";
    });
    h += '</select></label></div><aside class="i-cote">';
    if (c.m365) h += "<h4>Détecté</h4>" + paire("Synchronisation", "OneDrive / SharePoint");
    h += "<h4>Tarif public</h4>";
    var tar = tarifChoisi();
    if (tar) {
      var url = /\.[a-z]{2,}\//.test(String(tar.source || ""));
      h += paire("Référence", tar.nom) + paire("Prix", euros(tar.prix) + " / To / an") + paire("Relevé le", dateFr(tar.releve)) +
        paire("Source", tar.source || "—", "", url);
    } else {
      h += paire("Référence", "aucune");
    }
    var p = prixLu(c.prix);
    var arch = archiveChoisie();
    h += "<h4>Pour 1 To archivé</h4>" + paire("Aujourd'hui", p > 0 ? euros(p) + " / an" : "—") +
      paire("En archive froide", euros(arch.prix) + " / an");
    if (c.type === "serveur") h += paire("Économie", "aucune · dépense non supprimée");
    else if (p > 0) h += paire("Économie", euros(p - arch.prix) + " / an", p - arch.prix > 0 ? "ok" : "");
    else h += paire("Économie", "—");
    return h + "</aside></div>";
  }

  function recapitulatif() {
    var a = S.admin;
    var pt = S.partage.test || {};
    var dt = S.dest.test || {};
    var bloc = function (titre, contenu) { return '<section class="i-bloc"><h4>' + esc(titre) + "</h4>" + contenu + "</section>"; };
    var h = '<div class="i-recap">';
    h += bloc("Compte", paire("Administrateur", a.nom.trim() || (a.google && S.identite ? S.identite.email : a.email.trim())) +
      paire("E-mail", a.google && S.identite ? S.identite.email : a.email.trim()) +
      paire("Connexion", a.google ? "Google" : "Mot de passe") + paire("Rôle", "Admin"));
    h += bloc("Dossier analysé", paire("Chemin", pt.chemin || S.partage.teste, "", true) +
      paire("Dossiers de premier niveau", N.nb(pt.dossiers || 0)) +
      (pt.systeme ? paire("Disque système", "Windows et programmes exclus", "attention") : ""));
    h += bloc("Archives", paire("Destination", dt.chemin || S.dest.essaye, "", true) +
      paire("Espace libre", dt.total > 0 ? N.o(dt.libre) : "—") +
      (dt.memeVolume ? paire("Volume", "Même disque — aucune place libérée", "attention") : ""));
    var c = S.cout;
    if (S.passe || !c.type) {
      h += bloc("Coût du stockage", paire("Coût", "non renseigné") + paire("Économie en euros", "non affichée"));
    } else {
      var nom = c.type === "autre" ? c.nom.trim() : c.type === "m365" ? "Microsoft 365 / SharePoint" : "Serveur déjà payé";
      var arch = archiveChoisie();
      h += bloc("Coût du stockage", paire("Stockage actuel", nom + " · " + euros(prixLu(c.prix)) + " / To / an") +
        paire("Archive froide", arch.nom + " · " + euros(arch.prix) + " / To / an") +
        (dt.memeVolume ? paire("Économie en euros", "non affichée") : ""));
    }
    h += bloc("Installation", paire("Configuration", info.repertoire, "", true) +
      (dansFenetre() ? "" : paire("Console", location.host, "", true)));
    h += bloc("Analyse", paire("Phases", "inventaire · qualification · recherche") + paire("Moteur", "classement local"));
    return h + "</div>";
  }

  function titreEtape() { return S.etape === 5 ? "Récapitulatif" : ETAPES[S.etape - 1]; }

  function boutonPrincipal() {
    if (S.etape === 5)
      return '<button type="button" class="x-btn p" data-i="lancer"' + (S.occupe ? " disabled" : "") + ">Lancer l'analyse</button>";
    if (aCreer())
      return '<button type="button" class="x-btn p" data-i="creer"' + (S.occupe ? " disabled" : "") + ">Créer ce dossier</button>";
    return '<button type="button" class="x-btn p" data-i="suivant"' + (!peutPasser() || S.occupe ? " disabled" : "") + ">Suivant</button>";
  }

  function dessiner() {
    if (!S) return;
    var corps = [null, etape1, etape2, etape3, etape4, recapitulatif][S.etape]();
    var h = '<div class="i-page">' + entete("Installation") + '<div class="i-bande">' + barreEtapes() + "</div>" +
      '<main class="i-colonne"><section class="x-carte i-carte"><div class="i-carte-tete"><h2>' + esc(titreEtape()) + "</h2>" +
      (S.etape === 4 ? '<span class="x-tag">Facultatif</span>' : "") + '<span class="i-compte x-doux">' +
      (S.etape === 5 ? "4 étapes sur 4" : "Étape " + S.etape + " sur 4") + "</span></div>" + corps +
      '<footer class="i-pied">' + (S.etape >= 2 ? '<button type="button" class="x-btn" data-i="precedent">Précédent</button>' : "") +
      '<span class="i-erreur x-erreur" role="alert">' + esc(S.erreur) + "</span>" +
      (S.etape === 4 ? '<a href="#" data-i="passer">Passer</a>' : "") + boutonPrincipal() + "</footer></section></main></div>";
    racine.innerHTML = h;
    document.title = titreEtape() + " — Installation — Sorvane";
    if (S.etape !== 2 && S.etape !== 3) {
      var f = racine.querySelector("input[data-focus]") || racine.querySelector("input[data-champ]");
      if (f && !f.value) f.focus();
    }
  }

  // What follows the keys without a redraw: the criteria, the error and the primary button.
  function suivreSaisie() {
    var ul = racine.querySelector(".i-criteres");
    if (ul) ul.innerHTML = criteres();
    var e = racine.querySelector(".i-erreur");
    if (e) e.textContent = S.erreur;
    var b = racine.querySelector(".i-pied .x-btn.p");
    if (b && b.getAttribute("data-i") === "suivant" && !aCreer()) b.disabled = !peutPasser() || S.occupe;
    else if (b) b.outerHTML = boutonPrincipal();
  }

  // ---- Steps' actions

  function echec(r) { return (r && r.j && r.j.erreur) || "refusé"; }
  function occuper(p) {
    S.occupe = true;
    dessiner();
    return p.catch(function () { S.erreur = "refusé"; }).then(function () { S.occupe = false; dessiner(); });
  }

  function envoyerCompte(renvoyer) {
    var a = S.admin;
    if (!a.google && minuscule(a.email) !== S.dernierEnvoi) {
      a.code = "";
      S.adresse = { etat: "", pour: "" };
    }
    var corps = { google: a.google, email: a.email, nom: a.nom, mdp: a.mdp, confirmation: a.confirmation,
      code: renvoyer ? "" : a.code, renvoyer: !!renvoyer };
    return occuper(demander("POST", "api/installation/compte", corps).then(function (r) {
      var avant = S.adresse.etat;
      var envoye = false;
      if (!a.google && r.j && typeof r.j.adresse === "string") {
        S.adresse = { etat: r.j.adresse, pour: minuscule(a.email) };
        S.dernierEnvoi = minuscule(a.email);
        if (r.j.adresse === "envoye" && (avant !== "envoye" || renvoyer)) {
          a.code = "";
          envoye = true;
        }
      }
      if (!r.ok || typeof r.j.ok !== "boolean") { S.erreur = echec(r); return; }
      if (!r.j.ok) { S.erreur = r.j.erreur || (envoye || r.j.adresse === "envoye" ? "" : "refusé"); return; }
      S.erreur = "";
      aller(2);
    }));
  }

  function testerPartage() {
    var p = S.partage;
    var chemin = p.saisi;
    if (!chemin.trim()) return Promise.resolve();
    return occuper(demander("POST", "api/installation/partage", { chemin: chemin }).then(function (r) {
      if (!r.ok) { S.erreur = echec(r); return; }
      p.test = r.j;
      p.teste = chemin.trim();
      S.dest.test = null;
      S.erreur = "";
    }));
  }

  function testerDestination() {
    var d = S.dest;
    var chemin = d.saisi;
    if (!chemin.trim()) return Promise.resolve();
    return occuper(demander("POST", "api/installation/destination",
      { chemin: chemin, partage: S.partage.teste || S.partage.saisi }).then(function (r) {
      if (!r.ok) { S.erreur = echec(r); return; }
      d.test = r.j;
      d.essaye = chemin.trim();
      S.erreur = "";
    }));
  }

  function creerDestination() {
    var d = S.dest;
    return occuper(demander("POST", "api/installation/creer-dossier",
      { chemin: d.essaye, partage: S.partage.teste, archives: true }).then(function (r) {
      if (r.j && r.j.test) {
        d.test = r.j.test;
        d.essaye = (r.j.test.chemin || d.essaye);
        d.saisi = d.essaye;
      }
      S.erreur = r.ok ? "" : echec(r);
    }));
  }

  function propositions(quoi, partage) {
    var url = "api/installation/propositions?quoi=" + quoi + (partage !== undefined ? "&partage=" + encodeURIComponent(partage) : "");
    return demander("GET", url).then(function (r) { return r.ok ? r.j : {}; }).catch(function () { return {}; });
  }

  function arriver() {
    if (S.etape === 2 && !S.partage.cherche) {
      S.partage.cherche = true;
      occuper(propositions("partages").then(function (j) {
        S.partage.props = Array.isArray(j.propositions) ? j.propositions : [];
        var probables = S.partage.props.filter(function (p) { return p.probable; });
        if (!S.partage.saisi.trim() && probables.length === 1) {
          S.partage.saisi = probables[0].chemin;
          return testerPartage();
        }
      }));
    } else if (S.etape === 3 && S.dest.pour !== S.partage.teste) {
      var pour = S.partage.teste;
      S.dest.pour = pour;
      occuper(propositions("destinations", pour).then(function (j) {
        S.dest.props = Array.isArray(j.propositions) ? j.propositions : [];
        if (!S.dest.saisi.trim() || !S.dest.test) {
          var pr = S.dest.props.filter(function (p) { return p.probable; })[0];
          if (pr) {
            S.dest.saisi = pr.chemin;
            S.dest.test = pr.test || null;
            S.dest.essaye = pr.chemin;
          }
        }
      }));
    } else if (S.etape === 4 && S.cout.m365Pour !== S.partage.teste) {
      S.cout.m365Pour = S.partage.teste;
      propositions("m365", S.partage.teste).then(function (j) {
        S.cout.m365 = !!j.m365;
        if (S.cout.m365 && !S.cout.type) choisirCout("m365");
        if (S.etape === 4) dessiner();
      });
    }
  }

  function aller(n) {
    S.etape = n;
    dessiner();
    arriver();
  }

  function choisirCout(type) {
    var t = info.tarifs || {};
    S.cout.type = type;
    S.cout.prix = type === "m365" && t.m365 ? String(t.m365.prix) : type === "serveur" && t.serveur ? String(t.serveur.prix) : "";
  }

  function lancer() {
    var a = S.admin;
    var c = S.cout;
    var cout = S.passe || !c.type ? null : { type: c.type, prix: prixLu(c.prix), nom: c.nom, archive: c.archive };
    var corps = {
      admin: { google: a.google, email: a.email, nom: a.nom, mdp: a.mdp, confirmation: a.confirmation, code: a.code },
      partage: S.partage.teste, destination: S.dest.essaye, cout: cout
    };
    S.occupe = true;
    dessiner();
    demander("POST", "api/installation/lancer", corps).then(function (r) {
      S.occupe = false;
      if (!r.ok || !r.j.tache) {
        S.erreur = echec(r);
        if (r.j && r.j.etape >= 1 && r.j.etape <= 4) S.etape = r.j.etape;
        return dessiner();
      }
      a.mdp = "";
      a.confirmation = "";
      analyse(r.j.tache);
    }).catch(function () {
      S.occupe = false;
      S.erreur = "refusé";
      dessiner();
    });
  }

  // The outcome reaches the callback: "attente" while the window waits for the
  // browser (in a browser the page leaves for Google), then "fini" with the
  // identity attested, or "erreur".
  function google() {
    if (!window.GOOGLE || typeof GOOGLE.lancer !== "function") return;
    S.erreur = "";
    var attente = S.attenteGoogle = {};
    dessiner();
    GOOGLE.lancer("installation", false, function (r) {
      if (!S || S.attenteGoogle !== attente) return;
      r = r || {};
      if (r.etat === "attente") return;
      S.attenteGoogle = false;
      var id = r.resultat || {};
      if (r.etat === "fini" && id.email) {
        S.identite = { email: id.email, nom: id.nom || "" };
        S.admin.google = true;
        if (!S.admin.nom.trim()) S.admin.nom = S.identite.nom;
      } else if (r.etat === "erreur") {
        S.erreur = r.erreur || "refusé";
      }
      dessiner();
    });
  }

  // ---- Events (delegated on the mount point)

  function poser(cle, valeur) {
    var p = cle.split(".");
    var o = p[0] === "admin" ? S.admin : p[0] === "partage" ? S.partage : p[0] === "dest" ? S.dest : S.cout;
    o[p[1]] = valeur;
  }

  function clic(e) {
    if (A) return clicAnalyse(e);
    if (!S) return;
    var opt = e.target.closest("[data-option]");
    if (opt && !S.occupe) {
      var i = Number(opt.getAttribute("data-option"));
      if (S.etape === 2 && S.partage.props && S.partage.props[i]) {
        S.partage.saisi = S.partage.props[i].chemin;
        testerPartage();
      } else if (S.etape === 3 && S.dest.props && S.dest.props[i]) {
        var p = S.dest.props[i];
        S.dest.saisi = p.chemin;
        S.dest.test = p.test || null;
        S.dest.essaye = p.chemin;
        S.erreur = "";
        dessiner();
      }
      return;
    }
    var ct = e.target.closest("[data-cout]");
    if (ct) {
      choisirCout(ct.getAttribute("data-cout"));
      S.erreur = "";
      return dessiner();
    }
    var b = e.target.closest("[data-i]");
    if (!b) return;
    e.preventDefault();
    var quoi = b.getAttribute("data-i");
    if (b.disabled) return;
    switch (quoi) {
      case "suivant":
        if (!peutPasser()) return;
        if (S.etape === 1) return envoyerCompte(false);
        if (S.etape === 4) S.passe = false;
        S.erreur = "";
        return aller(S.etape + 1);
      case "precedent":
        S.erreur = "";
        return aller(S.etape - 1);
      case "passer":
        S.passe = true;
        S.erreur = "";
        return aller(5);
      case "renvoyer": return envoyerCompte(true);
      case "tester-partage": return testerPartage();
      case "tester-dest": return testerDestination();
      case "creer": return creerDestination();
      case "lancer": return lancer();
      case "google": return google();
      case "annuler-google":
        S.attenteGoogle = false;
        if (window.GOOGLE && typeof GOOGLE.annuler === "function") GOOGLE.annuler();
        return dessiner();
      case "changer":
        S.admin.google = false;
        return dessiner();
      case "choisir-partage":
      case "parcourir-dest":
        if (!window.PARCOURIR) return;
        var cible = quoi === "choisir-partage" ? S.partage : S.dest;
        Promise.resolve(PARCOURIR.choisir(cible.saisi || cible.teste || cible.essaye || "", "api/installation/dossiers"))
          .then(function (chemin) {
            if (!chemin) return;
            cible.saisi = chemin;
            if (quoi === "choisir-partage") testerPartage();
            else testerDestination();
          });
        return;
    }
  }

  function saisie(e) {
    if (!S || A) return;
    var cle = e.target.getAttribute && e.target.getAttribute("data-champ");
    if (!cle) return;
    poser(cle, e.target.value);
    S.erreur = "";
    if (cle === "cout.prix" || cle === "cout.nom" || cle === "cout.archive") {
      var debut = e.target.selectionStart, fin = e.target.selectionEnd;
      dessiner();
      var f = racine.querySelector('[data-champ="' + cle + '"]');
      if (f) {
        f.focus();
        if (typeof debut === "number" && f.setSelectionRange) try { f.setSelectionRange(debut, fin); } catch (x) { /* select */ }
      }
      return;
    }
    suivreSaisie();
  }

  function touche(e) {
    if (!S || A || e.key !== "Enter") return;
    var cle = e.target.getAttribute && e.target.getAttribute("data-champ");
    if (!cle) return;
    e.preventDefault();
    if (cle === "partage.saisi") return testerPartage();
    if (cle === "dest.saisi") return testerDestination();
    if (peutPasser() && !S.occupe) {
      if (S.etape === 1) return envoyerCompte(false);
      if (S.etape === 4) S.passe = false;
      aller(S.etape + 1);
    }
  }

  // ---- The first analysis

  function analyse(tache) {
    S = null;
    A = { tache: tache || null, echantillons: [], volume: 0, phase: "", minuteur: 0, fini: false, clique: {} };
    if (tache) noter(tache);
    dessinerAnalyse();
    sonder(tache ? 700 : 0);
  }

  function noter(t) {
    var av = t.avancement || {};
    if (av.phase !== A.phase) {
      A.phase = av.phase;
      A.echantillons = [];
    }
    if (typeof av.octets === "number" && av.octets > A.volume) A.volume = av.octets;
    var maintenant = Date.now();
    A.echantillons.push([maintenant, Number(av.fait) || 0]);
    while (A.echantillons.length > 2 && maintenant - A.echantillons[0][0] > 6000) A.echantillons.shift();
    A.tache = t;
  }

  function sonder(delai) {
    clearTimeout(A.minuteur);
    A.minuteur = setTimeout(function () {
      if (!A || A.fini) return;
      demander("GET", "api/tache").then(function (r) {
        if (!A || A.fini) return;
        if (r.statut === 401) return versConsole("");
        var t = r.ok && r.j ? r.j.tache : null;
        if (!t) {
          dessinerAnalyse();
          return sonder(700);
        }
        noter(t);
        if (t.etat === "en_cours") {
          dessinerAnalyse();
          return sonder(700);
        }
        if (t.etat === "terminee") return versConsole("#bord");
        dessinerAnalyse();
      }).catch(function () {
        if (A && !A.fini) sonder(1500);
      });
    }, delai);
  }

  function versConsole(adresse) {
    if (A) {
      A.fini = true;
      clearTimeout(A.minuteur);
    }
    A = null;
    S = null;
    if (adresse) location.hash = adresse;
    if (lancerConsole) lancerConsole();
  }

  function numeroPhase(p) {
    var i = PHASES.indexOf(p);
    return i < 0 ? 0 : i;
  }
  function vitesse() {
    var e = A.echantillons;
    if (e.length < 2) return NaN;
    var dt = (e[e.length - 1][0] - e[0][0]) / 1000;
    var df = e[e.length - 1][1] - e[0][1];
    return dt > 0 ? df / dt : NaN;
  }
  function temps(s) {
    var t = Date.parse(s || "");
    return isNaN(t) || /^0001-/.test(String(s || "")) ? NaN : t;
  }

  function dessinerAnalyse() {
    var t = A.tache;
    var av = (t && t.avancement) || {};
    var etat = t ? t.etat : "";
    var libelle = { en_cours: ["En cours", "ok"], interrompue: ["Interrompue", "todo"], echouee: ["Échec", "rgpd"],
      terminee: ["Terminée", "ok"] }[etat] || ["En attente", ""];
    var debut = t ? temps(t.debut) : NaN;
    var fin = t ? temps(t.fin) : NaN;
    var ecoule = isNaN(debut) ? NaN : ((isNaN(fin) ? Date.now() : fin) - debut) / 1000;
    var n = numeroPhase(av.phase);
    var fait = Number(av.fait) || 0, total = Number(av.total) || 0;
    var termine = etat === "terminee";
    var barres = "";
    PHASES.forEach(function (p, i) {
      var part = termine || i < n ? 100 : i > n ? 0 : total > 0 ? Math.min(100, fait / total * 100) : 0;
      barres += '<div class="i-phase' + (i === n && !termine ? " courante" : "") + '"><span>' + (i + 1) + ". " + esc(p) +
        '</span><div class="i-jauge"><i style="width:' + part.toFixed(1) + '%"></i></div></div>';
    });
    var v = vitesse();
    var plein = total > 0 && fait >= total;
    var vTexte = !isFinite(v) || v <= 0 || plein ? "—" : Math.round(v) + " fichiers/s";
    var reste = total > 0 && isFinite(v) && v > 0 && !plein ? duree((total - fait) / v) : "—";
    var mesure = function (l, val, sous) {
      return '<div class="i-mesure"><span class="x-kpi-l">' + esc(l) + '</span><span class="i-valeur">' + val + "</span>" +
        (sous ? '<span class="x-kpi-s">' + esc(sous) + "</span>" : "") + "</div>";
    };
    var h = '<div class="i-page">' + entete("Première analyse") + '<main class="i-colonne"><section class="x-carte i-carte">' +
      '<div class="i-carte-tete"><h2>Première analyse</h2><span class="x-badge ' + libelle[1] + '">' + esc(libelle[0]) +
      '</span><span class="i-compte x-doux">Écoulé ' + esc(duree(ecoule)) + '</span></div><div class="i-phases">' + barres + "</div>" +
      '<div class="i-mesures">' +
      mesure("Fichiers", esc(N.nb(fait)) + (total > 0 ? ' <span class="x-doux">sur ' + esc(N.nb(total)) + "</span>" : "")) +
      mesure("Volume", esc(N.o(A.volume))) + mesure("Vitesse", esc(vTexte)) +
      mesure("Temps restant", esc(reste), total > 0 ? "phase " + (n + 1) + " sur 3" : "") + "</div>" +
      paire("Dossier en cours", av.dossier || "—", "", true) + (av.detail ? paire("Détail", av.detail) : "") +
      (etat === "echouee" ? paire("Erreur", t.erreur || "", "warn") : "") +
      (t && etat !== "en_cours" && t.resultat ? paire("Fait", t.resultat) : "") + '<footer class="i-pied"><span class="i-erreur x-erreur">' +
      esc(A.erreur || "") + "</span>";
    if (!t || etat === "en_cours") {
      h += '<button type="button" class="x-btn" data-a="interrompre"' + (A.clique.interrompre ? " disabled" : "") + ">Interrompre</button>";
    } else {
      h += '<button type="button" class="x-btn" data-a="bord">Tableau de bord</button>' +
        '<button type="button" class="x-btn p" data-a="reprendre"' + (A.clique.reprendre ? " disabled" : "") + ">Reprendre</button>";
    }
    racine.innerHTML = h + "</footer></section></main></div>";
    document.title = (total > 0 ? Math.floor(Math.min(100, fait / total * 100)) + " % · " : "") + (av.phase || "Première analyse") + " — Sorvane";
  }

  function clicAnalyse(e) {
    var b = e.target.closest("[data-a]");
    if (!b || b.disabled) return;
    var quoi = b.getAttribute("data-a");
    A.clique[quoi] = true;
    b.disabled = true;
    if (quoi === "interrompre") {
      demander("POST", "api/action/interrompre", {}).then(function () { sonder(0); }, function () { sonder(1500); });
    } else if (quoi === "bord") {
      versConsole("#bord");
    } else if (quoi === "reprendre") {
      demander("POST", "api/installation/reprendre", {}).then(function (r) {
        if (!A) return;
        A.clique = {};
        if (!r.ok || !r.j.tache) {
          A.erreur = echec(r);
          return dessinerAnalyse();
        }
        A.erreur = "";
        A.echantillons = [];
        A.phase = "";
        noter(r.j.tache);
        dessinerAnalyse();
        sonder(700);
      }).catch(function () {
        if (!A) return;
        A.clique = {};
        A.erreur = "refusé";
        dessinerAnalyse();
      });
    }
  }

  // ---- The link screen

  function ecranLien() {
    racine.innerHTML = '<div class="i-page">' + entete("Installation") + '<main class="i-colonne"><section class="x-carte i-carte">' +
      '<div class="i-carte-tete"><h2>Lien d\'installation requis</h2></div>' +
      '<p class="x-doux">Ouvrez la console par le lien affiché au démarrage de Sorvane.</p>' +
      paire("Adresse", "celle de la fenêtre Sorvane") +
      (dansFenetre() ? "" : paire("Forme", location.origin + "/?installation=…", "", true)) + "</section></main></div>";
    document.title = "Installation — Sorvane";
  }

  // ---- Start

  var ecoute = false;
  function demarrer(element, suite) {
    racine = element;
    lancerConsole = suite;
    if (!ecoute) {
      ecoute = true;
      racine.addEventListener("click", clic);
      racine.addEventListener("input", saisie);
      // A select reports its choice by "change"; an input's "change" comes on blur,
      // when a redraw would swallow the click that caused it.
      racine.addEventListener("change", function (e) { if (e.target.tagName === "SELECT") saisie(e); });
      racine.addEventListener("keydown", touche);
    }
    demander("GET", "api/installation").then(function (r) {
      if (!r.ok || !r.j || !r.j.installation) return suite();
      info = r.j;
      if (info.phase === "analyse") return analyse(null);
      if (info.phase !== "assistant") return suite();
      if (!info.autorise) return ecranLien();
      S = etatNeuf();
      S.cout.archive = (info.tarifs && info.tarifs.archiveDefaut) || "";
      if (info.identite && info.identite.email) {
        S.identite = { email: info.identite.email, nom: info.identite.nom || "" };
        S.admin.google = true;
        if (!S.admin.nom) S.admin.nom = S.identite.nom;
      }
      if (window.GOOGLE && typeof GOOGLE.prendreRetour === "function") {
        try {
          var retour = GOOGLE.prendreRetour();
          if (retour && typeof retour === "object" && retour.erreur) S.erreur = retour.erreur;
          else if (typeof retour === "string" && retour) S.erreur = retour;
        } catch (x) { /* no outcome to show */ }
      }
      dessiner();
    }).catch(function () { suite(); });
  }

  return {
    demarrer: demarrer,
    regles: { adresseValide: adresseValide, critere: critere, codeNet: codeNet, euros: euros, duree: duree, prixLu: prixLu,
      nomDeCompte: nomDeCompte }
  };
})();
