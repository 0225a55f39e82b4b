// sorvane-chercher: runs one search on an index, as the console would, and
// prints the mode, the total, the corrections, the period read and each hit
// with its score and fields, so that a query can be tried by hand.
//   sorvane-chercher INDEX REQUÊTE [PAGE]
// An index whose search tables are missing or out of date is rebuilt first.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "recherche/recherche.h"
#include "texte/texte.h"

namespace {

namespace r = sorvane::recherche;

// Returns the exit status so that main can pass it straight on: 2 for a bad command line, against
// 1 when the index or the search fails.
int usage() {
  std::fputs("usage : sorvane-chercher INDEX REQUÊTE [PAGE]\n", stderr);
  return 2;
}

std::string date(std::int64_t t) { return sorvane::texte::dateLocale(t, "%Y-%m-%d %H:%M"); }

std::string joindre(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  // The separator is left out as long as the result is empty, so leading empty strings leave no
  // trace: "a" and "b" with "+" give "a+b".
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program's name, so 3 and 4 mean two or three arguments.
  if (argc < 3 || argc > 4) return usage();
  int page = 1;
  if (argc == 4) {
    const std::string_view v = argv[3];
    auto [fin, ec] = std::from_chars(v.data(), v.data() + v.size(), page);
    // from_chars stops at the first character it can't use, so the end is compared too: "2x"
    // parses as 2 but is refused. Overflow comes back through ec. Zero and negative numbers pass
    // this test.
    if (ec != std::errc{} || fin != v.data() + v.size()) {
      std::fprintf(stderr, "erreur : page invalide : %s\n", argv[3]);
      return 2;
    }
  }
  struct stat st;
  // Checked before opening, so a missing path or a directory gets its own message. stat follows
  // symbolic links, so a link to a regular file is accepted.
  if (::stat(argv[1], &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "erreur : index introuvable : %s\n", argv[1]);
    return 1;
  }
  auto s = sorvane::store::Ouvrir(argv[1]);
  if (!s) {
    std::fprintf(stderr, "erreur : ouverture de l'index : %s\n", s.error().message().c_str());
    return 1;
  }
  // A reference into what s holds; s must stay alive until the last use of index.
  const auto& index = **s;
  auto ajour = r::AJour(index);
  if (!ajour) {
    std::fprintf(stderr, "erreur : %s\n", ajour.error().message().c_str());
    return 1;
  }
  // Failure to check was handled above; here the check worked and answered false. The rebuild runs
  // to its end before the search starts.
  if (!*ajour) {
    std::fputs("construction de l'index de recherche...\n", stderr);
    // The empty stop token can never ask for a stop. Progress goes to stderr, keeping stdout for
    // the results, and the carriage return redraws one line. The phase is printed with an explicit
    // length because a string_view need not end in NUL.
    auto e = r::Reindexer({}, index, [](std::string_view phase, std::int64_t fait, std::int64_t total) {
      std::fprintf(stderr, "\r  %.*s : %lld / %lld", static_cast<int>(phase.size()), phase.data(),
                   static_cast<long long>(fait), static_cast<long long>(total));
    });
    // Ends the redrawn progress line, before any error message is printed.
    std::fputs("\n", stderr);
    if (!e) {
      std::fprintf(stderr, "erreur : index de recherche : %s\n", e.error().message().c_str());
      return 1;
    }
  }

  auto res = r::Chercher(index, argv[2], std::nullopt, page, {});
  if (!res) {
    std::fprintf(stderr, "erreur : %s\n", res.error().message().c_str());
    return 1;
  }
  const auto& q = res->Requete;
  std::printf("mode : %s\n", res->Mode.empty() ? "(aucun mot)" : res->Mode.c_str());
  std::printf("total : %lld\n", static_cast<long long>(res->Total));
  // Only the display turns a page below 1 into 1; Chercher received the number as typed.
  std::printf("page : %d (%zu résultats)\n", page < 1 ? 1 : page, res->Trouves.size());
  std::printf("durée : %s\n", sorvane::texte::duree(res->Duree).c_str());
  for (const auto& m : q.Mots) {
    std::printf("mot : %s -> %s%s", m.Tape.c_str(), m.expression().c_str(),
                m.Corrige.empty() ? "" : " (corrigé, facteur 0.8)");
    std::printf("\n");
  }
  // A second pass lists the corrections together, starting from the word's Racine, whereas the
  // lines above start from Tape.
  for (const auto& m : q.Mots)
    if (!m.Corrige.empty()) std::printf("correction : %s -> %s\n", m.Racine.c_str(), m.Corrige.c_str());
  if (!q.Ignores.empty()) std::printf("ignorés : %s\n", joindre(q.Ignores, ", ").c_str());
  // The margin's count is divided by 86400 in whole numbers: 172800 prints as 2 days, and a
  // leftover part of a day is dropped.
  if (q.Periode)
    std::printf("période : « %s » (%s) du %s au %s, marge %lld jours\n", q.Periode->Texte.c_str(),
                q.Periode->Precision.c_str(), date(q.Periode->De).c_str(), date(q.Periode->A).c_str(),
                static_cast<long long>(q.Periode->Marge.count() / 86400));
  else
    std::printf("période : aucune\n");

  for (std::size_t i = 0; i < res->Trouves.size(); ++i) {
    const auto& t = res->Trouves[i];
    // The rank restarts at 1 on every page, so it is not the hit's place in the whole result.
    std::printf("%zu. %s/%s  score %s (%d %%)%s\n", i + 1, t.Dossier.c_str(), t.Nom.c_str(),
                sorvane::texte::v(t.Score).c_str(), r::Pertinence(t), t.Masque ? "  [masqué]" : "");
    std::vector<std::string> champs;
    // Entry k of the hit's Champs belongs to query word k; the double bound stops at the shorter
    // list. A word with no field still shows, as "facture=".
    for (std::size_t k = 0; k < t.Champs.size() && k < q.Mots.size(); ++k)
      champs.push_back(q.Mots[k].Tape + "=" + joindre(r::Champs(t.Champs[k]), "+"));
    std::printf("   id %lld, %lld octets, modifié %s, nature %s, état %s, propriétaire %s%s\n",
                static_cast<long long>(t.ID), static_cast<long long>(t.Taille), date(t.Modifie).c_str(),
                t.Etiquette.empty() ? "-" : t.Etiquette.c_str(), t.Etat.c_str(),
                t.Proprietaire.empty() ? "-" : t.Proprietaire.c_str(), t.Sensible ? ", sensible" : "");
    if (!champs.empty()) std::printf("   champs : %s\n", joindre(champs, ", ").c_str());
    std::printf("   daté par : %s", t.DatePar.empty() ? "-" : t.DatePar.c_str());
    // A zero NomDe prints no name period. On the next line, Periode prints nothing for 0, "dedans"
    // for 2 and "proche" for other values.
    if (t.NomDe) std::printf(" (%s du %s au %s)", t.NomPrec.c_str(), date(t.NomDe).c_str(), date(t.NomA).c_str());
    if (t.Periode) std::printf(", période %s", t.Periode == 2 ? "dedans" : "proche");
    std::printf("\n");
  }
  // A search that finds nothing also ends with status 0.
  return 0;
}
