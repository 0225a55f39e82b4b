// Test helpers: ZIP packages built in memory with libzip, the rewriting of an
// entry's declared sizes or method in the headers for the bounds cases, and
// byte feeding for the XML walk.
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane::extract::essai {

struct Piece {
  std::string nom;
  std::string contenu;
  bool stocker = false;  // stored rather than deflated
};

// A filling function over the bytes of `s`, delivering at most `morceau` bytes a call.
inline std::function<std::size_t(std::span<char>)> remplisseur(std::string_view s, std::size_t morceau = SIZE_MAX) {
  return [s, morceau, pos = std::size_t{0}](std::span<char> d) mutable {
    std::size_t n = std::min({d.size(), morceau, s.size() - pos});
    std::memcpy(d.data(), s.data() + pos, n);
    pos += n;
    return n;
  };
}

// A ZIP without entries: its end-of-directory record alone.
inline const std::string kZipVide = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// The bytes of a ZIP holding the pieces in order.
inline std::string zipper(const std::vector<Piece>& pieces) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* tampon = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(tampon, ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open_from_source");
  zip_source_keep(tampon);
  for (const auto& p : pieces) {
    zip_source_t* s = zip_source_buffer(z, p.contenu.data(), p.contenu.size(), 0);
    zip_int64_t i = zip_file_add(z, p.nom.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error("zip_file_add");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), p.stocker ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  std::string r;
  zip_source_open(tampon);
  zip_source_seek(tampon, 0, SEEK_END);
  r.resize(static_cast<std::size_t>(zip_source_tell(tampon)));
  zip_source_seek(tampon, 0, SEEK_SET);
  zip_source_read(tampon, r.data(), r.size());
  zip_source_close(tampon);
  zip_source_free(tampon);
  zip_error_fini(&err);
  return r;
}

inline std::uint32_t lire32(const std::string& z, std::size_t p) {
  std::uint32_t v;
  std::memcpy(&v, z.data() + p, 4);
  return v;
}
inline std::uint16_t lire16(const std::string& z, std::size_t p) {
  std::uint16_t v;
  std::memcpy(&v, z.data() + p, 2);
  return v;
}
inline void ecrire32(std::string& z, std::size_t p, std::uint32_t v) { std::memcpy(z.data() + p, &v, 4); }
inline void ecrire16(std::string& z, std::size_t p, std::uint16_t v) { std::memcpy(z.data() + p, &v, 2); }

// The offsets of the central and local headers of the entry named `nom`.
inline std::pair<std::size_t, std::size_t> entetes(const std::string& z, const std::string& nom) {
  std::size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  std::size_t p = lire32(z, eocd + 16);
  std::uint16_t n = lire16(z, eocd + 10);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::uint16_t ln = lire16(z, p + 28), le = lire16(z, p + 30), lc = lire16(z, p + 32);
    if (z.compare(p + 46, ln, nom) == 0) return {p, lire32(z, p + 42)};
    p += 46u + ln + le + lc;
  }
  throw std::runtime_error("entrée absente : " + nom);
}

// Rewrites the declared uncompressed and compressed sizes of an entry.
inline void declarer(std::string& z, const std::string& nom, std::uint32_t taille, std::uint32_t compresse) {
  auto [c, l] = entetes(z, nom);
  ecrire32(z, c + 20, compresse);
  ecrire32(z, c + 24, taille);
  ecrire32(z, l + 18, compresse);
  ecrire32(z, l + 22, taille);
}

// Rewrites the compression method of an entry.
inline void methode(std::string& z, const std::string& nom, std::uint16_t m) {
  auto [c, l] = entetes(z, nom);
  ecrire16(z, c + 10, m);
  ecrire16(z, l + 8, m);
}

}  // namespace sorvane::extract::essai
