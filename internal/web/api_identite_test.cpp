// Account administration, invitations, codes by mail, password reset and
// change, and the mail settings, as curl meets them on a console served on a
// loopback port, with the fake SMTP server and relay on ports of their own.
#include <atomic>
#include <nlohmann/json.hpp>

#include "client_test.h"
#include "courrier/faux_test.h"

namespace sorvane::web {
namespace {

using J = nlohmann::json;
namespace faux = courrier::faux;

// kMdp is what connecter sends by default, so the accounts that sign in that way must have been
// created with it by ajouter.
constexpr std::string_view kMdp = kMotDePasseEssai;
// The replacement password has 15 characters and contains none of the account names used here,
// because the server refuses fewer than 12 characters or the account's own name.
constexpr std::string_view kNouveau = "Printemps-2027!";

// The fixture drives a running console through its HTTP routes, so sessions, counters and journal
// lines come from the server itself. valeur and index_ reach the database underneath, to check or
// prepare state that no route shows.
class Identite : public Console {
 protected:
  // Runs once before the first test of the suite: the mail client is handed the certificate file
  // of the fakes, so the TLS exchanges with them can be verified.
  static void SetUpTestSuite() { courrier::AutoritesDeTest(faux::Certificat::commun().fichier); }

  // Returns the text between "sorvane_session=" and the first semicolon: "sorvane_session=abc;
  // Path=/" has its semicolon at 19 and the prefix is 16 long, so 3 characters are taken, "abc".
  // An absent or different cookie gives "", which the tests read as no session opened.
  static std::string jetonDe(const Lu& r) {
    const std::string c = r.entete("Set-Cookie");
    const std::string debut = "sorvane_session=";
    if (!c.starts_with(debut)) return "";
    return c.substr(debut.size(), c.find(';') - debut.size());
  }
  // A complete header line ending in CRLF, so it can be joined to others, as in gaston +
  // depuis(...).
  static std::string cookie(const std::string& jeton) { return "Cookie: sorvane_session=" + jeton + "\r\n"; }
  // The server takes the client address from this header for its throttles and journal lines.
  // Giving each stage its own address keeps one stage from using up the attempts of another.
  static std::string depuis(const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; }
  // The admin's session cookie line.
  std::string connecter(std::string_view id, std::string_view mdp = kMdp, bool garder = false) {
    // garder asks for the long-lived session, whose cookie carries Max-Age.
    auto r = poster("/api/connexion", J{{"email", id}, {"mdp", mdp}, {"garder", garder}});
    // A failed sign-in is recorded without stopping, because a gtest ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(r.statut, 200) << r.corps;
    return cookie(jetonDe(r));
  }
  // Every administrator action on accounts and invitations goes through this one route, with the
  // "operation" field choosing which. The raw answer is returned so that refusals can be checked
  // too.
  Lu operation(const std::string& admin, J corps) { return poster("/api/comptes", corps, admin); }
  // Returns the first column of the first row as text, which is why counts are compared with "0"
  // and not 0.
  std::string valeur(const std::string& sql) {
    auto a = index_->DB();
    auto st = a.preparer(sql);
    EXPECT_TRUE(st);
    auto r = st->suivante();
    EXPECT_TRUE(r);
    // A query without rows gives "" and is not an error, so a caller cannot tell it from an empty
    // value.
    return r && *r ? st->texte(0) : "";
  }
  // Waits for a condition the background sends bring about.
  static bool attendre(const std::function<bool()>& f, std::chrono::milliseconds d = 10s) {
    // The steady clock keeps the deadline right even if the system time is adjusted during the
    // wait.
    auto fin = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < fin) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return f();
  }
  // The code of a mail as the fake received it.
  static std::string codeDuMail(const std::string& donnees) {
    // Sign-in and reset mails use the first wording and invitations the second, so both are tried
    // before giving up with "".
    auto p = donnees.find("Code : ");
    if (p == std::string::npos) p = donnees.find("Code d'invitation : ");
    if (p == std::string::npos) return "";
    // Searching from the label's start lands on its own separator. In "Code : 123 456" the
    // separator is at offset 5, so the code starts at 7 and its seven characters include the
    // middle space.
    p = donnees.find(": ", p) + 2;
    return donnees.substr(p, 7);
  }
  // Points the console's mail at a fake SMTP server.
  void smtpVers(const std::string& admin, int port) {
    // The settings are saved through the route, as an administrator would, so the running console
    // uses them for its next mail. The port travels as text because the route expects a string
    // there.
    auto r = poster("/api/parametres/courrier",
                    J{{"hote", "127.0.0.1"}, {"port", std::to_string(port)}, {"utilisateur", "robot"},
                      {"mdp", "Secret-2026"}, {"expediteur", "robot@exemple.fr"}},
                    admin);
    // This ASSERT leaves only the helper. The calling test goes on, although it is already marked
    // as failed.
    ASSERT_EQ(r.statut, 200) << r.corps;
  }
  // Expects the form "123 456": seven characters, a space at index 3, and digits around it. The
  // length is tested first so that c[3] exists.
  static bool codeGroupe(const std::string& c) {
    return c.size() == 7 && c[3] == ' ' &&
           std::all_of(c.begin(), c.end(), [](char x) { return x == ' ' || (x >= '0' && x <= '9'); });
  }
};

// With neither SMTP nor a relay configured, the invitation code has to come back in the answer for
// the administrator to pass on. The test follows that code until the account exists, then tries
// the refusals.
TEST_F(Identite, InvitationSansCourrierPuisAcceptation) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  demarrer();
  const auto admin = connecter("admin@exemple.fr");

  auto r = demander("GET", "/api/parametres/courrier", "", admin);
  ASSERT_EQ(r.statut, 200);
  EXPECT_EQ(json(r)["relais"], false);
  EXPECT_EQ(json(r)["disponible"], false);
  // This field only says whether a password is stored; the password itself is not part of the
  // answer.
  EXPECT_EQ(json(r)["mdp"], false);

  r = operation(admin, {{"operation", "inviter"}, {"email", " Invite@Exemple.FR "}, {"role", "lecture"}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Invitation créée pour invite@exemple.fr, non envoyée.");
  const std::string premier = json(r)["code"];
  EXPECT_TRUE(codeGroupe(premier)) << premier;
  // The journal lists the newest entry first, and at(0) throws if there is none, which fails the
  // test instead of reading past the end.
  EXPECT_EQ(journal("invitation").at(0).Detail,
            "invite@exemple.fr · rôle " + comptes::LibelleRole("lecture") + " · non envoyée, code remis par l'administrateur");

  r = demander("GET", "/api/comptes", "", admin);
  ASSERT_EQ(r.statut, 200);
  auto liste = json(r);
  ASSERT_EQ(liste["invitations"].size(), 1u);
  EXPECT_EQ(liste["invitations"][0]["email"], "invite@exemple.fr");
  EXPECT_EQ(liste["invitations"][0]["par"], "Alice");
  // Flags that do not apply are left out of the JSON and not sent as false, so their absence is
  // what has to be checked.
  EXPECT_FALSE(liste["invitations"][0].contains("envoye"));
  EXPECT_FALSE(liste["invitations"][0].contains("expiree"));
  EXPECT_EQ(liste["courrier"], false);
  EXPECT_EQ(liste["comptes"][0]["email"], "admin@exemple.fr");
  EXPECT_EQ(liste["comptes"][0]["mdp"], true);
  // Both counts are fixed here, so adding a role or a category means updating them.
  EXPECT_EQ(liste["roles"].size(), 6u);
  EXPECT_EQ(liste["cloisonnement"].size(), 6u);

  // Inviting again replaces the code.
  r = operation(admin, {{"operation", "renvoyer"}, {"email", "INVITE@exemple.fr"}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  const std::string second = json(r)["code"];
  // The resend overwrote the stored code, so the first one is now an ordinary wrong guess. It uses
  // one of the five tries of the new code, which still works below.
  r = poster("/api/invitation/accepter", J{{"email", "invite@exemple.fr"}, {"code", premier}, {"mdp", kNouveau}});
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(json(r)["erreur"], "code incorrect ou expiré");

  // The code is right but the password too short. The same code is accepted just after, so a
  // refused password does not use it up.
  r = poster("/api/invitation/accepter", J{{"email", "invite@exemple.fr"}, {"code", second}, {"mdp", "court"}});
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(json(r)["erreur"], "mot de passe : 12 caractères au moins");
  // The leading space in the address is ignored, and the invited person chooses the account's name
  // here, since the invitation gave none.
  r = poster("/api/invitation/accepter",
             J{{"email", " invite@exemple.fr"}, {"code", second}, {"nom", "Ines"}, {"mdp", kNouveau}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  // Accepting also signs the new account in, with no separate call to the sign-in route.
  EXPECT_FALSE(jetonDe(r).empty());
  EXPECT_EQ(json(r)["nom"], "Ines");
  EXPECT_EQ(json(r)["role"], "lecture");
  EXPECT_EQ(journal("invitation_acceptee").at(0).Detail,
            "invite@exemple.fr · mot de passe · rôle " + comptes::LibelleRole("lecture"));
  // Acceptance deletes the invitation, so its code cannot create a second account.
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM invitations"), "0");

  r = operation(admin, {{"operation", "inviter"}, {"email", "invite@exemple.fr"}, {"role", "lecture"}});
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(json(r)["erreur"], "un compte invite@exemple.fr existe déjà");
  r = operation(admin, {{"operation", "renvoyer"}, {"email", " Absent@exemple.fr"}});
  // The error repeats the address exactly as typed, with its leading space, hence the two spaces
  // in the expected text. The success messages show the normalised form.
  EXPECT_EQ(json(r)["erreur"], "aucune invitation pour  Absent@exemple.fr");
  r = operation(admin, {{"operation", "inviter"}, {"email", "x@exemple.fr"}, {"role", "chef"}});
  EXPECT_EQ(json(r)["erreur"], "rôle inconnu \"chef\" (connus : " + comptes::RolesJoints() + ")");
  r = operation(admin, {{"operation", "inviter"}, {"email", "x@exemple.fr"}, {"role", "dsi"}});
  ASSERT_EQ(r.statut, 200);
  r = operation(admin, {{"operation", "annuler-invitation"}, {"email", "X@exemple.fr "}});
  ASSERT_EQ(r.statut, 200);
  EXPECT_EQ(json(r)["message"], "Invitation annulée : x@exemple.fr.");
  // The first cancellation removed the row, so repeating it is reported as an error and does not
  // succeed silently.
  r = operation(admin, {{"operation", "annuler-invitation"}, {"email", "X@exemple.fr "}});
  EXPECT_EQ(json(r)["erreur"], "aucune invitation pour X@exemple.fr ");
}

// The limit is five invitations per address within the hour, and it applies even here, where no
// mail is configured and the code is only shown.
TEST_F(Identite, SixiemeInvitationDeLHeureRefusee) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  demarrer();
  const auto admin = connecter("admin@exemple.fr");
  // Each round replaces the same invitation but still counts, so the five successes use up the
  // whole allowance.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(operation(admin, {{"operation", "inviter"}, {"email", "b@exemple.fr"}, {"role", "dsi"}}).statut, 200);
  auto r = operation(admin, {{"operation", "inviter"}, {"email", "b@exemple.fr"}, {"role", "dsi"}});
  EXPECT_EQ(r.statut, 400);
  const std::string e = json(r)["erreur"];
  // Only the start of the message is compared, because it ends with a time that changes from run
  // to run.
  EXPECT_TRUE(e.starts_with("trop d'envois pour b@exemple.fr : réessayez après ")) << e;
}

// A try must be counted before the code is compared. If it were counted afterwards, guesses
// arriving together could all be compared before the first was recorded, and the limit of five
// would not hold.
TEST_F(Identite, EssaisDeCodeComptesAvantLaComparaison) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  auto paul = ajouter("paul@exemple.fr", "Paul", "dsi");
  // Both values are shared between the test's threads and the server's, hence the atomics.
  std::atomic<int> comparaisons{0};
  std::atomic<bool> lent{false};
  demarrer({}, {}, [&](serveur& s) {
    // The server calls this hook just before it compares a code. Counting the calls gives the real
    // number of comparisons, and the 200 ms pause keeps requests in flight together so that they
    // truly overlap.
    s.avantComparaison = [&] {
      ++comparaisons;
      if (lent) std::this_thread::sleep_for(200ms);
    };
  });
  const auto admin = connecter("admin@exemple.fr");
  auto inviter = [&](const char* a) {
    auto r = operation(admin, {{"operation", "inviter"}, {"email", a}, {"role", "lecture"}});
    EXPECT_EQ(r.statut, 200);
    return json(r)["code"].get<std::string>();
  };
  // Returns a code sure to be wrong: "000000", unless the real one is "000 000", in which case
  // "111111". Inside this test the name hides the faux namespace.
  auto faux = [](const std::string& code) { return code == "000 000" ? std::string("111111") : std::string("000000"); };

  // Four wrong codes, then the right one, works; five wrong ones delete it.
  std::string code = inviter("a@exemple.fr");
  // Four failures leave one try. The right code then takes the fifth, which shows that the limit
  // includes the successful attempt.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(poster("/api/invitation/accepter", J{{"email", "a@exemple.fr"}, {"code", faux(code)}, {"mdp", kNouveau}},
                     depuis("10.0.0.1")).statut, 400);
  EXPECT_EQ(poster("/api/invitation/accepter", J{{"email", "a@exemple.fr"}, {"code", code}, {"mdp", kNouveau}},
                   depuis("10.0.0.1")).statut, 200);
  code = inviter("b@exemple.fr");
  // The fifth failure deletes the row, so afterwards even the right code gets the same error as a
  // wrong one.
  for (int i = 0; i < 5; ++i)
    poster("/api/invitation/accepter", J{{"email", "b@exemple.fr"}, {"code", faux(code)}, {"mdp", kNouveau}},
           depuis("10.0.0.2"));
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM invitations WHERE email = 'b@exemple.fr'"), "0");
  auto r = poster("/api/invitation/accepter", J{{"email", "b@exemple.fr"}, {"code", code}, {"mdp", kNouveau}},
                  depuis("10.0.0.2"));
  EXPECT_EQ(json(r)["erreur"], "code incorrect ou expiré");

  // Twenty guesses at once: five compared, then nothing left to guess.
  auto rafale = [&](const std::string& chemin, const J& corps, const std::string& ip) {
    // The count restarts for each burst, so the second one is not charged with the first one's
    // comparisons.
    comparaisons = 0;
    lent = true;
    // The twenty requests need threads of their own, because poster waits for its answer and would
    // otherwise send them one after another.
    std::vector<std::jthread> fils;
    std::atomic<int> refus{0};
    for (int i = 0; i < 20; ++i)
      fils.emplace_back([&] {
        auto x = poster(chemin, corps, depuis(ip));
        // Only the standard refusal is counted, so a 429, a server error or a different wording
        // for the late guesses would fail the test.
        if (x.statut == 400 && json(x)["erreur"] == "code incorrect ou expiré") ++refus;
      });
    // Destroying a jthread joins it, so every answer is in before the two counters are read.
    fils.clear();
    lent = false;
    EXPECT_EQ(refus, 20);
    // Five requests get a try and reach the comparison. The other fifteen are refused without
    // comparing anything, yet their answers look the same.
    EXPECT_EQ(comparaisons, 5);
  };
  code = inviter("c@exemple.fr");
  rafale("/api/invitation/accepter", J{{"email", "c@exemple.fr"}, {"code", faux(code)}, {"mdp", kNouveau}},
         "10.0.0.3");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM invitations WHERE email = 'c@exemple.fr'"), "0");

  // Paul's sign-in code is written straight to the database, so the test knows it without reading
  // a mail.
  const std::string vrai = "123456";
  // The fingerprint covers the purpose, the account and the code, and must be built from the same
  // strings as the server uses. The code is valid for 600 seconds, far longer than the burst
  // takes.
  ASSERT_TRUE(index_->PoserReinitialisation(
      paul.ID, comptes::EmpreinteCode("connexion", "compte:" + std::to_string(paul.ID), vrai), std::time(nullptr) + 600));
  rafale("/api/connexion/code", J{{"email", "paul@exemple.fr"}, {"code", "654321"}}, "10.0.0.4");
  EXPECT_EQ(valeur("SELECT COUNT(*) FROM reinitialisations"), "0");
  // A fresh client address makes sure the 400 comes from the deleted code. The previous address
  // has spent its twenty attempts and could be throttled instead.
  r = poster("/api/connexion/code", J{{"email", "paul@exemple.fr"}, {"code", vrai}}, depuis("10.0.0.5"));
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(journal("connexion_refusee").at(0).Detail, "code par mail · depuis 10.0.0.5");
  // The refusal is journaled under the account it aimed at, although nobody managed to sign in.
  EXPECT_EQ(journal("connexion_refusee").at(0).Qui, "Paul");

  // The code-entry throttle: 20 per client address in 15 minutes.
  for (int i = 0; i < 20; ++i) poster("/api/connexion/code", J{{"email", "x@exemple.fr"}, {"code", "1"}}, depuis("10.0.0.6"));
  // The twenty-first attempt. The mail address has no account, so the throttle counts by client
  // and does not depend on whether the account exists.
  r = poster("/api/connexion/code", J{{"email", "x@exemple.fr"}, {"code", "1"}}, depuis("10.0.0.6"));
  EXPECT_EQ(r.statut, 429);
  EXPECT_TRUE(r.a("Retry-After"));
}

// Follows real codes from the request to the mail and back into the routes, for sign-in and then
// for password reset, and ends with the hourly limit that both share.
TEST_F(Identite, CodesParMailAuTraversDuFauxSMTP) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  ajouter("paul@exemple.fr", "Paul", "dsi");
  faux::SMTP serveur;
  demarrer();
  const auto admin = connecter("admin@exemple.fr");
  smtpVers(admin, serveur.port);
  EXPECT_EQ(json(demander("GET", "/api/parametres/courrier", "", admin))["disponible"], true);
  // Asked without a session, the route still says whether mail works, so the sign-in page can know
  // it before anyone is signed in.
  EXPECT_EQ(json(demander("GET", "/api/moi"))["courrier"], true);

  auto r = poster("/api/connexion/code/demande", J{{"email", " Paul@Exemple.fr"}});
  ASSERT_EQ(r.statut, 200);
  EXPECT_EQ(json(r)["message"], "Code envoyé si l'adresse a un compte");
  // The mail leaves in the background after the answer. The ASSERT also guards the index just
  // below, which would be out of range with nothing received.
  ASSERT_TRUE(attendre([&] { return serveur.recus().size() == 1; }));
  const auto mail = serveur.recus()[0];
  EXPECT_EQ(mail.a, "TO:<paul@exemple.fr>");
  // A mail header must stay ASCII, so the subject is an encoded word: underscores stand for spaces
  // and =E2=80=94 is the long dash in UTF-8.
  EXPECT_NE(mail.donnees.find("Subject: =?utf-8?q?Sorvane_=E2=80=94_code_de_connexion?="), std::string::npos);
  EXPECT_NE(mail.donnees.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
  const std::string code = codeDuMail(mail.donnees);
  ASSERT_TRUE(codeGroupe(code)) << mail.donnees;
  ASSERT_TRUE(attendre([&] { return !journal("connexion_code_demandee").empty(); }));
  EXPECT_EQ(journal("connexion_code_demandee")[0].Detail, "code envoyé · depuis 127.0.0.1");
  EXPECT_EQ(journal("connexion_code_demandee")[0].Qui, "Paul");

  // The sign-in code is no reset code, and the wrong try counts on it.
  r = poster("/api/mdp/nouveau", J{{"email", "paul@exemple.fr"}, {"code", code}, {"mdp", kNouveau}});
  EXPECT_EQ(r.statut, 400);
  // Sign-in and reset codes share this table, so a guess on the wrong route still costs the stored
  // code one of its tries.
  EXPECT_EQ(valeur("SELECT essais FROM reinitialisations"), "1");
  // One failed try does not spoil the code: on the right route it still opens the session, and
  // doing so consumes it.
  r = poster("/api/connexion/code", J{{"email", "paul@exemple.fr"}, {"code", code}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_FALSE(jetonDe(r).empty());
  EXPECT_EQ(json(r)["nom"], "Paul");
  EXPECT_NE(journal("connexion").at(0).Detail.find("code par mail"), std::string::npos);
  r = poster("/api/connexion/code", J{{"email", "paul@exemple.fr"}, {"code", code}});
  EXPECT_EQ(r.statut, 400) << "une seule fois";

  // A reset code by mail chooses a new password; the old sessions close.
  const auto ancienne = connecter("paul@exemple.fr");
  r = poster("/api/mdp/oubli", J{{"email", "paul@exemple.fr"}});
  ASSERT_EQ(r.statut, 200);
  ASSERT_TRUE(attendre([&] { return serveur.recus().size() == 2; }));
  const std::string reset = codeDuMail(serveur.recus()[1].donnees);
  // The word is searched in its quoted-printable form, where é is written =C3=A9.
  EXPECT_NE(serveur.recus()[1].donnees.find("r=C3=A9initialisation"), std::string::npos);
  // As with invitations, a password that breaks the rules leaves the code usable, and the next
  // call relies on it.
  r = poster("/api/mdp/nouveau", J{{"email", "paul@exemple.fr"}, {"code", reset}, {"mdp", "court"}});
  EXPECT_EQ(json(r)["erreur"], "mot de passe : 12 caractères au moins");
  // The middle space becomes a dash, "123 456" to "123-456", and the code still passes, because
  // the separator does not count in the comparison.
  r = poster("/api/mdp/nouveau",
             J{{"email", "paul@exemple.fr"}, {"code", std::string(reset).replace(3, 1, "-")}, {"mdp", kNouveau}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(journal("reinitialisation").at(0).Detail, "depuis 127.0.0.1");
  EXPECT_EQ(demander("GET", "/api/comptes", "", ancienne).statut, 401);
  // connecter itself checks for a 200, so this line proves that the new password works.
  connecter("paul@exemple.fr", kNouveau);

  // Unknown address: the same answer, a journal line, no mail.
  r = poster("/api/mdp/oubli", J{{"email", "inconnu@exemple.fr"}});
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(json(r)["message"], "Code envoyé si l'adresse a un compte");
  // The line is written in the background as well, so it is waited for. Qui stays empty because
  // there is no account to name.
  ASSERT_TRUE(attendre([&] {
    for (const auto& e : journal("reinitialisation_demandee"))
      if (e.Detail == "adresse sans compte · depuis 127.0.0.1" && e.Qui.empty()) return true;
    return false;
  }));

  // The sixth request for one address within the hour sends and journals nothing.
  for (int i = 0; i < 3; ++i) poster("/api/mdp/oubli", J{{"email", "paul@exemple.fr"}});
  ASSERT_TRUE(attendre([&] { return serveur.recus().size() == 5; }));
  // Each send journals after the mail has left: wait for the five lines before counting.
  ASSERT_TRUE(attendre([&] {
    std::size_t envoyes = 0;
    for (const char* quoi : {"reinitialisation_demandee", "connexion_code_demandee"})
      for (const auto& e : journal(quoi)) envoyes += e.Detail.starts_with("code envoyé");
    return envoyes == 5;
  }));
  // This total does include the unknown address: five sends and that one line make six. The next
  // request must leave it unchanged.
  const auto lignes = journal("reinitialisation_demandee").size() + journal("connexion_code_demandee").size();
  r = poster("/api/connexion/code/demande", J{{"email", "paul@exemple.fr"}});
  // The answer stays a plain 200, so the caller is not told that the limit was reached.
  EXPECT_EQ(r.statut, 200);
  // There is no event to wait for when nothing should happen. The pause gives an unwanted mail or
  // journal line time to show up before the counts are compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(serveur.recus().size(), 5u);
  EXPECT_EQ(journal("reinitialisation_demandee").size() + journal("connexion_code_demandee").size(), lignes);

  r = poster("/api/mdp/oubli", J{{"email", "pas une adresse"}});
  EXPECT_EQ(json(r)["erreur"], "adresse e-mail invalide");
}

// The answer to a code request must not depend on how the mail server behaves. One fake is set to
// 40 seconds for its greeting, the other offers no STARTTLS.
TEST_F(Identite, LaReponseNAttendPasLeMail) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  ajouter("paul@exemple.fr", "Paul", "dsi");
  faux::SMTP::Reglage lent;
  lent.accueil = 40s;
  faux::SMTP::Reglage sansTLS;
  sansTLS.starttls = false;
  faux::SMTP serveurLent(lent), nu(sansTLS);
  demarrer();
  const auto admin = connecter("admin@exemple.fr");
  smtpVers(admin, serveurLent.port);
  auto debut = std::chrono::steady_clock::now();
  auto r = poster("/api/connexion/code/demande", J{{"email", "paul@exemple.fr"}});
  EXPECT_EQ(r.statut, 200);
  // One second is far below the 40 of the slow fake, so the bound holds only if the handler does
  // not wait for the send.
  EXPECT_LT(std::chrono::steady_clock::now() - debut, 1s);

  smtpVers(admin, nu.port);
  poster("/api/mdp/oubli", J{{"email", "paul@exemple.fr"}});
  // The caller has already been answered, so the failure can be seen only in the journal. Without
  // STARTTLS the send is abandoned and no code goes out.
  ASSERT_TRUE(attendre([&] {
    for (const auto& e : journal("reinitialisation_demandee"))
      if (e.Detail == "échec d'envoi : le serveur de mail ne propose pas STARTTLS · depuis 127.0.0.1") return true;
    return false;
  }));
}

// Here mails go through the HTTP relay instead of SMTP. The test checks the exact request the
// relay receives, then the reset of an account that has no address.
TEST_F(Identite, InvitationEtReinitialisationParLeRelais) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  // With an empty address, Paul can be designated only by his name.
  ajouter("", "Paul", "dsi");
  constexpr const char* kCle = "cle-de-17-octets!";
  // The fake says it is ready on /etat and gives an empty 200 to everything else, which the
  // console takes as a successful send.
  faux::HTTP relais([](const auto& q) {
    return std::pair{200, std::string(q.cible == "/etat" ? R"({"pret":true})" : "")};
  });
  Options o;
  o.Serveur = "fs01";
  // The relay is put in place through demarrer's hook because its address is known only once the
  // fake is running.
  demarrer(o, {}, [&](serveur& s) { s.courrier->Relais = courrier::NouveauRelais(relais.url(), kCle); });
  const auto admin = connecter("admin@exemple.fr");
  EXPECT_EQ(json(demander("GET", "/api/parametres/courrier", "", admin))["relais"], true);

  auto r = operation(admin, {{"operation", "inviter"}, {"email", "ines@exemple.fr"}, {"role", "paie"}, {"nom", "Inès"}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Invitation envoyée à ines@exemple.fr.");
  // Once the mail has gone out, the code is withheld from the administrator. It is shown only when
  // it could not be sent.
  EXPECT_FALSE(json(r).contains("code"));
  // No waiting is needed: unlike the sign-in codes, an invitation is sent before the console
  // answers, since the message says whether it left.
  auto q = relais.recues();
  ASSERT_EQ(q.size(), 2u);  // readiness, then the mail
  // The keys' order, read from the text itself.
  EXPECT_TRUE(q[1].corps.starts_with(R"({"type":"invitation","a":"ines@exemple.fr","code":")")) << q[1].corps;
  // The code changes at each run, so the body is checked in two parts, before and after it. The
  // relay receives the role's label and not its key.
  EXPECT_NE(q[1].corps.find(R"(","serveur":"fs01","par":"Alice","role":")" + comptes::LibelleRole("paie") +
                            R"(","duree":"7 jours"})"),
            std::string::npos)
      << q[1].corps;
  // The installation identifier is kept in the settings table, and the relay must receive that
  // same value in its header.
  const std::string id = valeur("SELECT valeur FROM reglages WHERE cle = 'installation_id'");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(q[1].entetes["x-sorvane-installation"], id);
  // The signature is recomputed over the exact body received, with the timestamp taken from its
  // own header. A body rebuilt from parsed JSON could differ by a byte and no longer match.
  EXPECT_EQ(q[1].entetes["x-sorvane-signature"],
            courrier::Signer(kCle, std::stoll(q[1].entetes["x-sorvane-horodatage"]), q[1].corps));
  r = demander("GET", "/api/comptes", "", admin);
  EXPECT_EQ(json(r)["invitations"][0]["envoye"], true);
  EXPECT_EQ(json(r)["courrier"], true);

  // An account without address gets its reset code from the administrator.
  r = operation(admin, {{"operation", "reinitialiser"}, {"nom", "paul"}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Code de réinitialisation pour Paul, valable 30 minutes.");
  const std::string code = json(r)["code"];
  EXPECT_EQ(journal("reinitialisation_demandee").at(0).Detail, "pour Paul · code remis par l'administrateur");
  // The email field accepts a name on this route, or an account without address could not use its
  // code. 2592000 seconds are 30 days of 86400, the long session asked for with garder.
  r = poster("/api/mdp/nouveau", J{{"email", "Paul"}, {"code", code}, {"mdp", kNouveau}, {"garder", true}});
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_NE(r.entete("Set-Cookie").find("Max-Age=2592000"), std::string::npos);
  // The administrator's account has an address, so the same operation mails the code and only says
  // where it went.
  r = operation(admin, {{"operation", "reinitialiser"}, {"email", "admin@exemple.fr"}});
  EXPECT_EQ(json(r)["message"], "Code envoyé à admin@exemple.fr.");
  r = poster("/api/connexion/code", J{{"email", "Paul"}, {"code", code}});
  EXPECT_EQ(r.statut, 400) << "le nom n'est pas accepté ici";
}

// The relay is used only with a long enough key and a console that can write: 17 characters pass,
// "courte" with 6 does not, and read-only mode refuses even the good key.
TEST_F(Identite, RelaisSeulementAvecAdresseEtCleDeLEnvironnement) {
  struct Cas {
    const char* cle;
    bool lecture;
    bool attendu;
  } cas[] = {{"cle-de-17-octets!", false, true}, {"courte", false, false}, {"cle-de-17-octets!", true, false}};
  for (const auto& c : cas) {
    ::setenv("SORVANE_RELAIS_CLE", c.cle, 1);
    Options o;
    o.Adresse = "127.0.0.1:0";
    o.Relais = "https://relais.exemple.fr";
    o.Lecture = c.lecture;
    // The key is read from the environment while the console is built, so it has to be set before
    // this call in each round.
    auto srv = construire(*index_, o);
    ASSERT_TRUE(srv);
    EXPECT_EQ((*srv)->courrier->Relais != nullptr, c.attendu) << c.cle << " " << c.lecture;
  }
  ::unsetenv("SORVANE_RELAIS_CLE");
}

// Goes through saving, default security, refusals, password storage, removal and access rights,
// all against the same stored setting, so each step starts from what the previous one left.
TEST_F(Identite, ReglagesDuCourrier) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  ajouter("paul@exemple.fr", "Paul", "dsi");
  demarrer();
  const auto admin = connecter("admin@exemple.fr");
  const auto paul = connecter("paul@exemple.fr");
  auto reglage = [&](J j) { return poster("/api/parametres/courrier", j, admin); };
  // The host and the password both have spaces around them on purpose: the host must come out
  // trimmed, the password untouched.
  J base{{"hote", " smtp.exemple.fr "}, {"port", "587"}, {"utilisateur", "robot"}, {"mdp", " Secret 2026 "},
         {"expediteur", "robot@exemple.fr"}};
  auto r = reglage(base);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Envoi par smtp.exemple.fr:587.");
  EXPECT_EQ(journal("compte").at(0).Detail, "Envoi des mails : Envoi par smtp.exemple.fr:587.");
  const std::string stocke = valeur("SELECT valeur FROM reglages WHERE cle = 'courrier'");
  EXPECT_EQ(stocke.find("Secret"), std::string::npos) << stocke;
  // No security was given, so it follows from the port: 587 gives starttls here, and 465 gives tls
  // further down.
  EXPECT_NE(stocke.find("\"securite\":\"starttls\""), std::string::npos);
  r = demander("GET", "/api/parametres/courrier", "", admin);
  auto etat = json(r);
  EXPECT_EQ(etat["mdp"], true);
  EXPECT_EQ(etat["hote"], "smtp.exemple.fr");
  EXPECT_EQ(etat["disponible"], true);
  EXPECT_EQ(r.corps.find("Secret"), std::string::npos);

  // The console reads the password back; an empty one keeps it.
  auto lire = [&] {
    // Builds a second console on the same database, so the password comes from what was stored, as
    // after a restart, and not from the first console's memory.
    Options o;
    o.Adresse = "127.0.0.1:0";
    auto srv = construire(*index_, o);
    return (*srv)->reglageCourrier().Smtp.MotDePasse;
  };
  EXPECT_EQ(lire(), " Secret 2026 ");
  J sansMdp = base;
  sansMdp["mdp"] = "";
  // The new port also has to move the stored security from starttls to tls, while the empty
  // password keeps the old one.
  sansMdp["port"] = "465";
  ASSERT_EQ(reglage(sansMdp).statut, 200);
  EXPECT_EQ(lire(), " Secret 2026 ");
  EXPECT_NE(valeur("SELECT valeur FROM reglages WHERE cle = 'courrier'").find("\"securite\":\"tls\""), std::string::npos);

  struct Cas {
    J corps;
    std::string erreur;
  };
  // Copies the valid settings and changes one field, so each refusal below has a single possible
  // cause.
  auto avec = [&](const char* cle, J v) {
    J j = base;
    j[cle] = v;
    return j;
  };
  // The values sit at the edges: 0 and 65536 are just outside the valid ports, "58a" starts like a
  // number, and a display name around the address is not accepted as the address alone.
  const Cas refus[] = {
      {avec("port", "0"), "port : un nombre, 587 ou 465"},
      {avec("port", "65536"), "port : un nombre, 587 ou 465"},
      {avec("port", "58a"), "port : un nombre, 587 ou 465"},
      {avec("securite", "ssl"), "sécurité : starttls ou tls"},
      {avec("expediteur", "Robot <robot@exemple.fr>"), "expéditeur : une adresse e-mail"},
      {avec("utilisateur", "ro bot"), "serveur ou utilisateur illisible"},
  };
  for (const auto& c : refus) {
    r = reglage(c.corps);
    EXPECT_EQ(r.statut, 400) << c.corps.dump();
    EXPECT_EQ(json(r)["erreur"], c.erreur);
  }
  // The port is still 587 here, so an explicit choice wins over the one deduced from the port.
  // Case and outer spaces are ignored.
  ASSERT_EQ(reglage(avec("securite", " TLS ")).statut, 200);
  EXPECT_NE(valeur("SELECT valeur FROM reglages WHERE cle = 'courrier'").find("\"securite\":\"tls\""), std::string::npos);

  // A password stored in clear before still reads, and is sealed at the next save.
  ASSERT_TRUE(index_->PoserReglage("courrier", R"({"smtp":{"hote":"h.fr","port":25,"securite":"starttls",)"
                                               R"("utilisateur":"u","mdp":"en-clair","expediteur":"r@h.fr"}})"));
  EXPECT_EQ(lire(), "en-clair");
  EXPECT_EQ(json(demander("GET", "/api/parametres/courrier", "", admin))["mdp"], true);
  // No password field is sent at all, which keeps the stored one just as an empty one does. The
  // save then rewrites it sealed.
  ASSERT_EQ(reglage(J{{"hote", "h.fr"}, {"port", "25"}, {"expediteur", "r@h.fr"}}).statut, 200);
  EXPECT_EQ(valeur("SELECT valeur FROM reglages WHERE cle = 'courrier'").find("en-clair"), std::string::npos);
  EXPECT_EQ(lire(), "en-clair");

  // A blank host removes the whole SMTP setting, its password included, whatever the other fields
  // say.
  r = reglage(J{{"hote", " "}, {"securite", "tls"}});
  EXPECT_EQ(json(r)["message"], "Envoi par SMTP retiré.");
  etat = json(demander("GET", "/api/parametres/courrier", "", admin));
  EXPECT_EQ(etat["mdp"], false);
  EXPECT_EQ(etat["port"], 0);
  EXPECT_EQ(etat["disponible"], false);

  // Paul is signed in but is not an administrator, so he gets 403 and not 401, as plain text and
  // not JSON.
  r = demander("GET", "/api/parametres/courrier", "", paul);
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(r.corps, "réservé à l'administrateur\n");
  r = demander("PUT", "/api/parametres/courrier", "{}", admin + "Content-Type: application/json\r\n");
  EXPECT_EQ(r.statut, 405);
  EXPECT_EQ(r.entete("Allow"), "GET, POST");
}

TEST_F(Identite, OperationsDeLAdministrateur) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  demarrer();
  const auto admin = connecter("admin@exemple.fr");
  struct Cas {
    J corps;
    int statut;
    std::string texte;
  };
  const std::string dsi = comptes::LibelleRole("dsi");
  const std::string admin_ = comptes::LibelleRole("admin");
  const Cas cas[] = {
      {{{"operation", "role"}, {"nom", "Alice"}, {"role", "dsi"}}, 400,
       "c'est le dernier compte admin : créez-en un autre avant"},
      {{{"operation", "supprimer"}, {"nom", "Alice"}}, 400, "c'est le dernier compte admin : créez-en un autre avant"},
      {{{"operation", "ajouter"}, {"nom", "Bob"}, {"email", "Bob@Exemple.fr"}, {"role", "dsi"}, {"mdp", "court"}}, 400,
       "mot de passe : 12 caractères au moins"},
      {{{"operation", "ajouter"}, {"nom", "Bob"}, {"email", "Bob@Exemple.fr"}, {"role", "dsi"}, {"mdp", kMdp}}, 200,
       "Compte Bob créé, rôle " + dsi + "."},
      {{{"operation", "role"}, {"nom", "bob@exemple.fr"}, {"role", " ADMIN "}}, 200, "Compte Bob : rôle " + admin_ + "."},
      {{{"operation", "role"}, {"nom", "bob"}, {"role", "dsi"}}, 200, "Compte Bob : rôle " + dsi + "."},
      {{{"operation", "role"}, {"nom", "bob"}, {"role", "chef"}}, 400, "rôle inconnu \"chef\""},
      {{{"operation", "email"}, {"nom", "bob"}, {"email", " Robert@Exemple.fr"}}, 200,
       "Compte Bob : adresse robert@exemple.fr."},
      {{{"operation", "email"}, {"nom", "Zoé"}, {"email", "z@exemple.fr"}}, 400, "aucun compte \"Zoé\""},
      {{{"operation", "mot-de-passe"}, {"nom", "robert@exemple.fr"}, {"mdp", kNouveau}}, 200,
       "Compte Bob : mot de passe changé."},
      {{{"operation", "renommer"}}, 400,
       "opération inconnue \"renommer\" (inviter, renvoyer, annuler-invitation, reinitialiser, email, role, "
       "supprimer, mot-de-passe)"},
  };
  for (const auto& c : cas) {
    auto r = operation(admin, c.corps);
    EXPECT_EQ(r.statut, c.statut) << c.corps.dump() << r.corps;
    // Successes answer under "message" and refusals under "erreur", so the status chooses the key
    // to read.
    EXPECT_EQ(json(r)[c.statut == 200 ? "message" : "erreur"], c.texte);
  }
  // The refused last row left no line, so the newest entry is still the password change.
  EXPECT_EQ(journal("compte").at(0).Detail, "Compte Bob : mot de passe changé.");

  // A deleted account's next request reads as signed out.
  const auto bob = connecter("robert@exemple.fr", kNouveau);
  // Checks that the session works before the deletion, otherwise the 401 afterwards would prove
  // nothing.
  EXPECT_EQ(demander("GET", "/api/moi", "", bob).statut, 200);
  auto r = operation(admin, {{"operation", "supprimer"}, {"nom", "Bob"}});
  ASSERT_EQ(r.statut, 200);
  EXPECT_EQ(json(r)["message"], "Compte Bob supprimé.");
  EXPECT_EQ(demander("GET", "/api/moi", "", bob).statut, 401);

  r = demander("DELETE", "/api/comptes", "{}", admin + "Content-Type: application/json\r\n");
  EXPECT_EQ(r.statut, 405);
  EXPECT_EQ(r.corps, "GET ou POST\n");
  // A number where text is expected is answered like broken JSON, before any operation is looked
  // up.
  r = poster("/api/comptes", J{{"operation", 3}}, admin);
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(r.corps, "demande illisible\n");
  // An operation name of 5000 characters is refused as unreadable and is not echoed back as an
  // unknown operation.
  r = poster("/api/comptes", J{{"operation", std::string(5000, 'x')}}, admin);
  EXPECT_EQ(r.corps, "demande illisible\n");

  // The role admin given again is accepted, and closes the sessions.
  r = operation(admin, {{"operation", "role"}, {"nom", "Alice"}, {"role", "admin"}});
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(demander("GET", "/api/comptes", "", admin).statut, 401);
}

// Changing a password closes the account's sessions and issues a fresh cookie. The second half
// tries it with Gaston, who has no password at all.
TEST_F(Identite, ChangerSonMotDePasse) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  auto h = index_->AjouterCompteEmail("g@exemple.fr", "Gaston", "dsi", "", "sub-google");
  ASSERT_TRUE(h);
  demarrer();
  const auto longue = connecter("admin@exemple.fr", kMdp, true);
  const auto autre = connecter("admin@exemple.fr");
  auto r = poster("/api/mot-de-passe", J{{"actuel", "faux"}, {"nouveau", kNouveau}}, longue);
  EXPECT_EQ(r.statut, 400);
  EXPECT_EQ(json(r)["erreur"], "mot de passe actuel incorrect");
  // The password is long enough at 16 characters, so only the name rule can refuse it.
  r = poster("/api/mot-de-passe", J{{"actuel", kMdp}, {"nouveau", "alice-Alice-2026"}}, longue);
  EXPECT_EQ(json(r)["erreur"], "mot de passe : sans le nom du compte");
  r = poster("/api/mot-de-passe", J{{"actuel", kMdp}, {"nouveau", kNouveau}}, longue);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json(r)["message"], "Mot de passe changé. Autres sessions fermées.");
  // The request does not mention garder: the new cookie takes its 30 days from the session that
  // made the change.
  EXPECT_NE(r.entete("Set-Cookie").find("; Max-Age=2592000;"), std::string::npos) << r.entete("Set-Cookie");
  EXPECT_EQ(demander("GET", "/api/moi", "", autre).statut, 401);
  // Even the session that made the change loses its old token. Only the cookie returned with the
  // answer still works.
  EXPECT_EQ(demander("GET", "/api/moi", "", longue).statut, 401);
  EXPECT_EQ(demander("GET", "/api/moi", "", cookie(jetonDe(r))).statut, 200);
  EXPECT_EQ(journal("mot_de_passe").at(0).Detail, "depuis 127.0.0.1");
  EXPECT_EQ(poster("/api/mot-de-passe", J{{"actuel", kMdp}, {"nouveau", kNouveau}}).statut, 401);

  // No password never matches, and the sign-in rules count: 5 from one address.
  ASSERT_TRUE(index_->PoserReinitialisation(h->ID, comptes::EmpreinteCode("connexion", "compte:" + std::to_string(h->ID), "111111"),
                                            std::time(nullptr) + 600));
  r = poster("/api/connexion/code", J{{"email", "g@exemple.fr"}, {"code", "111 111"}});
  ASSERT_EQ(r.statut, 200);
  const auto gaston = cookie(jetonDe(r));
  for (int i = 0; i < 5; ++i) {
    r = poster("/api/mot-de-passe", J{{"actuel", ""}, {"nouveau", kNouveau}}, gaston + depuis("10.1.1.1"));
    EXPECT_EQ(json(r)["erreur"], "mot de passe actuel incorrect");
  }
  r = poster("/api/mot-de-passe", J{{"actuel", ""}, {"nouveau", kNouveau}}, gaston + depuis("10.1.1.1"));
  EXPECT_EQ(r.statut, 429);
  // Unlike the code-entry throttle, this refusal gives no Retry-After header.
  EXPECT_FALSE(r.a("Retry-After"));
}

TEST_F(Identite, LecteurDeDemonstration) {
  ajouter("admin@exemple.fr", "Alice", "admin");
  // An invitation is waiting in the database, so the empty list below shows that it is hidden and
  // not merely absent.
  ASSERT_TRUE(index_->Inviter(store::Invitation{"i@exemple.fr", "dsi", "", "Alice", 1, std::time(nullptr) + 60, 0, false},
                              "x"));
  Options o;
  o.RoleDemo = "direction";
  o.Lecture = true;
  demarrer(o);
  // No cookie is sent: the demonstration reader sees the accounts without signing in, but without
  // addresses or mail state.
  auto r = demander("GET", "/api/comptes");
  ASSERT_EQ(r.statut, 200);
  auto j = json(r);
  EXPECT_FALSE(j["comptes"][0].contains("email"));
  EXPECT_EQ(j["invitations"], J::array());
  EXPECT_FALSE(j.contains("courrier"));
  r = poster("/api/comptes", J{{"operation", "inviter"}});
  EXPECT_EQ(r.statut, 403);
  EXPECT_EQ(json(r)["erreur"], "réservé au rôle admin");
  for (const char* chemin : {"/api/mdp/oubli", "/api/connexion/code/demande", "/api/mdp/nouveau", "/api/connexion/code",
                             "/api/invitation/accepter"}) {
    // The body has no code and no password, yet the answer is the demonstration refusal, so that
    // check comes before the fields are examined.
    r = poster(chemin, J{{"email", "a@exemple.fr"}});
    EXPECT_EQ(r.statut, 403) << chemin;
    EXPECT_EQ(json(r)["erreur"], "Démonstration en lecture seule") << chemin;
  }
  r = demander("GET", "/api/mdp/oubli");
  // The method is checked even earlier: a GET gets 405 and not the 403 of the demonstration.
  EXPECT_EQ(r.statut, 405);
  EXPECT_EQ(r.entete("Allow"), "POST");
  EXPECT_EQ(demander("GET", "/api/parametres/courrier").statut, 403);
}

}  // namespace
}  // namespace sorvane::web
