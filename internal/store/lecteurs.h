// The readers of an index: read-only connections to its file lent to one read
// at a time, so that the reads of several threads run side by side, and the
// read that takes one of them or, when it must, the main connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erreur/erreur.h"
#include "store/connexion.h"

namespace sorvane::store {

// Read-only connections to the file of an index, opened on first need, at most
// kLecteurs, each lent to one read at a time: the reads of several threads run
// side by side (the write-ahead log lets them read while a writer writes)
// instead of queueing on the one connection. They write nothing and keep no
// state of a reader between loans.
class Lecteurs {
 public:
  // `fichier` is the main connection's file; empty: no reader.
  explicit Lecteurs(std::string fichier);
  Lecteurs(const Lecteurs&) = delete;
  Lecteurs& operator=(const Lecteurs&) = delete;

  // A free connection, waiting for one when all are lent; null when the index
  // has no file, is closed, or a reader cannot be opened.
  std::shared_ptr<Connexion> preter();
  // Gives a connection back; closed at once once the index is closed.
  void rendre(std::shared_ptr<Connexion> c);
  // Closes the free connections and those lent when they come back; later
  // loans give none.
  void fermer();
  // The generation of the file seen through `c`, a connection of this pool
  // held by `a`: one count for the pool, moved on whenever a lent connection
  // finds the file's data version changed since it last looked (a commit by
  // any other connection, of this process or another) or looks for the first
  // time. A result read after taking it and kept under it stays current while
  // the generation does.
  Resultat<std::uint64_t> generation(const Connexion& c, const Acces& a);

 private:
  // True while the path still names the file the index was opened on.
  bool memeFichier() const;
  // A new reader of the file.
  Resultat<std::shared_ptr<Connexion>> ouvrir() const;
  // The file's data version as seen through the access.
  static Resultat<std::int64_t> versionDe(const Acces& a);
  std::string fichier_;
  std::uint64_t peripherique_ = 0, inode_ = 0;
  std::mutex m_;
  std::condition_variable libre_;
  std::vector<std::shared_ptr<Connexion>> libres_;
  int ouverts_ = 0;
  std::map<const Connexion*, std::int64_t> versions_;  // the data version each connection last saw
  std::uint64_t generation_ = 0;
  bool ferme_ = false;
  bool refuse_ = false;  // a reader failed to open, or the path names another file: the main connection serves
};

// One read on a lent connection of the index, or on its main connection when
// the calling thread already holds that one (it sees its own transaction's
// writes), when no reader can be had, or once the index is closed.
class Lecture {
 public:
  Lecture(Connexion& principale, const std::shared_ptr<Lecteurs>& lecteurs);
  Lecture(const Lecture&) = delete;
  Lecture& operator=(const Lecture&) = delete;
  ~Lecture();

  const Acces& acces() const { return *acces_; }
  Resultat<Instruction> preparer(std::string_view sql) const;
  // The pool's generation (Lecteurs::generation) when the read is on a lent
  // connection; none on the main one, whose own writes it would not see.
  Resultat<std::optional<std::uint64_t>> generation() const;

 private:
  std::shared_ptr<Lecteurs> lecteurs_;
  std::shared_ptr<Connexion> pretee_;
  std::optional<Acces> acces_;
};

}  // namespace sorvane::store
