// Rebuilding the search index (`recherche::Reindexer`) of an inventory of
// 100 000 generated files (by default): French names with dates and people,
// folders of projects and years, a nature label, an extract of 4 000 bytes.
// The peer inserts, in the same run and on the same disk, the same five texts
// of every file (name, folder, no themes, nature label, extract) into a bare
// FTS5 table with the tokenizer and prefixes of the search table, 1 000 rows a
// transaction, each commit synced like the index's.
// Usage: bench_recherche [files] [folder] [extract bytes] [mode] [threads]
// The mode "complet" (the default) times `Reindexer`; "maj" times `MettreAJour`
// given every file (the complete build that a scan's close or a qualification
// makes: straight into the live tables up to 10 000 files, beside them above),
// on the given threads (4 by default). With SORVANE_EMPREINTE=1 the build's
// content is printed as a digest (every posting of the full-text index, the
// themes, the files' themes and periods), to compare two builds; with
// SORVANE_GARDER=1 the folder and its indexes are kept; with SORVANE_INDEX=<file>
// the inventory is a copy of that index rather than a generated one (the file
// count given is then ignored); SORVANE_TOURS=<n> rounds of both, medians.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recherche/recherche.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace sorvane;
using Horloge = std::chrono::steady_clock;

namespace {

const char* kMots[] = {"facture", "contrat",  "client",    "montant",   "échéance", "règlement", "prestation",
                       "société", "période",  "annexe",    "article",   "paiement", "livraison", "délai",
                       "bilan",   "rapport",  "réunion",   "commande",  "devis",    "signature", "fournisseur",
                       "budget",  "salarié",  "formation", "assurance", "sinistre", "chantier",  "planning"};
const char* kProjets[] = {"Atlas Lyon", "Boréal", "Cigogne Nantes", "Delta", "Érable Lille", "Fjord"};
const char* kPersonnes[] = {"Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit", "Durand"};
const char* kNatures[] = {"facture", "contrat", "courrier", "rapport", "devis", "bulletin de paie", "autre"};

double secondes(Horloge::time_point debut) { return std::chrono::duration<double>(Horloge::now() - debut).count(); }

int arreter(const std::string& quoi, const Erreur& e) {
  std::fprintf(stderr, "%s : %s\n", quoi.c_str(), e.message().c_str());
  return 1;
}

// FNV-1a over every row of the build's tables, the postings read through a
// vocabulary view of type 'instance' made for the digest.
Resultat<std::uint64_t> empreinte(const store::Store& s) {
  auto a = s.DB();
  if (auto r = a.executer("CREATE VIRTUAL TABLE temp.banc_postes USING fts5vocab(main, recherche_fts, 'instance')"); !r)
    return echec(r.error());
  std::uint64_t h = 1469598103934665603ULL;
  auto melanger = [&](std::string_view t) {
    for (unsigned char c : t) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xff) * 1099511628211ULL;
  };
  for (const char* sql :
       {"SELECT term, doc, col, offset FROM temp.banc_postes ORDER BY term, doc, col, offset",
        "SELECT id, hex(sz) FROM recherche_fts_docsize ORDER BY id",
        "SELECT cle, libelle, n, octets FROM recherche_themes ORDER BY cle",
        "SELECT fichier_id, cle FROM recherche_fichier_themes ORDER BY fichier_id, cle",
        "SELECT * FROM recherche_dates ORDER BY fichier_id",
        "SELECT cle, valeur FROM recherche_meta WHERE cle IN ('version', 'n', 'max') ORDER BY cle"}) {
    auto st = a.preparer(sql);
    if (!st) return echec(st.error());
    if (auto r = st->pourChaque([&] {
          for (int c = 0; c < st->colonnes(); ++c) melanger(st->texte(c));
        });
        !r)
      return echec(r.error());
  }
  if (auto r = a.executer("DROP TABLE temp.banc_postes"); !r) return echec(r.error());
  return h;
}

double mediane(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

// A generated inventory of `n` files with extracts of `taille` bytes.
Resultat<void> generer(const store::Store& st, int n, std::size_t taille) {
  std::mt19937 alea(7);
  auto un = [&](auto& t) { return t[std::uniform_int_distribution<std::size_t>(0, std::size(t) - 1)(alea)]; };
  std::vector<model::Fichier> fichiers;
  std::vector<std::string> extraits, natures;
  for (int i = 0; i < n; ++i) {
    model::Fichier f;
    const int annee = 2012 + i % 12, mois = 1 + i % 12;
    f.Dossier = std::string("/partage/Projets/") + un(kProjets) + "/" + std::to_string(annee);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d", annee, mois);
    f.Nom = std::string(un(kMots)) + " " + un(kPersonnes) + " " + date + " n" + std::to_string(i) + ".pdf";
    f.Chemin = f.Dossier + "/" + f.Nom;
    f.Extension = ".pdf";
    f.Taille = 20000 + i % 5000;
    fichiers.push_back(std::move(f));
    std::string t;
    while (t.size() < taille) t += std::string(un(kMots)) + " ";
    t.resize(taille);
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
    if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
    extraits.push_back(std::move(t));
    natures.push_back(un(kNatures));
  }
  for (std::size_t i = 0; i < fichiers.size(); i += 5000) {
    std::vector<model::Fichier> page(fichiers.begin() + static_cast<std::ptrdiff_t>(i),
                                     fichiers.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5000, fichiers.size())));
    if (auto r = st.EnregistrerFichiers(page); !r) return echec("inventaire", r.error());
  }
  auto tx = st.Debuter();
  if (!tx) return echec("transaction", tx.error());
  auto up = tx->acces().preparer("UPDATE fichiers SET extrait = ?, etiquette = ?, etat = 'qualifie' WHERE chemin = ?");
  if (!up) return echec("préparation", up.error());
  for (std::size_t i = 0; i < fichiers.size(); ++i) {
    up->lier(extraits[i], natures[i], fichiers[i].Chemin);
    if (auto r = up->executer(); !r) return echec("extrait", r.error());
  }
  return tx->valider();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path base = argc > 2 && argv[2][0] ? fs::path(argv[2]) : fs::path("/var/tmp") / ("sorvane-banc-recherche-" + std::to_string(::getpid()));
  const std::size_t taille = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 4000;
  const std::string mode = argc > 4 ? argv[4] : "complet";
  const int fils = argc > 5 ? std::atoi(argv[5]) : 4;
  const char* source = std::getenv("SORVANE_INDEX");
  const char* tours_ = std::getenv("SORVANE_TOURS");
  const int tours = tours_ ? std::atoi(tours_) : 1;
  if (n < 1 || (mode != "complet" && mode != "maj") || fils < 1 || tours < 1) {
    std::fputs("usage : bench_recherche [fichiers] [dossier] [octets d'extrait] [complet|maj] [fils]\n", stderr);
    return 2;
  }
  fs::remove_all(base);
  fs::create_directories(base);
  if (source) {
    // A copy of an existing index (its log too); the file count given is ignored.
    std::error_code ec;
    fs::copy_file(source, base / "index.db", ec);
    if (!ec && fs::exists(std::string(source) + "-wal"))
      fs::copy_file(std::string(source) + "-wal", base / "index.db-wal", ec);
    if (ec) {
      std::fprintf(stderr, "copie de %s : %s\n", source, ec.message().c_str());
      return 1;
    }
  }
  auto s = store::Ouvrir((base / "index.db").string());
  if (!s) return arreter("index", s.error());
  const store::Store& st = **s;
  if (!source)
    if (auto r = generer(st, n, taille); !r) return arreter("inventaire", r.error());

  // The texts of every file, for the peer, and their ids, for the update.
  std::vector<store::LigneAIndexer> textes;
  for (std::int64_t apres = 0;;) {
    auto page = st.LireAIndexer(apres, 5000, true);
    if (!page) return arreter("inventaire", page.error());
    if (page->empty()) break;
    apres = page->back().ID;
    for (auto& f : *page) textes.push_back(std::move(f));
  }
  n = static_cast<int>(textes.size());
  std::vector<std::int64_t> ids;
  double mo = 0;
  for (const auto& f : textes) {
    ids.push_back(f.ID);
    mo += static_cast<double>(f.Nom.size() + f.Dossier.size() + f.Etiquette.size() + f.Extrait.size());
  }
  mo /= 1e6;

  auto p = store::Ouvrir((base / "pair.db").string());
  if (!p) return arreter("index du pair", p.error());
  const store::Store& sp = **p;

  // Rounds of ours (the complete rebuild), then the peer: the same texts into a
  // bare FTS5 table of another index file, made anew each round.
  std::vector<double> nous, pair;
  std::string digest;
  for (int tour = 0; tour < tours; ++tour) {
    auto t0 = Horloge::now();
    if (mode == "maj") {
      if (auto r = recherche::MettreAJour({}, st, ids, fils); !r) return arreter("mise à jour", r.error());
    } else if (auto etat = recherche::Reindexer({}, st); !etat) {
      return arreter("reconstruction", etat.error());
    }
    nous.push_back(secondes(t0));
    if (const char* e = std::getenv("SORVANE_EMPREINTE"); tour == 0 && e && std::string(e) == "1") {
      auto h = empreinte(st);
      if (!h) return arreter("empreinte", h.error());
      char x[32];
      std::snprintf(x, sizeof x, "%016llx", static_cast<unsigned long long>(*h));
      digest = x;
    }

    if (auto r = sp.DB().executer("DROP TABLE IF EXISTS nu"); !r) return arreter("table du pair", r.error());
    if (auto r = sp.DB().executer("CREATE VIRTUAL TABLE nu USING fts5(nom, dossier, themes, nature, contenu, content='', "
                                  "contentless_delete=1, tokenize='unicode61 remove_diacritics 2', prefix='2 3')");
        !r)
      return arreter("table du pair", r.error());
    t0 = Horloge::now();
    for (std::size_t i = 0; i < textes.size(); i += 1000) {
      auto tx = sp.Debuter();
      if (!tx) return arreter("transaction du pair", tx.error());
      auto ins = tx->acces().preparer("INSERT INTO nu (rowid, nom, dossier, themes, nature, contenu) VALUES (?,?,?,?,?,?)");
      if (!ins) return arreter("préparation du pair", ins.error());
      for (std::size_t k = i; k < std::min(i + 1000, textes.size()); ++k) {
        const auto& f = textes[k];
        ins->lier(f.ID, f.Nom, f.Dossier, std::string(), f.Etiquette, f.Extrait);
        if (auto r = ins->executer(); !r) return arreter("insertion du pair", r.error());
      }
      if (auto r = tx->valider(); !r) return arreter("validation du pair", r.error());
    }
    pair.push_back(secondes(t0));
  }
  (void)(*s)->Fermer();
  (void)(*p)->Fermer();
  if (!std::getenv("SORVANE_GARDER")) fs::remove_all(base);

  const double tNous = mediane(nous), tPair = mediane(pair);
  std::printf("%d fichiers, %.1f Mo de texte, index dans %s%s, %d tour%s, médianes\n", n, mo, base.c_str(),
              source ? (std::string(" (copie de ") + source + ")").c_str() : "", tours, tours > 1 ? "s" : "");
  std::printf("FTS5 nue, mêmes textes (pair) %8.3f s  %9.0f documents/s  %7.1f Mo/s\n", tPair, n / tPair, mo / tPair);
  std::printf("%-29s %8.3f s  %9.0f documents/s  %7.1f Mo/s\n",
              mode == "maj" ? ("recherche::MettreAJour, " + std::to_string(fils) + " fils").c_str() : "recherche::Reindexer",
              tNous, n / tNous, mo / tNous);
  std::printf("rapport des durées (sorvane / pair) : %.2f\n", tNous / tPair);
  if (!digest.empty()) std::printf("empreinte du contenu : %s\n", digest.c_str());
  return 0;
}
