// Rebuilding the search index (`recherche::Reindexer`) of an inventory of
// 100 000 generated files (by default): French names with dates and people,
// folders of projects and years, a nature label, an extract of 4 000 bytes.
// The peer inserts, in the same run and on the same disk, the same five texts
// of every file (name, folder, no themes, nature label, extract) into a bare
// FTS5 table with the tokenizer and prefixes of the search table, 1 000 rows a
// transaction, each commit synced like the index's.
// Usage: bench_recherche [files] [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path("/var/tmp") / ("sorvane-banc-recherche-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  auto s = store::Ouvrir((base / "index.db").string());
  if (!s) return arreter("index", s.error());
  const store::Store& st = **s;

  // The inventory: names, folders, nature labels and extracts.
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
    while (t.size() < 4000) t += std::string(un(kMots)) + " ";
    t.resize(4000);
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
    if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
    extraits.push_back(std::move(t));
    natures.push_back(un(kNatures));
  }
  for (std::size_t i = 0; i < fichiers.size(); i += 5000) {
    std::vector<model::Fichier> page(fichiers.begin() + static_cast<std::ptrdiff_t>(i),
                                     fichiers.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5000, fichiers.size())));
    if (auto r = st.EnregistrerFichiers(page); !r) return arreter("inventaire", r.error());
  }
  {
    auto tx = st.Debuter();
    if (!tx) return arreter("transaction", tx.error());
    auto up = tx->acces().preparer("UPDATE fichiers SET extrait = ?, etiquette = ?, etat = 'qualifie' WHERE chemin = ?");
    if (!up) return arreter("préparation", up.error());
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
      up->lier(extraits[i], natures[i], fichiers[i].Chemin);
      if (auto r = up->executer(); !r) return arreter("extrait", r.error());
    }
    if (auto r = tx->valider(); !r) return arreter("validation", r.error());
  }
  double mo = 0;
  for (std::size_t i = 0; i < fichiers.size(); ++i)
    mo += static_cast<double>(fichiers[i].Nom.size() + fichiers[i].Dossier.size() + natures[i].size() + extraits[i].size());
  mo /= 1e6;

  // Ours: the complete rebuild.
  auto t0 = Horloge::now();
  auto etat = recherche::Reindexer({}, st);
  const double tNous = secondes(t0);
  if (!etat) return arreter("reconstruction", etat.error());
  (void)(*s)->Fermer();

  // The peer: the same texts into a bare FTS5 table of another index file.
  auto p = store::Ouvrir((base / "pair.db").string());
  if (!p) return arreter("index du pair", p.error());
  const store::Store& sp = **p;
  if (auto r = sp.DB().executer("CREATE VIRTUAL TABLE nu USING fts5(nom, dossier, themes, nature, contenu, content='', "
                                "contentless_delete=1, tokenize='unicode61 remove_diacritics 2', prefix='2 3')");
      !r)
    return arreter("table du pair", r.error());
  t0 = Horloge::now();
  for (std::size_t i = 0; i < fichiers.size(); i += 1000) {
    auto tx = sp.Debuter();
    if (!tx) return arreter("transaction du pair", tx.error());
    auto ins = tx->acces().preparer("INSERT INTO nu (rowid, nom, dossier, themes, nature, contenu) VALUES (?,?,?,?,?,?)");
    if (!ins) return arreter("préparation du pair", ins.error());
    for (std::size_t k = i; k < std::min(i + 1000, fichiers.size()); ++k) {
      ins->lier(static_cast<std::int64_t>(k + 1), fichiers[k].Nom, fichiers[k].Dossier, std::string(), natures[k],
                extraits[k]);
      if (auto r = ins->executer(); !r) return arreter("insertion du pair", r.error());
    }
    if (auto r = tx->valider(); !r) return arreter("validation du pair", r.error());
  }
  const double tPair = secondes(t0);
  (void)(*p)->Fermer();
  fs::remove_all(base);

  std::printf("%d fichiers, %.1f Mo de texte, index dans %s\n", n, mo, base.c_str());
  std::printf("FTS5 nue, mêmes textes (pair) %8.2f s  %9.0f documents/s  %7.1f Mo/s\n", tPair, n / tPair, mo / tPair);
  std::printf("recherche::Reindexer          %8.2f s  %9.0f documents/s  %7.1f Mo/s\n", tNous, n / tNous, mo / tNous);
  std::printf("rapport des durées (sorvane / pair) : %.2f\n", tNous / tPair);
  return 0;
}
