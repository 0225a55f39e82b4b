// Prints what the personal-data detector finds in every document of corpora
// written by scripts/corpus_sensible.py: per document its verdict, then one line
// per finding (type, position in the given text, mask). Two runs of it compare
// byte for byte the findings of two builds of the detector.
//   sensible_corpus <corpus>...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sensitive/sensitive.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage : sensible_corpus <corpus>...\n");
    return 2;
  }
  const auto detecteur = sorvane::sensitive::Nouveau();
  std::ostringstream sortie;
  for (int a = 1; a < argc; ++a) {
    std::ifstream f(argv[a], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "%s : lecture impossible\n", argv[a]);
      return 1;
    }
    std::string entete;
    while (std::getline(f, entete)) {
      std::size_t numero = 0, taille = 0;
      if (std::sscanf(entete.c_str(), "#doc %zu %zu", &numero, &taille) != 2) {
        std::fprintf(stderr, "%s : entête illisible « %s »\n", argv[a], entete.c_str());
        return 1;
      }
      std::string texte(taille, '\0');
      f.read(texte.data(), std::streamsize(taille));
      f.ignore(1);
      auto trouvailles = detecteur.Analyser(texte);
      auto verdict = detecteur.juger(trouvailles);
      sortie << argv[a] << " #" << numero << (verdict.Sensible ? " sensible" : " non");
      for (const auto& m : verdict.Motifs) sortie << ' ' << m;
      sortie << '\n';
      for (const auto& t : trouvailles) sortie << "  " << t.Type << '\t' << t.Position << '\t' << t.Extrait << '\n';
    }
  }
  std::cout << sortie.str();
  return 0;
}
