/*
 * Gives a batch of files their verdicts by passing it through an ordered list of steps, where a
 * step sees just the cases still open and sets a verdict on those it can settle. Construire picks
 * the steps and Qualifier runs them, then settles what is left locally and tallies the sources.
 * The steps that pay go through Demander, which spreads the cases over threads, calls un for each
 * and writes the answers to memory under two kinds of key. They share one Interrogateur, whose
 * count of committed tokens holds the cap across the steps.
 */
#include "qualif/qualif.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <openssl/sha.h>
#include <set>
#include <thread>
#include <tuple>

#include "folder/folder.h"
#include "rules/rules.h"
#include "texte/texte.h"

namespace sorvane::qualif {

namespace {

// Both directions of the conversion use this rate, so a cap set in dollars and a tally shown in
// dollars agree.
constexpr double kDollarsParMillion = 0.042;

// Entries must be lower case and without accents, because Gabarit lowers the name and strips its
// accents before the lookup. An accented entry would not match.
const std::set<std::string, std::less<>>& motsGeneriques() {
  static const std::set<std::string, std::less<>> m = {
      "scan", "scanne", "numerisation", "img",   "image",   "dsc",     "dscn",     "photo", "doc",  "document",
      "documents", "fichier", "file",   "copie", "copy",    "nouveau", "new",      "sans",  "untitled", "capture",
      "pdf",  "txt",    "docx",         "xlsx",  "version", "brouillon", "draft",  "test",  "essai", "divers"};
  return m;
}

std::string joindre(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

// The label comes from the local classifier in every use; the source passed in tells why no paid
// answer was used: no stake, cap reached or no step left.
Verdict local(const Cas& c, Source source) {
  const model::ReponseQualification r = dov::QualifierLocal(c.Demande);
  return {r.Etiquette, r.Certitude, std::move(source), 0};
}

// ---- The five steps -----------------------------------------------------------

class EtapeExtension : public Etape {
 public:
  std::string Nom() const override { return "extension"; }
  Resultat<void> Trancher(std::stop_token, const std::vector<Cas*>& ouverts) override {
    for (Cas* c : ouverts) {
      // A file with extractable text stays open here, whatever its extension, since its content
      // can still tell its nature.
      if (c->F.Extractible || !model::NaturesSansTexte().contains(c->F.Lecture)) continue;
      auto [r, decide] = dov::NatureSansTexte(c->Demande);
      // When no nature is decided the case stays open and goes on to the next steps.
      if (decide) c->Verdict_ = Verdict{r.Etiquette, r.Certitude, "extension", 0};
    }
    return {};
  }
};

class EtapeSansEnjeu : public Etape {
 public:
  EtapeSansEnjeu(rules::Politique p, model::Temps maintenant, rules::Duree horizon)
      : politique_(std::move(p)), maintenant_(maintenant), horizon_(horizon) {}
  std::string Nom() const override { return "sans_enjeu"; }
  Resultat<void> Trancher(std::stop_token, const std::vector<Cas*>& ouverts) override {
    // A false NatureDecide means the nature would not change the outcome, so a local label is
    // enough and the case does not reach the steps that pay.
    for (Cas* c : ouverts)
      if (!politique_.NatureDecide(c->F, c->Dossier, maintenant_, horizon_, dov::Natures()))
        c->Verdict_ = local(*c, "sans_enjeu");
    return {};
  }

 private:
  rules::Politique politique_;
  model::Temps maintenant_;
  rules::Duree horizon_;
};

// Looks up earlier answers for the whole batch in one read. The interrogator is borrowed, not
// owned, and must outlive the chain.
class EtapeRepris : public Etape {
 public:
  explicit EtapeRepris(Interrogateur* it) : it_(it) {}
  std::string Nom() const override { return "memoire"; }
  Resultat<void> Trancher(std::stop_token, const std::vector<Cas*>& ouverts) override {
    if (!it_->Memoire_) return {};
    std::vector<std::string> cles;
    // Kept in the same order as the open cases, so that index i links a case to its two keys after
    // the read.
    std::vector<std::pair<std::string, std::optional<std::string>>> parCas;
    for (Cas* c : ouverts) {
      std::string requete = it_->Client.Empreinte(c->Demande);
      auto contenu = CleDoublon(it_->Client, c->Demande);
      // The fingerprint is copied here before it is moved into parCas below; swapping the two
      // would push an empty key.
      cles.push_back(requete);
      if (contenu) cles.push_back(*contenu);
      parCas.emplace_back(std::move(requete), std::move(contenu));
    }
    auto lu = it_->Memoire_->LireMemoire(cles);
    if (!lu) return std::unexpected(lu.error());
    for (std::size_t i = 0; i < ouverts.size(); ++i) {
      const auto& [requete, contenu] = parCas[i];
      // The exact request is tried before the content key. A content hit comes from another
      // request with the same text, hence the source "doublon" and no support.
      if (auto s = lu->find(requete); s != lu->end()) {
        const model::Souvenir& m = s->second;
        // Demander stores an empty source for paid answers, so whatever is not "dossier" reads
        // back as "dov".
        ouverts[i]->Verdict_ = Verdict{m.Etiquette, m.Certitude, m.Source == "dossier" ? "dossier" : "dov", m.Appui};
      } else if (contenu) {
        if (auto d = lu->find(*contenu); d != lu->end())
          ouverts[i]->Verdict_ = Verdict{d->second.Etiquette, d->second.Certitude, "doublon", 0};
      }
    }
    return {};
  }

 private:
  Interrogateur* it_;
};

// Groups files by folder, extension and name pattern, pays for a small sample of each group, and
// extends the label to the rest when the sample agrees with enough certainty.
class EtapeParDossier : public Etape {
 public:
  EtapeParDossier(Interrogateur* it, rules::Politique p) : it_(it), politique_(std::move(p)) {}
  std::string Nom() const override { return "dossier"; }
  Resultat<void> Trancher(std::stop_token arret, const std::vector<Cas*>& ouverts) override {
    using Cle = std::tuple<std::string, std::string, std::string>;
    std::vector<std::pair<Cle, std::vector<Cas*>>> groupes;
    // Maps a key to its place in groupes, so groups are asked in the order they first appear and
    // not in key order.
    std::map<Cle, std::size_t> rang;
    for (Cas* c : ouverts) {
      std::string g = Gabarit(c->F.Nom);
      // Without a pattern, the name says nothing about likeness, so the file is left to the last
      // step.
      if (g.empty()) continue;
      Cle k{rules::normaliser(c->F.Dossier), texte::minuscules(c->F.Extension), std::move(g)};
      auto [it, nouveau] = rang.try_emplace(k, groupes.size());
      if (nouveau) groupes.push_back({k, {}});
      groupes[it->second].second.push_back(c);
    }
    // Rounded so that 0.7 + 0.1 reads 0.8 and not 0.7999...
    const double t = std::max(std::round((politique_.SeuilCertitude + 0.1) * 1e9) / 1e9, 0.9);
    for (auto& [cle, groupe] : groupes) {
      // Groups under 8 files are left open, and the last step asks about their files.
      if (groupe.size() < 8) continue;
      const std::vector<Cas*> echantillon = Echantillon(groupe);
      auto [reponses, err] = it_->Demander(arret, echantillon);
      if (err) return std::unexpected(*err);
      bool accord = true;
      // Lowest certainty in the sample, which the extended files inherit: answers at 0.97, 0.93
      // and 0.95 give them 0.93.
      double plancher = 1;
      std::string etiquette;
      for (std::size_t i = 0; i < echantillon.size(); ++i) {
        const Reponse& r = reponses[i];
        if (r.Err) {
          accord = false;
          // A case refused by the cap stays open, so the last step takes it up and can fall back
          // on its local label. Other failures are settled here and not asked again in this pass.
          if (!r.Err->est(Genre::plafond)) echantillon[i]->Verdict_ = Verdict{"autre", 0, "echec", 0};
          continue;
        }
        echantillon[i]->Verdict_ = Verdict{r.Etiquette, r.Certitude, "dov", 0};
        // If the first answer failed, accord is already false, so the empty label it leaves does
        // no harm.
        if (i == 0) etiquette = r.Etiquette;
        // The bar t is 0.1 above the policy's threshold and at least 0.9: 0.7 gives 0.9, while
        // 0.85 gives 0.95, so an answer at 0.94 breaks the agreement.
        if (r.Etiquette != etiquette || r.Certitude < t) accord = false;
        plancher = std::min(plancher, r.Certitude);
      }
      std::vector<model::Souvenir> souvenirs;
      if (accord) {
        const int appui = static_cast<int>(echantillon.size());
        for (Cas* c : groupe) {
          // Skips the sampled cases, which already carry their own answers.
          if (c->Verdict_) continue;
          const std::string l = dov::QualifierLocal(c->Demande).Etiquette;
          // A local "autre" does not contradict the sample. Another local nature does, so that
          // file stays open for a call of its own.
          if (l != etiquette && l != "autre") continue;
          c->Verdict_ = Verdict{etiquette, plancher, "dossier", appui};
          // Stored under the request fingerprint alone, without a content key, so this deduced
          // label is not offered to copies as a "doublon".
          souvenirs.push_back({it_->Client.Empreinte(c->Demande), etiquette, plancher, "dossier", appui});
        }
      }
      if (it_->Memoire_)
        if (auto r = it_->Memoire_->EcrireMemoire(souvenirs); !r) return r;
    }
    return {};
  }

 private:
  Interrogateur* it_;
  rules::Politique politique_;
};

// Last step: gathers the open cases into families of like requests, pays for one head per family
// and shares its answer.
class EtapeInterroger : public Etape {
 public:
  EtapeInterroger(Interrogateur* it, bool chacun) : it_(it), chacun_(chacun) {}
  std::string Nom() const override { return "dov"; }
  Resultat<void> Trancher(std::stop_token arret, const std::vector<Cas*>& ouverts) override {
    struct Famille {
      Cas* tete;
      std::vector<Cas*> autres;
    };
    std::vector<Famille> familles;
    std::map<std::string, std::size_t> rang;
    for (std::size_t i = 0; i < ouverts.size(); ++i) {
      Cas* c = ouverts[i];
      std::string cle;
      if (chacun_) {
        // The index is unique, so each case forms its own family and gets its own call.
        cle = std::to_string(i);
      } else if (auto d = CleDoublon(it_->Client, c->Demande)) {
        cle = *d;
      } else {
        // Extracts too short for a content key merge only on an equal request fingerprint.
        cle = it_->Client.Empreinte(c->Demande);
      }
      auto [it, nouveau] = rang.try_emplace(cle, familles.size());
      if (nouveau) familles.push_back({c, {}});
      else familles[it->second].autres.push_back(c);
    }
    std::vector<Cas*> tetes;
    for (const auto& f : familles) tetes.push_back(f.tete);
    // Heads are sent in family order, so answer i belongs to family i.
    auto [reponses, err] = it_->Demander(arret, tetes);
    if (err) return std::unexpected(*err);
    for (std::size_t i = 0; i < familles.size(); ++i) {
      const Reponse& r = reponses[i];
      Famille& f = familles[i];
      if (r.Err) {
        const bool plafond = r.Err->est(Genre::plafond);
        f.tete->Verdict_ = plafond ? local(*f.tete, "plafond") : Verdict{"autre", 0, "echec", 0};
        // Under the cap, each copy gets its own local label; after any other failure, the whole
        // family is marked "echec".
        for (Cas* c : f.autres) c->Verdict_ = plafond ? local(*c, "plafond") : Verdict{"autre", 0, "echec", 0};
        continue;
      }
      f.tete->Verdict_ = Verdict{r.Etiquette, r.Certitude, "dov", 0};
      // Copies with the head's fingerprint made the very same request and count as "dov"; those
      // sharing just the content key count as "doublon".
      const std::string cleTete = f.autres.empty() ? "" : it_->Client.Empreinte(f.tete->Demande);
      for (Cas* c : f.autres)
        c->Verdict_ = Verdict{r.Etiquette, r.Certitude,
                              it_->Client.Empreinte(c->Demande) == cleTete ? "dov" : "doublon", 0};
    }
    return {};
  }

 private:
  Interrogateur* it_;
  bool chacun_;
};

}  // namespace

// ---- Tally ------------------------------------------------------------------------

void Bilan::Compter(Bilan* b, std::string_view source) {
  if (!b) return;
  std::lock_guard l(b->m_);
  b->c_.Sources[std::string(source)]++;
}

void Bilan::appel(std::int64_t jetons) {
  // The lock is needed because the workers of Demander report their calls concurrently.
  std::lock_guard l(m_);
  c_.Appels++;
  c_.Jetons += jetons;
}

void Bilan::plafondAtteint() {
  std::lock_guard l(m_);
  c_.Plafond = true;
}

Bilan::Copie Bilan::copie() const {
  std::lock_guard l(m_);
  return c_;
}

// The qualif:: prefix is required: inside the class, a plain Dollars finds the member, which takes
// no argument.
double Bilan::Dollars() const { return qualif::Dollars(copie().Jetons); }

double Dollars(std::int64_t jetons) { return static_cast<double>(jetons) * kDollarsParMillion / 1e6; }

std::int64_t PlafondJetons(double dollars) {
  const double j = dollars / kDollarsParMillion * 1e6;
  if (!std::isfinite(j) || j <= 0) return 0;
  // Converting a double beyond the integer range is undefined, so values near the limit, about
  // 9.22e18, are replaced by the maximum.
  if (j >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(j);
}

Erreur ErrPlafond() { return Erreur(std::string(kErrPlafond), Genre::plafond); }

// ---- Keys, patterns and samples ---------------------------------------------------

std::optional<std::string> CleDoublon(const dov::Client& c, const model::DemandeQualification& d) {
  // The text is cut before hashing, so files that differ only past the cut share a key.
  const std::string coupe = dov::Couper(d.Extrait, c.ExtraitMax > 0 ? c.ExtraitMax : 1500);
  if (texte::largeur(coupe) < 200) return std::nullopt;
  std::string donnees = c.Modele;
  // Zero bytes separate the fields, so that "ab" then "c" does not hash like "a" then "bc". The
  // model and consigne version are included, so changing either makes old entries miss. The folder
  // is left out, which lets copies in different folders match.
  donnees.push_back('\0');
  donnees += dov::kVersionConsigne;
  donnees.push_back('\0');
  donnees += joindre(d.Etiquettes, ",");
  donnees.push_back('\0');
  donnees += texte::minuscules(d.Nom);
  donnees.push_back('\0');
  donnees += texte::minuscules(d.Extension);
  donnees.push_back('\0');
  donnees += coupe;
  unsigned char h[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(donnees.data()), donnees.size(), h);
  return "d:" + texte::hexa(h, sizeof h);
}

std::string Gabarit(std::string_view nom) {
  const auto barre = nom.rfind('/');
  const auto point = nom.rfind('.');
  // A dot counts as the start of an extension only after the last slash, so "dossier.v2/Contrat"
  // loses nothing.
  if (point != std::string_view::npos && (barre == std::string_view::npos || point > barre)) nom = nom.substr(0, point);
  const std::string bas = texte::minuscules(nom);
  std::string lettres;
  int n = 0;
  std::size_t i = 0;
  while (i < bas.size()) {
    const std::size_t debut = i;
    const std::int32_t cp = texte::decoder(bas, i);
    // Accepts a to z and the lower-case accented letters of Latin-1, leaving out 0xF7, the
    // division sign. The first other character ends the pattern: "facture_2024_03" gives
    // "facture".
    const bool lettre = (cp >= 'a' && cp <= 'z') || (cp >= 0xE0 && cp <= 0xFF && cp != 0xF7);
    if (!lettre) break;
    lettres.append(bas, debut, i - debut);
    ++n;
  }
  // Counts letters and not bytes: "été" passes with three letters, although it takes five bytes in
  // UTF-8.
  if (n < 3) return "";
  std::string g = dov::sansAccent(lettres);
  if (motsGeneriques().contains(g)) return "";
  return g;
}

std::vector<Cas*> Echantillon(const std::vector<Cas*>& groupe) {
  if (groupe.empty()) return {};
  std::vector<Cas*> tries = groupe;
  // Stable, so files with equal names keep their batch order and the same batch gives the same
  // sample.
  std::stable_sort(tries.begin(), tries.end(), [](const Cas* a, const Cas* b) { return a->F.Nom < b->F.Nom; });
  const std::size_t n = groupe.size() < 40 ? 3 : 5;
  std::vector<Cas*> e;
  const std::size_t dernier = tries.size() - 1;
  // Takes both ends and even steps between, with integer division: 8 cases give positions 0, 3 and
  // 7; 40 give 0, 9, 19, 29 and 39.
  for (std::size_t i = 0; i < n; ++i) e.push_back(tries[dernier * i / (n - 1)]);
  return e;
}

// ---- Paid calls ---------------------------------------------------------------------

Resultat<std::pair<std::string, double>> Interrogateur::un(std::stop_token arret, const Cas& c) {
  // Checked before anything is reserved or sent, so a sensitive extract does not leave even if a
  // step lets it through.
  if (c.F.Sensible) return std::unexpected(dov::ErrSensible());
  if (arret.stop_requested()) return echec("opération annulée", Genre::annule);
  const std::int64_t e = Client.EstimerJetons(c.Demande);
  {
    // Check and reservation share one lock, so two workers can't both claim the last tokens. With
    // a cap of 1000 and 900 committed, a first estimate of 80 passes and a second is refused.
    std::unique_lock l(m_);
    if (Plafond > 0 && engages_ + e > Plafond) {
      l.unlock();
      if (Bilan_) Bilan_->plafondAtteint();
      return std::unexpected(ErrPlafond());
    }
    engages_ += e;
  }
  Resultat<model::ReponseQualification> r =
      Moteur ? dov::QualifierArretable(*Moteur, arret, c.Demande)
             : Resultat<model::ReponseQualification>(echec("aucun classifieur"));
  if (!r) {
    std::lock_guard l(m_);
    // A failed call gives its reservation back and adds nothing to the tally.
    engages_ -= e;
    return std::unexpected(r.error());
  }
  const std::int64_t compte = r->Jetons > 0 ? r->Jetons : e;
  {
    std::lock_guard l(m_);
    // Swaps the estimate for the real count: reserved 800, used 950, adds 150.
    engages_ += compte - e;
  }
  if (Bilan_) Bilan_->appel(compte);
  return std::make_pair(r->Etiquette, r->Certitude);
}

std::pair<std::vector<Reponse>, std::optional<Erreur>> Interrogateur::Demander(std::stop_token arret,
                                                                              const std::vector<Cas*>& cas) {
  // Sized in advance so each worker writes to its own slot without a lock.
  std::vector<Reponse> reponses(cas.size());
  // A fixed pool of workers takes the cases in turn: at most Parallele calls at once.
  const std::size_t places = static_cast<std::size_t>(Parallele > 0 ? Parallele : 8);
  std::atomic<std::size_t> suivant{0};
  auto travailler = [&] {
    for (std::size_t i; (i = suivant.fetch_add(1)) < cas.size();) {
      try {
        auto r = un(arret, *cas[i]);
        if (r) {
          reponses[i].Etiquette = r->first;
          reponses[i].Certitude = r->second;
        } else {
          reponses[i].Err = r.error();
        }
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the program, so it becomes the error of this one
        // case.
        reponses[i].Err = Erreur(std::string("appel à Dov : ") + e.what());
      }
    }
  };
  {
    std::vector<std::jthread> ouvriers;
    const std::size_t n = std::min(places, cas.size());
    // Starts at 1 because the calling thread works too: 8 places mean 7 threads. Leaving the block
    // joins them, so the answers are complete when read below.
    for (std::size_t k = 1; k < n; ++k) ouvriers.emplace_back(travailler);
    if (n > 0) travailler();
  }
  std::vector<model::Souvenir> souvenirs;
  for (std::size_t i = 0; i < cas.size(); ++i) {
    // Failures are not remembered, so a later pass can ask again.
    if (reponses[i].Err) continue;
    souvenirs.push_back({Client.Empreinte(cas[i]->Demande), reponses[i].Etiquette, reponses[i].Certitude, "", 0});
    if (auto d = CleDoublon(Client, cas[i]->Demande))
      souvenirs.push_back({*d, reponses[i].Etiquette, reponses[i].Certitude, "", 0});
  }
  std::optional<Erreur> err;
  if (Memoire_)
    if (auto r = Memoire_->EcrireMemoire(souvenirs); !r) err = r.error();
  return {std::move(reponses), std::move(err)};
}

// ---- The chain ----------------------------------------------------------------------

Chaine Construire(const OptionsChaine& o) {
  Chaine c;
  c.Bilan_ = o.Bilan_;
  // Full mode skips the local steps and the memory lookup; without an interrogator it falls
  // through to the local chain.
  if (o.Complet && o.It) {
    c.Etapes.push_back(std::make_shared<EtapeInterroger>(o.It, true));
    return c;
  }
  c.Etapes.push_back(std::make_shared<EtapeExtension>());
  // The horizon is held between 0 and 73000 days, so a negative setting counts as 0.
  c.Etapes.push_back(std::make_shared<EtapeSansEnjeu>(o.Politique, o.Maintenant,
                                                      rules::kJour * std::clamp<std::int64_t>(
                                                                         o.Politique.Dov.HorizonJours, 0, 73000)));
  if (!o.It) return c;
  c.Etapes.push_back(std::make_shared<EtapeRepris>(o.It));
  if (o.Politique.Dov.ParDossier) c.Etapes.push_back(std::make_shared<EtapeParDossier>(o.It, o.Politique));
  c.Etapes.push_back(std::make_shared<EtapeInterroger>(o.It, false));
  return c;
}

Resultat<void> Chaine::Qualifier(std::stop_token arret, std::vector<Cas>& cas) const {
  for (const auto& etape : Etapes) {
    // Rebuilt before each step, so that a step gets no case already settled.
    std::vector<Cas*> ouverts;
    for (Cas& c : cas)
      if (!c.Verdict_) ouverts.push_back(&c);
    if (ouverts.empty()) break;
    // An error leaves before the tally, so a failed pass counts no sources.
    if (auto r = etape->Trancher(arret, ouverts); !r) return r;
  }
  for (Cas& c : cas)
    if (!c.Verdict_) c.Verdict_ = local(c, "local");
  for (const Cas& c : cas) Bilan::Compter(Bilan_, c.Verdict_->Source_);
  return {};
}

}  // namespace sorvane::qualif
