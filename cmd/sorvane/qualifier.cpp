// The "qualifier" command over the driver's qualification run.
#include "qualifier.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <malloc.h>

#include "pilote/pilote.h"
#include "pilote/qualification.h"
#include "qualif/qualif.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::cmd {

// Turns the command line into the options of one qualification run, lets the driver carry it out
// over the opened index, then prints the figures it returns. Settings are layered: flags are read
// first, the environment supplies a missing key, and the policy is complete before it is copied
// into the options. Presence of a key decides the announcement and whether the cost line appears.
// A failure at any stage returns early, and the index is closed by a guard on the way out.
Fin cmdQualifier(Contexte& c, std::span<const std::string> args) {
  Drapeaux d("qualifier");
  std::string& index = d.texte("index", std::string(kIndexParDefaut), "fichier d'index");
  std::string& cle = d.texte("cle", "", "clé API Dov (sinon SORVANE_DOV_CLE)");
  std::string& url = d.texte("url", "", "URL de l'API Dov");
  double& seuil = d.decimal("seuil", 0, "seuil de certitude (0 = celui de la politique)");
  std::int64_t& extrait = d.entier("extrait", 4000, "taille de l'extrait de texte, en caractères");
  std::string& fichierPolitique = d.texte("politique", "", "fichier JSON de politique de rétention");
  std::int64_t& parallele = d.entier("parallele", 8, "nombre de fichiers traités de front");
  std::int64_t& groupe = d.entier("groupe", 2000, "nombre de fichiers gardés en mémoire à la fois");
  bool& incremental = d.booleen("incremental", false,
                                "ne qualifier que ce que la dernière analyse a trouvé nouveau, modifié, renommé ou "
                                "déplacé ; rien à faire n'est pas une erreur");
  if (auto r = d.analyser(args, c.erreurs); !r) return std::unexpected(Echec(r.error()));
  // The flag wins over the environment variable; with neither, the key stays empty and the local
  // classifier is announced.
  if (cle.empty())
    if (const char* e = std::getenv("SORVANE_DOV_CLE")) cle = e;

  auto s = ouvrir(c, index);
  if (!s) return std::unexpected(Echec(s.error()));
  // Declared right after the opening, so each return below closes the index, error returns
  // included; a failure of the closing is dropped.
  struct Fermeture {
    store::Store& s;
    ~Fermeture() { (void)s.Fermer(); }
  } fermeture{**s};

  rules::Politique politique = rules::PolitiqueParDefaut();
  // A policy file that fails to load ends the command rather than falling back to the default
  // policy.
  if (!fichierPolitique.empty()) {
    rules::PolitiqueLue lue = rules::ChargerPolitiqueFichier(fichierPolitique);
    if (lue.erreur) return std::unexpected(Echec(*lue.erreur));
    politique = std::move(lue.politique);
  }
  // Applied last, so a positive --seuil overrides the default policy and the file alike; zero or a
  // negative value leaves the policy's own threshold.
  if (seuil > 0) politique.SeuilCertitude = seuil;

  if (!cle.empty()) {
    c.sortie << "Qualification par Dov, " << parallele << " fichiers de front.\n";
  } else {
    c.sortie << "Aucune clé Dov : qualification par le classifieur local.\n";
    // The warning depends on the final threshold, wherever it came from: 0.8 prints as 80 %, while
    // exactly 0.75 prints nothing.
    if (politique.SeuilCertitude > 0.75)
      c.sortie << "  Le classifieur local ne dépasse jamais 75 % de certitude, et votre seuil est\n"
               << fmt::format("  à {:.0f} % : les documents texte partiront tous en « à décider ». C'est voulu —\n",
                              politique.SeuilCertitude * 100)
               << "  sans vrai classifieur, on ne décide pas d'archiver à votre place.\n";
  }
  c.sortie << std::flush;

  pilote::OptionsQualification o;
  o.Cle = cle;
  o.URL = url;
  o.Politique = politique;
  // Clamps before narrowing to int, so a huge value cannot wrap: 5000000000 becomes 16777216 (1 <<
  // 24), -50 becomes -1, and 0 passes through unchanged.
  auto borne = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, -1, 1 << 24)); };
  o.Extrait = borne(extrait);
  // A tighter ceiling than for the other sizes: asking for 1000 files at once gives 256.
  o.Parallele = std::min(borne(parallele), 256);
  o.Groupe = borne(groupe);
  o.Incremental = incremental;
  auto progres = [&c](const taches::Avancement& a) { avancement(c, "  {}", a.Detail); };
  // The workers' allocators grow their heaps 32 MiB at a time rather than page by
  // page: each growth changes the process's mappings under a lock that stops
  // every other worker's page faults; and those heaps, this thread's with them,
  // are backed by huge pages, a fault for 2 MiB rather than for 4 KiB. The
  // command's process ends with the run.
  (void)::mallopt(M_TOP_PAD, 32 << 20);
  pilote::TasEnGrandesPages();
  // A default-constructed stop token has no stop state, so no stop can be requested through it.
  pilote::FinQualification fin = pilote::Qualifier(std::stop_token{}, **s, progres, o);
  if (!fin.erreur) return std::unexpected(Echec(fin.erreur.error()));
  finAvancement(c);

  const auto& r = fin.resultat;
  // A full run prints its summary even with nothing seen; an incremental run that saw nothing
  // takes the short message at the end and still succeeds.
  if (!incremental || r.Vus > 0) {
    // Rounds to the nearest second, ties going to the even one: 1.6 s gives 2 s and 2.5 s gives 2
    // s.
    const auto secondes = std::chrono::round<std::chrono::seconds>(r.Duree);
    c.sortie << "Qualification terminée en " << texte::duree(secondes) << ".\n";
    c.sortie << "  Qualifiés " << r.Qualifies << " · Données personnelles " << r.Sensibles << " · Sans texte "
             << r.NonExtraits << " · Échecs " << r.Echecs << "\n";
    if (!cle.empty())
      c.sortie << fmt::format("  Appels à Dov {} · Jetons {} · Coût estimé {:.2f} ${}\n", r.Appels, r.Jetons,
                              qualif::Dollars(r.Jetons), r.Plafond ? " · Plafond atteint" : "");
    if (r.Rattaches > 0)
      c.sortie << "  " << r.Rattaches << " fichiers rattachés à un dossier d'application par héritage.\n";
    // The same count reads in two ways: files held back when the policy blocks on a lone IBAN,
    // files qualified all the same when it does not.
    if (r.IbanSeul > 0) {
      const std::string_view s = pluriel(r.IbanSeul);
      if (politique.IBANSeulBloque)
        c.sortie << fmt::format("  Dont {} retenu{} sur un IBAN seul, sans rien de personnel autour : ce sont\n",
                                r.IbanSeul, s)
                 << "  très probablement des factures fournisseurs. Pour les rendre archivables,\n"
                 << "  mettez « iban_seul_bloque » à faux dans votre politique.\n";
      else
        c.sortie << fmt::format("  {} fichier{} porte{} un IBAN seul (factures fournisseurs) et a été qualifié\n",
                                r.IbanSeul, s, s)
                 << "  malgré tout, comme votre politique le demande.\n";
    }
  } else {
    c.sortie << "Rien de nouveau depuis la dernière analyse.\n";
  }
  c.sortie << std::flush;
  return {};
}

}  // namespace sorvane::cmd
