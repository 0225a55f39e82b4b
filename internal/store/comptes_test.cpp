// The accounts storage: creation on first use and on an older table, accounts
// and their lookups, changes guarded by the last-administrator rule (also under
// concurrent connections), invitations, codes with reserved attempts, settings
// and sessions.
#include <barrier>
#include <thread>

#include "store/commun_test.h"

namespace sorvane::store {
namespace {

using Comptes = DossierTemporaire;

std::string message(const Erreur& e) { return e.message(); }

// No expiry is set here: the store derives it from the start and the long flag when it writes the
// session, which SettingsAndSessions checks.
comptes::Session session(std::int64_t compte, std::int64_t debut, std::int64_t vu, bool longue = false) {
  comptes::Session s;
  s.CompteID = compte;
  s.Debut = debut;
  s.Vu = vu;
  s.Longue = longue;
  return s;
}

// The dates go in as given, so a test can store an invitation that has already expired. The try
// count and the sent flag keep their defaults.
Invitation invitation(std::string email, std::string role, std::int64_t cree, std::int64_t expire,
                      std::string nom = "") {
  Invitation i;
  i.Email = std::move(email);
  i.Role = std::move(role);
  i.Cree = cree;
  i.Expire = expire;
  i.Nom = std::move(nom);
  return i;
}

TEST_F(Comptes, TablesMadeOnFirstUseAndOlderTableCompleted) {
  // The table is made before the store opens the file, and it lacks the address and Google
  // columns. The row in it must survive the completion.
  sqlBrut(chemin(), "CREATE TABLE comptes (id INTEGER PRIMARY KEY AUTOINCREMENT, nom TEXT NOT NULL UNIQUE COLLATE "
                    "NOCASE, role TEXT NOT NULL, hash TEXT NOT NULL, cree INTEGER NOT NULL, connexion INTEGER NOT "
                    "NULL DEFAULT 0); INSERT INTO comptes (nom, role, hash, cree) VALUES ('ancien', 'admin', 'h', 5)");
  auto s = ouvrir();
  // Opening alone creates nothing. This check has to come before the first call on accounts,
  // because that call makes the tables.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'invitations'"), "0");
  ASSERT_EQ(*s->NbComptes(), 1);
  // group_concat has no ORDER BY here, so the expected text follows the order in which the tables
  // and indexes were created. Reordering the creation statements changes it.
  EXPECT_EQ(valeur(*s, "SELECT group_concat(name, ',') FROM sqlite_master WHERE name IN ('invitations', "
                       "'reinitialisations', 'reglages', 'sessions', 'idx_comptes_email', 'idx_sessions_compte')"),
            "sessions,idx_sessions_compte,idx_comptes_email,invitations,reinitialisations,reglages");
  // The name is found whatever its case, and the row that predates the added columns reads back
  // with an empty address and Google identifier.
  auto c = s->CompteParNom("ANCIEN");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Email, "");
  EXPECT_EQ((*c)->GoogleSub, "");
  EXPECT_EQ((*c)->Cree, 5);
  // A copy of the handle shares the ready flag.
  EXPECT_EQ(SondeStore::comptesPrets(s->Sous("/x")), SondeStore::comptesPrets(*s));
}

TEST_F(Comptes, CreationNamesUniquenessAndMessages) {
  auto s = ouvrir();
  // The address is trimmed and put in lower case, and with no name given it also becomes the
  // account's name.
  auto a = s->AjouterCompteEmail("  Claire@Exemple.FR ", "", "admin", "h1", "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Nom, "claire@exemple.fr");
  EXPECT_EQ(a->Email, "claire@exemple.fr");
  EXPECT_GT(a->ID, 0);
  // An empty hash makes an account without a password, which the list reports further down as
  // AMotDePasse false.
  ASSERT_TRUE(s->AjouterCompte("Paul", "dsi", ""));
  ASSERT_TRUE(s->AjouterCompte("Zoé", "lecture", "h3"));  // two accounts without address coexist

  struct Cas {
    std::string email, nom, role, attendu;
  } cas[] = {
      {"CLAIRE@exemple.fr", "Autre", "paie", "un compte claire@exemple.fr existe déjà"},
      {"", "paul", "paie", "un compte \"paul\" existe déjà"},
      {"paul@exemple.fr", "PAUL", "paie", "un compte \"PAUL\" existe déjà"},
      {"", "Anne", "Admin", "rôle inconnu \"Admin\" (connus : admin, direction, paie, comptabilite, dsi, lecture)"},
      {"pas-une-adresse", "Anne", "paie", "adresse e-mail invalide"},
      {"", "  ", "paie", "indiquez le nom de la personne"},
      {"", "Anne\tB", "paie", "le nom tient sur une ligne"},
  };
  // Each refusal must leave no row behind: the three accounts made above are still the only ones
  // when the list is read. A name conflict quotes the name as typed ("PAUL"), while an address
  // conflict quotes the normalized address.
  for (const auto& c : cas) {
    auto r = s->AjouterCompteEmail(c.email, c.nom, c.role, "h", "");
    ASSERT_FALSE(r) << c.nom;
    EXPECT_EQ(message(r.error()), c.attendu);
  }
  auto liste = s->Comptes();
  ASSERT_TRUE(liste);
  ASSERT_EQ(liste->size(), 3u);
  EXPECT_EQ((*liste)[0].Nom, "claire@exemple.fr");
  EXPECT_EQ((*liste)[1].Nom, "Paul");
  EXPECT_TRUE((*liste)[0].AMotDePasse);
  EXPECT_FALSE((*liste)[1].AMotDePasse);
  // The list leaves the hash out even though this account was created with "h1"; AMotDePasse is
  // the only trace of it.
  EXPECT_EQ((*liste)[0].Hash, "");
}

TEST_F(Comptes, LookupsBySignInAndByDesignation) {
  auto s = ouvrir();
  ASSERT_TRUE(s->AjouterCompteEmail("claire@exemple.fr", "Claire", "admin", "h", ""));
  ASSERT_TRUE(s->AjouterCompte("Paul", "dsi", "h"));
  // Keeps a failed query ("erreur") apart from a query that found nothing ("aucun"), so that a
  // database error cannot pass for a missing account.
  auto nom = [](const Resultat<std::optional<comptes::Compte>>& r) {
    return !r ? "erreur" : !*r ? "aucun" : (*r)->Nom;
  };
  EXPECT_EQ(nom(s->CompteParIdentifiant(" Claire@exemple.fr ")), "Claire");
  EXPECT_EQ(nom(s->CompteParIdentifiant("Claire")), "aucun");  // signs in with her address
  // Paul has no address, so his name is what he signs in with, in any case.
  EXPECT_EQ(nom(s->CompteParIdentifiant("paul")), "Paul");
  // Paul's stored address is empty: once trimmed, a blank identifier must not match it. The blank
  // CompteParEmail below guards the same rule.
  EXPECT_EQ(nom(s->CompteParIdentifiant("  ")), "aucun");
  // Designating an account is wider than signing in: the name works even for an account that has
  // an address.
  EXPECT_EQ(nom(s->CompteDesignant("Claire")), "Claire");
  EXPECT_EQ(nom(s->CompteDesignant("CLAIRE@EXEMPLE.FR")), "Claire");
  EXPECT_EQ(nom(s->CompteDesignant("inconnu@exemple.fr")), "aucun");
  EXPECT_EQ(nom(s->CompteParEmail("  ")), "aucun");
}

TEST_F(Comptes, LastAdministratorRoleChangesAndDeletion) {
  auto s = ouvrir();
  auto claire = s->AjouterCompteEmail("claire@exemple.fr", "Claire", "admin", "h", "");
  ASSERT_TRUE(claire);
  // This session is a witness: the refused changes below must leave it open, and the accepted one
  // must close it.
  ASSERT_TRUE(s->EcrireSession("k1", session(claire->ID, std::time(nullptr), std::time(nullptr))));

  auto r = s->ChangerRole("Claire", "lecture");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "c'est le dernier compte admin : créez-en un autre avant");
  // The kind lets a caller recognize this refusal without comparing the French text.
  EXPECT_TRUE(r.error().est(Genre::dernier_administrateur));
  auto d = s->SupprimerCompte("claire@exemple.fr");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().est(Genre::dernier_administrateur));
  EXPECT_EQ(s->ChangerRole("Claire", "chef").error().message(), "rôle inconnu \"chef\"");
  EXPECT_EQ(s->ChangerRole("Personne", "dsi").error().message(), "aucun compte \"Personne\"");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sessions"), "1");

  // admin to admin is allowed and still closes the sessions.
  auto meme = s->ChangerRole("Claire", "admin");
  ASSERT_TRUE(meme) << meme.error().message();
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sessions"), "0");

  // With a second administrator the same deletion of Claire goes through. Paul is then the last
  // one, and is protected in turn.
  ASSERT_TRUE(s->AjouterCompte("Paul", "admin", "h"));
  // A pending code is stored so that the deletion can be seen to take it away with the account.
  ASSERT_TRUE(s->PoserReinitialisation(claire->ID, "empreinte", std::time(nullptr) + 60));
  auto supprime = s->SupprimerCompte("Claire");
  ASSERT_TRUE(supprime) << supprime.error().message();
  EXPECT_EQ(supprime->Nom, "Claire");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM reinitialisations"), "0");
  EXPECT_TRUE(s->SupprimerCompte("Paul").error().est(Genre::dernier_administrateur));
}

TEST_F(Comptes, ConcurrentDemotionsLeaveOneAdministrator) {
  {
    auto s = ouvrir();
    ASSERT_TRUE(s->AjouterCompte("A", "admin", "h"));
    ASSERT_TRUE(s->AjouterCompte("B", "admin", "h"));
  }
  for (int tour = 0; tour < 5; ++tour) {
    // Two handles on the same file, so that the demotions meet at the database's lock and not only
    // at one connection's mutex.
    auto a = ouvrir(), b = ouvrir();
    std::barrier depart(2);
    // Both results start as errors, so a thread that never stored its result would not count as a
    // success. Each thread writes only its own variable.
    Resultat<comptes::Compte> ra = std::unexpected(Erreur()), rb = std::unexpected(Erreur());
    {
      // The threads join at the closing brace of this block, before the results are read.
      std::jthread t1([&] {
        depart.arrive_and_wait();
        ra = a->ChangerRole("A", "lecture");
      });
      std::jthread t2([&] {
        depart.arrive_and_wait();
        rb = b->ChangerRole("B", "lecture");
      });
    }
    // Exactly one demotion succeeds. Two successes would leave no administrator, and two failures
    // would mean that a permitted change was refused.
    EXPECT_NE(ra.has_value(), rb.has_value());
    EXPECT_EQ(valeur(*a, "SELECT COUNT(*) FROM comptes WHERE role = 'admin'"), "1");
    // Both are made administrators again for the next round. One of the two calls is a change from
    // admin to admin, which is allowed even for the last one.
    ASSERT_TRUE(a->ChangerRole("A", "admin"));
    ASSERT_TRUE(a->ChangerRole("B", "admin"));
  }
}

TEST_F(Comptes, PasswordAndAddressChangesCloseSessions) {
  auto s = ouvrir();
  auto c = s->AjouterCompteEmail("claire@exemple.fr", "Claire", "dsi", "h", "sub-1");
  ASSERT_TRUE(c);
  auto maintenant = std::time(nullptr);
  ASSERT_TRUE(s->EcrireSession("k1", session(c->ID, maintenant, maintenant)));
  ASSERT_TRUE(s->PoserReinitialisation(c->ID, "e", maintenant + 60));
  auto m = s->ChangerMotDePasse("Claire", "h2");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(valeur(*s, "SELECT hash FROM comptes"), "h2");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM reinitialisations"), "0");
  EXPECT_EQ(s->ChangerMotDePasseID(999, "h").error().message(), "compte introuvable");
  EXPECT_EQ(s->ChangerMotDePasse("x", "h").error().message(), "aucun compte \"x\"");

  // The password change closed the first session, so a new one is needed to see what the address
  // change does.
  ASSERT_TRUE(s->EcrireSession("k2", session(c->ID, maintenant, maintenant)));
  // This invitation waits for the very address the account is about to take, and must disappear
  // with the change.
  ASSERT_TRUE(s->Inviter(invitation("nouvelle@exemple.fr", "dsi", 0, maintenant + 60), "e"));
  auto e = s->ChangerEmail(c->ID, " Nouvelle@Exemple.fr ");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Email, "nouvelle@exemple.fr");
  EXPECT_EQ(e->GoogleSub, "");
  // In SQL a NULL on either side makes the whole concatenation NULL, so this also shows that the
  // Google link was reset to an empty text.
  EXPECT_EQ(valeur(*s, "SELECT email || '|' || google_sub FROM comptes"), "nouvelle@exemple.fr|");
  // The two counts are strings joined end to end: "00" means zero sessions and zero invitations.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sessions") + valeur(*s, "SELECT COUNT(*) FROM invitations"), "00");
  EXPECT_EQ(s->ChangerEmail(c->ID, "").error().message(), "indiquez l'adresse e-mail");
  EXPECT_EQ(s->ChangerEmail(999, "a@b.fr").error().message(), "aucun compte \"999\"");
  ASSERT_TRUE(s->AjouterCompteEmail("autre@exemple.fr", "", "dsi", "h", ""));
  EXPECT_EQ(s->ChangerEmail(c->ID, "AUTRE@exemple.fr").error().message(), "un compte autre@exemple.fr existe déjà");

  // The address change emptied the link, so "sub-2" is accepted. The second call reports success
  // too but does not replace a link already in place.
  ASSERT_TRUE(s->LierGoogle(c->ID, "sub-2"));
  ASSERT_TRUE(s->LierGoogle(c->ID, "sub-3"));
  EXPECT_EQ((*s->CompteParID(c->ID))->GoogleSub, "sub-2");
  ASSERT_TRUE(s->NoterConnexion(c->ID));
  EXPECT_GE((*s->CompteParID(c->ID))->Connexion, maintenant);
}

TEST_F(Comptes, InvitationsExpiryReplacementAndAcceptance) {
  auto s = ouvrir();
  const std::int64_t t = std::time(nullptr);
  ASSERT_TRUE(s->Inviter(invitation("Vieille@exemple.fr", "paie", t - 100, t - 1), "d0"));
  // An expired invitation is hidden from the lookup by address but stays in the administrator's
  // list until it is replaced or removed.
  EXPECT_FALSE(*s->InvitationDe("vieille@exemple.fr"));
  ASSERT_EQ(s->Invitations()->size(), 1u);
  ASSERT_TRUE(s->Inviter(invitation("vieille@exemple.fr", "dsi", t, t + 60, "Paul"), "d1"));
  // One try is counted before the address is invited again, so that the zero read below proves the
  // new invitation restarts the count.
  ASSERT_TRUE(s->EssaiInvitation("vieille@exemple.fr", 5));
  ASSERT_TRUE(s->Inviter(invitation("vieille@exemple.fr", "dsi", t, t + 60, "Paul"), "d2"));
  auto i = s->InvitationDe(" VIEILLE@exemple.fr");
  ASSERT_TRUE(i && *i);
  EXPECT_EQ((*i)->second, "d2");
  EXPECT_EQ((*i)->first.Essais, 0);
  EXPECT_FALSE((*i)->first.Envoye);
  ASSERT_TRUE(s->NoterEnvoi("vieille@exemple.fr"));
  EXPECT_TRUE((*s->InvitationDe("vieille@exemple.fr"))->first.Envoye);

  // The proposed name is taken: the account is named after its address.
  ASSERT_TRUE(s->AjouterCompte("paul", "admin", "h"));
  // The name passed here is free, yet it is not used: the invitation's own name "Paul" comes
  // first, and as "paul" is taken the address serves instead. The role also comes from the
  // invitation.
  auto c = s->AccepterInvitation("vieille@exemple.fr", "Ignoré", "h", "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Nom, "vieille@exemple.fr");
  EXPECT_EQ(c->Role, "dsi");
  EXPECT_TRUE(s->Invitations()->empty());
  EXPECT_EQ(s->AccepterInvitation("vieille@exemple.fr", "x", "h", "").error().message(),
            "aucune invitation en attente pour cette adresse");

  ASSERT_TRUE(s->Inviter(invitation("b@exemple.fr", "paie", t, t + 60), "d"));
  // With a maximum of 5, four tries leave the invitation usable and the fifth ends it. Nothing is
  // then left to cancel, hence the false from AnnulerInvitation.
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(s->EssaiInvitation("b@exemple.fr", 5));
  EXPECT_TRUE(*s->InvitationDe("b@exemple.fr"));
  ASSERT_TRUE(s->EssaiInvitation("b@exemple.fr", 5));
  EXPECT_FALSE(*s->InvitationDe("b@exemple.fr"));
  EXPECT_FALSE(*s->AnnulerInvitation("b@exemple.fr"));
  ASSERT_TRUE(s->Inviter(invitation("b@exemple.fr", "paie", t, t + 60), "d"));
  EXPECT_TRUE(*s->AnnulerInvitation("b@exemple.fr"));
}

TEST_F(Comptes, ReservedAttemptsGrantExactlyTheMaximum) {
  {
    auto s = ouvrir();
    const std::int64_t t = std::time(nullptr);
    ASSERT_TRUE(s->Inviter(invitation("b@exemple.fr", "paie", t, t + 60), "d"));
  }
  std::atomic<int> accordes = 0, erreurs = 0;
  {
    // Twenty threads share four handles, five on each, so the tries compete both within one
    // connection and between connections.
    std::vector<std::unique_ptr<Store>> poignees;
    for (int i = 0; i < 4; ++i) poignees.push_back(ouvrir());
    std::barrier depart(20);
    // Declared after the handles and the barrier, so destroyed first: the threads are joined
    // before what they use goes away.
    std::vector<std::jthread> fils;
    for (int i = 0; i < 20; ++i)
      fils.emplace_back([&, i] {
        depart.arrive_and_wait();
        auto r = poignees[i % 4]->ReserverEssaiInvitation("B@exemple.fr", 5);
        if (!r) ++erreurs;
        else if (*r) ++accordes;
      });
  }
  EXPECT_EQ(erreurs, 0);
  // Of twenty tries five are granted and fifteen refused. A refusal is a normal answer, not an
  // error, even when the lock is contended.
  EXPECT_EQ(accordes, 5);
  auto s = ouvrir();
  EXPECT_TRUE(s->Invitations()->empty());  // spent, then removed by a refused try

  // A right code gives its attempt back.
  const std::int64_t t = std::time(nullptr);
  auto c = s->AjouterCompte("Claire", "dsi", "h");
  ASSERT_TRUE(s->PoserReinitialisation(c->ID, "e", t + 60));
  // Four tries are reserved and one is given back, which leaves three. Two more reach the maximum
  // of 5, and the next is refused.
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(*s->ReserverEssaiReinitialisation(c->ID, 5));
  ASSERT_TRUE(s->RendreEssaiReinitialisation(c->ID));
  EXPECT_TRUE(*s->ReserverEssaiReinitialisation(c->ID, 5));
  EXPECT_TRUE(*s->ReserverEssaiReinitialisation(c->ID, 5));
  EXPECT_FALSE(*s->ReserverEssaiReinitialisation(c->ID, 5));
  EXPECT_EQ(*s->Reinitialisation(c->ID), "");
}

TEST_F(Comptes, CodesAreUsedOnceAndExpire) {
  auto s = ouvrir();
  const std::int64_t t = std::time(nullptr);
  auto c = s->AjouterCompte("Claire", "dsi", "h");
  ASSERT_TRUE(c);
  EXPECT_EQ(*s->Reinitialisation(c->ID), "");
  ASSERT_TRUE(s->PoserReinitialisation(c->ID, "e1", t + 60));
  EXPECT_EQ(*s->Reinitialisation(c->ID), "e1");
  // A wrong value does not use up the code: the right one still works just after, but only once.
  EXPECT_FALSE(*s->ConsommerReinitialisation(c->ID, "e2"));
  EXPECT_TRUE(*s->ConsommerReinitialisation(c->ID, "e1"));
  EXPECT_FALSE(*s->ConsommerReinitialisation(c->ID, "e1"));

  // A code can be stored already expired. It is then neither accepted nor returned, and its row is
  // gone once these calls have run.
  ASSERT_TRUE(s->PoserReinitialisation(c->ID, "e3", t - 1));
  EXPECT_FALSE(*s->ConsommerReinitialisation(c->ID, "e3"));
  EXPECT_EQ(*s->Reinitialisation(c->ID), "");
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM reinitialisations"), "0");

  ASSERT_TRUE(s->PoserReinitialisation(c->ID, "e4", t + 60));
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(s->EssaiReinitialisation(c->ID, 5));
  EXPECT_EQ(*s->Reinitialisation(c->ID), "e4");
  ASSERT_TRUE(s->EssaiReinitialisation(c->ID, 5));
  EXPECT_EQ(*s->Reinitialisation(c->ID), "");
}

TEST_F(Comptes, SettingsAndSessions) {
  auto s = ouvrir();
  EXPECT_EQ(*s->Reglage("courrier"), "");
  ASSERT_TRUE(s->PoserReglage("courrier", "{}"));
  EXPECT_EQ(*s->Reglage("courrier"), "{}");
  // Storing an empty value removes the row, so an emptied setting and one never set read the same.
  ASSERT_TRUE(s->PoserReglage("courrier", ""));
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM reglages"), "0");

  auto c = s->AjouterCompte("Claire", "paie", "h");
  ASSERT_TRUE(c);
  const std::int64_t t = std::time(nullptr);
  ASSERT_TRUE(s->EcrireSession("longue", session(c->ID, t - 29 * 86400, t, true)));
  // A short session lasts 12 hours (43200 s), so one begun 13 hours ago has already expired and is
  // gone after these writes. The long one, 29 days old, is still within its 30 days (2592000 s).
  ASSERT_TRUE(s->EcrireSession("courte", session(c->ID, t - 13 * 3600, t)));
  ASSERT_TRUE(s->EcrireSession("neuve", session(c->ID, t, t)));
  // The inner query sorts the keys, so that the joined text does not depend on the order of the
  // rows.
  EXPECT_EQ(valeur(*s, "SELECT group_concat(cle, ',') FROM (SELECT cle FROM sessions ORDER BY cle)"), "longue,neuve");
  EXPECT_EQ(valeur(*s, "SELECT expire - debut FROM sessions WHERE cle = 'neuve'"), "43200");
  EXPECT_EQ(valeur(*s, "SELECT expire - debut FROM sessions WHERE cle = 'longue'"), "2592000");

  // Only the last-seen time moves: the start stays at t, so activity does not shift the point the
  // duration is counted from.
  ASSERT_TRUE(s->ToucherSession("neuve", t + 5));
  auto l = s->LireSession("neuve");
  ASSERT_TRUE(l && *l);
  // The helper set no name or role; both come from the account when the session is read.
  EXPECT_EQ((*l)->Nom, "Claire");
  EXPECT_EQ((*l)->Role, "paie");
  EXPECT_EQ((*l)->Vu, t + 5);
  EXPECT_EQ((*l)->Debut, t);
  EXPECT_TRUE((*s->LireSession("longue"))->Longue);
  ASSERT_TRUE(s->SupprimerSession("neuve"));
  EXPECT_FALSE(*s->LireSession("neuve"));

  // A session whose account is gone is not found.
  ASSERT_TRUE(s->AjouterCompte("Admin", "admin", "h"));
  ASSERT_TRUE(s->SupprimerCompte("Claire"));
  // Written in raw SQL to get a session without an account. Its expiry lies far ahead, so the
  // missing account is the only reason left for not finding it.
  sqlBrut(chemin(), "INSERT INTO sessions (cle, compte_id, debut, vu, expire) VALUES ('orpheline', 99, 1, 1, 9999999999)");
  EXPECT_FALSE(*s->LireSession("orpheline"));
  ASSERT_TRUE(s->SupprimerSessionsCompte(99));
  // Zero also shows that the session "longue" went with Claire's account, since the call just
  // above concerns account 99.
  EXPECT_EQ(valeur(*s, "SELECT COUNT(*) FROM sessions"), "0");
}

}  // namespace
}  // namespace sorvane::store
