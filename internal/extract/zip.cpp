/*
 * Lets libzip read an archive through a Source: a callback answers its open, read, seek and size
 * requests from a small state holding the reader, the size and a position. Opening a package hands
 * that state to libzip, then copies the central directory into a list of entries; opening an entry
 * goes back to libzip by index and gives a stream that counts down a cap as it is read. The
 * streams read through the package's handle and state, so the package must stay alive while they
 * are in use.
 */
#include "extract/zip.h"

#include <zip.h>

#include <algorithm>

namespace sorvane::extract {

// What libzip's source callback reads from: the reader, its size and the
// read position.
struct EtatSourceZip {
  // Borrowed, not owned: the Source must outlive the package.
  const Source* r = nullptr;
  std::int64_t taille = 0;
  std::int64_t pos = 0;
  zip_error_t erreur{};
};

namespace {

// libzip's source callback over a Source; never lets an exception through.
zip_int64_t rappelSource(void* u, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<EtatSourceZip*>(u);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      e->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (e->pos >= e->taille) return 0;
      // The test above keeps the difference positive, so the cast cannot wrap. With 100 bytes,
      // position 90 and a request of 4096, n is 10.
      std::uint64_t n = std::min<std::uint64_t>(len, static_cast<std::uint64_t>(e->taille - e->pos));
      try {
        std::size_t lus = e->r->lireA(std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), n), e->pos);
        e->pos += static_cast<std::int64_t>(lus);
        return static_cast<zip_int64_t>(lus);
      } catch (...) {
        // An exception must not unwind through libzip's C frames; it becomes an error that libzip
        // fetches with ZIP_SOURCE_ERROR.
        zip_error_set(&e->erreur, ZIP_ER_READ, 0);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->erreur);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(e->taille);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e->erreur, data, len);
    case ZIP_SOURCE_FREE:
      // Nothing is freed here because the package owns the state and still uses it after
      // zip_discard.
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t p = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(e->pos),
                                                     static_cast<zip_uint64_t>(e->taille), data, len, &e->erreur);
      if (p < 0) return -1;
      e->pos = p;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return e->pos;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&e->erreur, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

FluxZip::~FluxZip() { zip_fclose(f_); }

std::size_t FluxZip::lire(std::span<char> dst) {
  if (erreur_ || reste_ == 0 || dst.empty()) return 0;
  // With a cap of 10 and a buffer of 8, the calls return 8, 2, then 0. Reaching the cap does not
  // set the error flag.
  std::uint64_t n = std::min<std::uint64_t>(dst.size(), reste_);
  zip_int64_t lus = zip_fread(f_, dst.data(), n);
  if (lus < 0) {
    erreur_ = true;
    return 0;
  }
  reste_ -= static_cast<std::uint64_t>(lus);
  return static_cast<std::size_t>(lus);
}

std::unique_ptr<PaquetZip> PaquetZip::ouvrir(const Source& r, std::int64_t taille) {
  std::unique_ptr<PaquetZip> p(new PaquetZip());
  p->etat_ = std::make_unique<EtatSourceZip>();
  p->etat_->r = &r;
  p->etat_->taille = std::max<std::int64_t>(taille, 0);
  zip_error_init(&p->etat_->erreur);
  zip_source_t* src = zip_source_function_create(rappelSource, p->etat_.get(), nullptr);
  if (src == nullptr) return nullptr;
  zip_error_t err;
  zip_error_init(&err);
  p->z_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (p->z_ == nullptr) {
    // libzip takes the source over only when the open succeeds; after a failure it is still ours
    // to free.
    zip_source_free(src);
    return nullptr;
  }
  zip_int64_t n = zip_get_num_entries(p->z_, 0);
  p->entrees_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    // One unreadable record refuses the whole package; the destructor then closes the handle.
    if (zip_stat_index(p->z_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return nullptr;
    EntreeZip e;
    if (st.valid & ZIP_STAT_NAME) e.nom = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.taille = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) e.compresse = st.comp_size;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.methode = st.comp_method;
    // Entries are reopened by position, so two with the same name stay distinct.
    e.index = static_cast<std::uint64_t>(i);
    p->entrees_.push_back(std::move(e));
  }
  return p;
}

PaquetZip::~PaquetZip() {
  // The handle goes first, since closing it may still call back into the state.
  if (z_ != nullptr) zip_discard(z_);
  if (etat_) zip_error_fini(&etat_->erreur);
}

std::unique_ptr<FluxZip> PaquetZip::ouvrirEntree(const EntreeZip& e, std::uint64_t plafond) const {
  if (e.methode != ZIP_CM_STORE && e.methode != ZIP_CM_DEFLATE) return nullptr;
  zip_file_t* f = zip_fopen_index(z_, e.index, 0);
  if (f == nullptr) return nullptr;
  return std::make_unique<FluxZip>(f, plafond);
}

}  // namespace sorvane::extract
