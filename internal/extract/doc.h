// The Word binary document reader's pieces: the piece table, the stream
// cursor that reads slices of a compound-file stream, the field-aware text
// rendering and the Word 6/95 checks. `extraireDoc` (lecteurs.h) is its entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extract/ole.h"
#include "model/model.h"

namespace sorvane::extract {

// One piece of the piece table: characters [cpDebut, cpFin) stored at byte
// `fc` of the WordDocument stream, one byte each when `compresse`, else UTF-16LE.
struct pieceWord {
  std::int64_t cpDebut = 0;
  std::int64_t cpFin = 0;
  std::int64_t fc = 0;
  bool compresse = false;
};

// A cursor over one stream of a container that reads any slice without
// reading the whole stream; the stream's units are listed on first use.
class lecteurFlux {
 public:
  lecteurFlux(const ole& f, int index) : f_(&f), index_(index) {}
  // The `longueur` bytes at `offset` of the stream, or nothing.
  std::optional<std::vector<std::uint8_t>> lireA(std::int64_t offset, std::int64_t longueur);

 private:
  const ole* f_;
  int index_;
  bool liste_ = false;
  bool mini_ = false;
  std::vector<std::uint32_t> unites_;
};

// The Word 6/95 branch, with the FIB bytes already read and its flags.
model::Extrait extraireDoc95(const ole& f, int index, std::span<const std::uint8_t> fib, std::uint16_t flags, int limite);
// The pieces of a CLX (Word 97 when !word95), or nothing when it is malformed.
std::optional<std::vector<pieceWord>> piecesWord(std::span<const std::uint8_t> clx, bool word95);
// The UTF-16 units of the pieces below character `nbCar`, at most `limiteUnites`.
std::optional<std::vector<std::uint16_t>> lirePiecesWord(lecteurFlux& doc, const std::vector<pieceWord>& pieces,
                                                         std::int64_t nbCar, std::int64_t limiteUnites);
// The raw text of Word units: field instructions left out, their results
// kept, the marks of paragraphs, cells, tabs and breaks as spaces.
std::string texteWord(std::span<const std::uint16_t> unites);
// The extract of Word units: texteWord, then the normalisation with the limit.
model::Extrait rendreWord(std::span<const std::uint16_t> unites, int limite);
// Whether one-byte text read as Windows-1252 looks like Western text.
bool plausibleWin1252(std::span<const std::uint16_t> unites);
// Whether a Word 6/95 language identifier is one of the Western languages read.
bool langueOccidentale(std::uint16_t lid);

}  // namespace sorvane::extract
