// Error values of the whole program: a French message, an optional kind that
// callers test, a low-level code (SQLite or errno) and the cause it wraps.
// Functions that can fail return Resultat<T>; nothing is thrown across packages.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace sorvane {

// The fixed states that callers test anywhere in a cause chain.
enum class Genre {
  aucun,
  index_occupe,          // another operation holds the index
  tache_en_cours,        // a task already runs in this process
  sans_configuration,    // no configuration exists
  dernier_administrateur,// the last administrator cannot go
  refus_volume,          // the volume refuses file tokens
  annule,                // the operation was cancelled
  aucune_ligne,          // a lookup found no row
  extrait_sensible,      // a sensitive extract is not sent out
  plafond,               // the spending cap of a qualification pass is reached
  pas_fichier_ordinaire, // a move met something other than a regular file
  modifie_pendant_archivage, // a file changed while it was being moved
  copie_differente,      // a copy read back does not match what was written
  en_cours_utilisation,  // another program holds the file open for writing
};

// Where the low-level code of an error comes from.
enum class Domaine { aucun, sqlite, systeme };

class Erreur {
 public:
  Erreur() = default;
  explicit Erreur(std::string message, Genre genre = Genre::aucun)
      : message_(std::move(message)), genre_(genre) {}

  // An error of SQLite (primary or extended result code) or of the system (errno).
  static Erreur sqlite(int code, std::string message);
  static Erreur systeme(int numero, std::string message);

  // "contexte : cause", keeping the cause for est() and the codes.
  static Erreur enveloppe(std::string_view contexte, const Erreur& cause);
  // A whole message of the caller's that keeps `cause` below it.
  static Erreur avecCause(std::string message, const Erreur& cause, Genre genre = Genre::aucun);

  Erreur contexte(std::string_view ctx) const { return enveloppe(ctx, *this); }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  Genre genre() const { return genre_; }
  Domaine domaine() const { return domaine_; }
  int code() const { return code_; }
  const Erreur* cause() const { return cause_.get(); }

  // True when this error or one of its causes has the kind.
  bool est(Genre g) const;
  // The first SQLite result code in the chain, 0 when none.
  int codeSqlite() const;
  // The first errno in the chain, 0 when none.
  int numeroSysteme() const;

 private:
  std::string message_;
  Genre genre_ = Genre::aucun;
  Domaine domaine_ = Domaine::aucun;
  int code_ = 0;
  std::shared_ptr<const Erreur> cause_;
};

template <class T>
using Resultat = std::expected<T, Erreur>;

// Shorthand for returning an error from a function giving Resultat<T>.
inline std::unexpected<Erreur> echec(std::string message, Genre genre = Genre::aucun) {
  return std::unexpected<Erreur>(Erreur(std::move(message), genre));
}
inline std::unexpected<Erreur> echec(Erreur e) { return std::unexpected<Erreur>(std::move(e)); }
// "contexte : cause" as an unexpected value.
inline std::unexpected<Erreur> echec(std::string_view contexte, const Erreur& cause) {
  return std::unexpected<Erreur>(Erreur::enveloppe(contexte, cause));
}
// An errno failure: "message : " and the French text of the error.
std::unexpected<Erreur> echecSysteme(int numero, std::string_view contexte);

// The text of an errno for people, always French: the number itself for one the table lacks.
std::string texteSysteme(int numero);

}  // namespace sorvane
