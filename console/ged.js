// The search, file card, misplaced files, activity and quick-search screens,
// then the sign-in card and the accounts screen. One global object, GED.
var GED = (function () {
  "use strict";
  var GED = {};

  // ---- Recherche, fiche, égarés, activité, palette ----


  // ---- fin recherche ----


  // ---- Connexion et comptes ----
  var NOMS_ROLES = {
    admin: "Admin", direction: "Direction", paie: "Paie", comptabilite: "Comptabilité", dsi: "DSI", lecture: "Lecture"
  };
  var ORDRE_ROLES = ["admin", "direction", "paie", "comptabilite", "dsi", "lecture"];
  function txt(v) { return v === null || v === undefined ? "" : String(v); }
  function h(v) { return N.esc(v); }
  function roleDe(cle) { return Object.prototype.hasOwnProperty.call(NOMS_ROLES, cle) ? NOMS_ROLES[cle] : txt(cle); }
  function pluriel(n, mot) { return N.nb(n) + " " + mot + (n > 1 ? "s" : ""); }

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
    return fetch(adresse, { method: "POST", headers: { "Content-Type": "application/json" }, credentials: "same-origin",
      body: JSON.stringify(corps) }).then(function (r) {
      return r.text().then(function (t) {
        var j = null;
        try { j = JSON.parse(t); } catch (x) { j = null; }
        if (j === null || typeof j !== "object" || Array.isArray(j)) j = null;
        return { ok: r.ok, j: j, texte: t.trim() };
      });
    });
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
