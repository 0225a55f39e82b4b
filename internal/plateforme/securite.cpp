#include "plateforme/securite.h"

#include <acl/libacl.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <grp.h>
#include <mutex>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "plateforme/systeme.h"

namespace sorvane::plateforme {

namespace {

constexpr std::string_view kTousSid = "S-1-1-0";
constexpr std::string_view kPrefixeUtilisateur = "S-1-22-1-";
constexpr std::string_view kPrefixeGroupe = "S-1-22-2-";

// The Windows mask of POSIX permission bits: read, write (with deletion of
// children when the folder can also be crossed) and execute; the owner's
// entry also carries the right to change rights and owner.
std::uint32_t masqueDe(bool r, bool w, bool x, bool proprietaire) {
  std::uint32_t m = 0;
  if (r) m |= 0x120089;  // FILE_GENERIC_READ
  if (w) m |= 0x120116;  // FILE_GENERIC_WRITE
  if (x) m |= 0x1200A0;  // FILE_GENERIC_EXECUTE
  if (w && x) m |= 0x40 | kSuppression;  // FILE_DELETE_CHILD, DELETE
  if (proprietaire) m |= 0xC0000 | kSuppression | 0x100000;  // WRITE_DAC, WRITE_OWNER, DELETE, SYNCHRONIZE
  return m;
}

// Appends the entries of one POSIX list; `masque` limits named entries and the group.
Resultat<void> ajouterListe(const std::string& chemin, acl_type_t type, const struct stat& st,
                            std::uint8_t drapeaux, std::vector<EntreeAcces>& sortie) {
  acl_t liste = ::acl_get_file(chemin.c_str(), type);
  if (!liste) {
    if (errno == ENOTSUP || errno == ENODATA) {
      if (type == ACL_TYPE_DEFAULT) return {};
      liste = ::acl_from_mode(st.st_mode);
      if (!liste) return echecSysteme(errno, "acl_from_mode " + chemin);
    } else {
      return echecSysteme(errno, "acl_get_file " + chemin);
    }
  }
  // The mask entry limits named users, named groups and the owning group.
  int limite = 07;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; ::acl_get_entry(liste, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(e, &tag) == 0 && tag == ACL_MASK) {
      acl_permset_t p;
      if (::acl_get_permset(e, &p) == 0)
        limite = (::acl_get_perm(p, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(p, ACL_WRITE) == 1 ? 2 : 0) |
                 (::acl_get_perm(p, ACL_EXECUTE) == 1 ? 1 : 0);
    }
  }
  for (int id = ACL_FIRST_ENTRY; ::acl_get_entry(liste, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t p;
    if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &p) != 0) continue;
    int bits = (::acl_get_perm(p, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(p, ACL_WRITE) == 1 ? 2 : 0) |
               (::acl_get_perm(p, ACL_EXECUTE) == 1 ? 1 : 0);
    EntreeAcces a;
    a.drapeaux = drapeaux;
    bool proprietaire = false;
    switch (tag) {
      case ACL_USER_OBJ:
        a.sid = SidUtilisateur(st.st_uid);
        proprietaire = true;
        break;
      case ACL_USER: {
        auto* q = static_cast<uid_t*>(::acl_get_qualifier(e));
        if (!q) continue;
        a.sid = SidUtilisateur(*q);
        ::acl_free(q);
        bits &= limite;
        break;
      }
      case ACL_GROUP_OBJ:
        a.sid = SidGroupe(st.st_gid);
        bits &= limite;
        break;
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(::acl_get_qualifier(e));
        if (!q) continue;
        a.sid = SidGroupe(*q);
        ::acl_free(q);
        bits &= limite;
        break;
      }
      case ACL_OTHER:
        a.sid = std::string(kTousSid);
        break;
      default:
        continue;
    }
    a.masque = masqueDe(bits & 4, bits & 2, bits & 1, proprietaire);
    if (a.masque != 0) sortie.push_back(std::move(a));
  }
  ::acl_free(liste);
  return {};
}

// The number that follows a SID prefix, when the SID has that prefix.
bool numeroApres(std::string_view sid, std::string_view prefixe, std::uint32_t& n) {
  if (!sid.starts_with(prefixe)) return false;
  sid.remove_prefix(prefixe.size());
  auto [fin, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), n);
  return ec == std::errc() && fin == sid.data() + sid.size();
}

}  // namespace

std::string SidUtilisateur(std::uint32_t uid) { return std::string(kPrefixeUtilisateur) + std::to_string(uid); }
std::string SidGroupe(std::uint32_t gid) { return std::string(kPrefixeGroupe) + std::to_string(gid); }

Resultat<Securite> LireSecurite(const std::string& chemin) {
  struct stat st {};
  if (::lstat(chemin.c_str(), &st) != 0) return echecSysteme(errno, "stat " + chemin);
  if (S_ISLNK(st.st_mode)) return echec(Erreur::systeme(ELOOP, "stat " + chemin + " : lien symbolique"));
  Securite s;
  s.proprietaire = SidUtilisateur(st.st_uid);
  s.groupe = SidGroupe(st.st_gid);
  if (auto r = ajouterListe(chemin, ACL_TYPE_ACCESS, st, 0, s.entrees); !r) return std::unexpected(r.error());
  if (S_ISDIR(st.st_mode)) {
    // The default list is what objects created inside inherit: inherit-only entries.
    if (auto r = ajouterListe(chemin, ACL_TYPE_DEFAULT, st, 0x03 | kHeriteSeulement, s.entrees); !r)
      return std::unexpected(r.error());
  }
  return s;
}

std::string EnSDDL(const Securite& s) {
  std::string o = "O:" + s.proprietaire + "G:" + s.groupe + "D:";
  for (const auto& e : s.entrees) {
    std::string drapeaux;
    if (e.drapeaux & 0x01) drapeaux += "OI";
    if (e.drapeaux & 0x02) drapeaux += "CI";
    if (e.drapeaux & kHeriteSeulement) drapeaux += "IO";
    if (e.drapeaux & kHerite) drapeaux += "ID";
    char masque[16];
    std::snprintf(masque, sizeof masque, "0x%x", static_cast<unsigned>(e.masque));
    o += std::string("(") + (e.type == 1 ? "D" : "A") + ";" + drapeaux + ";" + masque + ";;;" + e.sid + ")";
  }
  return o;
}

std::string NomDuSID(const std::string& sid) {
  static std::mutex verrou;
  static std::unordered_map<std::string, std::string> memoire;
  {
    std::lock_guard g(verrou);
    if (auto i = memoire.find(sid); i != memoire.end()) return i->second;
  }
  // The lookup runs outside the lock; two threads may resolve the same SID.
  std::string nom = sid;
  std::uint32_t n = 0;
  if (sid == kTousSid) {
    nom = "Tout le monde";
  } else if (numeroApres(sid, kPrefixeUtilisateur, n)) {
    if (auto r = NomUtilisateur(n)) nom = *r;
  } else if (numeroApres(sid, kPrefixeGroupe, n)) {
    if (auto r = NomGroupe(n)) nom = *r;
  }
  std::lock_guard g(verrou);
  memoire.emplace(sid, nom);
  return nom;
}

}  // namespace sorvane::plateforme
