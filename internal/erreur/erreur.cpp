#include "erreur/erreur.h"

#include <cstring>

namespace sorvane {

Erreur Erreur::sqlite(int code, std::string message) {
  Erreur e(std::move(message));
  e.domaine_ = Domaine::sqlite;
  e.code_ = code;
  return e;
}

Erreur Erreur::systeme(int numero, std::string message) {
  Erreur e(std::move(message));
  e.domaine_ = Domaine::systeme;
  e.code_ = numero;
  return e;
}

Erreur Erreur::enveloppe(std::string_view contexte, const Erreur& cause) {
  std::string m(contexte);
  m += " : ";
  m += cause.message_;
  return avecCause(std::move(m), cause);
}

Erreur Erreur::avecCause(std::string message, const Erreur& cause, Genre genre) {
  Erreur e(std::move(message), genre);
  e.cause_ = std::make_shared<const Erreur>(cause);
  return e;
}

bool Erreur::est(Genre g) const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->genre_ == g) return true;
  return false;
}

int Erreur::codeSqlite() const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->domaine_ == Domaine::sqlite) return e->code_;
  return 0;
}

int Erreur::numeroSysteme() const {
  for (const Erreur* e = this; e; e = e->cause_.get())
    if (e->domaine_ == Domaine::systeme) return e->code_;
  return 0;
}

std::string texteSysteme(int numero) {
  char tampon[256];
  // GNU strerror_r returns the text, possibly not in the buffer.
  const char* t = strerror_r(numero, tampon, sizeof tampon);
  return t ? std::string(t) : std::string("erreur ") + std::to_string(numero);
}

std::unexpected<Erreur> echecSysteme(int numero, std::string_view contexte) {
  std::string m(contexte);
  m += " : ";
  m += texteSysteme(numero);
  return std::unexpected<Erreur>(Erreur::systeme(numero, std::move(m)));
}

}  // namespace sorvane
