#include "plateforme/securite.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <grp.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "plateforme/plateforme.h"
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

constexpr std::uint32_t kToutRefuser = 0x1F01FF;  // FILE_ALL_ACCESS

// The read (4), write (2) and execute (1) bits of a permission set.
int bitsDe(acl_permset_t p) {
  return (::acl_get_perm(p, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(p, ACL_WRITE) == 1 ? 2 : 0) |
         (::acl_get_perm(p, ACL_EXECUTE) == 1 ? 1 : 0);
}

// One entry of a POSIX list: its tag, its qualifier (uid or gid) and its bits.
struct Ligne {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  std::uint32_t id = 0;
  int bits = 0;
};

// The entries of one POSIX list; nullopt when a folder has no default list.
// The access list is read on the descriptor itself when it is a real one
// (`vue` empty), else through `vue`, its /proc path.
Resultat<std::optional<std::vector<Ligne>>> lireListe(int fd, const std::string& vue, const std::string& chemin,
                                                      acl_type_t type, const struct stat& st) {
  const bool surDescripteur = type == ACL_TYPE_ACCESS && vue.empty();
  acl_t liste = surDescripteur ? ::acl_get_fd(fd) : ::acl_get_file(vue.c_str(), type);
  if (!liste) {
    if (errno != ENOTSUP && errno != ENODATA)
      return echecSysteme(errno, (surDescripteur ? "acl_get_fd " : "acl_get_file ") + chemin);
    if (type == ACL_TYPE_DEFAULT) return std::optional<std::vector<Ligne>>{};
    liste = ::acl_from_mode(st.st_mode);
    if (!liste) return echecSysteme(errno, "acl_from_mode " + chemin);
  }
  std::vector<Ligne> lignes;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; ::acl_get_entry(liste, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    Ligne l;
    acl_permset_t p;
    if (::acl_get_tag_type(e, &l.tag) != 0 || ::acl_get_permset(e, &p) != 0) continue;
    l.bits = bitsDe(p);
    if (l.tag == ACL_USER || l.tag == ACL_GROUP) {
      void* q = ::acl_get_qualifier(e);
      if (!q) continue;
      l.id = l.tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
      ::acl_free(q);
    }
    lignes.push_back(l);
  }
  ::acl_free(liste);
  // A default list without entries is no default list.
  if (type == ACL_TYPE_DEFAULT && lignes.empty()) return std::optional<std::vector<Ligne>>{};
  return std::optional<std::vector<Ligne>>(std::move(lignes));
}

// The access entries of one POSIX list: refusals and allowances apart, so that
// the caller puts every refusal first.
void traduire(const std::vector<Ligne>& lignes, const struct stat& st, std::uint8_t drapeaux,
              std::vector<EntreeAcces>& refus, std::vector<EntreeAcces>& accords) {
  // The mask limits named users, named groups and the owning group.
  int limite = 07, autres = 0, groupes = 0;
  for (const auto& l : lignes) {
    if (l.tag == ACL_MASK) limite = l.bits;
    if (l.tag == ACL_OTHER) autres = l.bits;
  }
  for (const auto& l : lignes)
    if (l.tag == ACL_GROUP_OBJ || l.tag == ACL_GROUP) groupes |= l.bits & limite;
  for (const auto& l : lignes) {
    EntreeAcces a;
    a.drapeaux = drapeaux;
    int bits = l.bits;
    // What the others get that this entry lacks: POSIX withholds it, Windows would add it up.
    int manque = -1;
    switch (l.tag) {
      case ACL_USER_OBJ:
        a.sid = SidUtilisateur(st.st_uid);
        a.masque = masqueDe(bits & 4, bits & 2, bits & 1, true);
        break;
      case ACL_USER:
        a.sid = SidUtilisateur(l.id);
        bits &= limite;
        manque = (autres | groupes) & ~bits;
        break;
      case ACL_GROUP_OBJ:
        a.sid = SidGroupe(st.st_gid);
        bits &= limite;
        break;
      case ACL_GROUP:
        a.sid = SidGroupe(l.id);
        bits &= limite;
        manque = autres & ~bits;
        break;
      case ACL_OTHER:
        a.sid = std::string(kTousSid);
        break;
      default:
        continue;
    }
    if (l.tag != ACL_USER_OBJ) a.masque = masqueDe(bits & 4, bits & 2, bits & 1, false);
    if (manque >= 0 && (bits == 0 || manque != 0)) {
      EntreeAcces r = a;
      r.type = 1;
      r.masque = bits == 0 ? kToutRefuser : masqueDe(manque & 4, manque & 2, manque & 1, false);
      refus.push_back(std::move(r));
    }
    if (a.masque != 0) accords.push_back(std::move(a));
  }
}

// The read, write and execute bits that an access mask grants.
int bitsDuMasque(std::uint32_t m) {
  constexpr std::uint32_t kTout = 0x10000000, kExecution = 0x20000000, kEcriture = 0x40000000,
                          kLecture = 0x80000000;
  int bits = 0;
  if (m & (kLectureDonnees | kLecture | kTout)) bits |= 4;
  if (m & (kEcritureDonnees | kEcriture | kTout)) bits |= 2;
  if (m & (0x20 | kExecution | kTout)) bits |= 1;  // FILE_EXECUTE
  return bits;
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

namespace {

// The reading of LireSecurite on a descriptor: `parChemin` when it is a
// path-only one (O_PATH), whose lists are then read through /proc.
Resultat<Securite> lireSur(int fd, const std::string& chemin, bool parChemin) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return echecSysteme(errno, "stat " + chemin);
  if (S_ISLNK(st.st_mode)) return echec(Erreur::systeme(ELOOP, "stat " + chemin + " : lien symbolique"));
  const std::string vue = "/proc/self/fd/" + std::to_string(fd);
  Securite s;
  s.proprietaire = SidUtilisateur(st.st_uid);
  s.groupe = SidGroupe(st.st_gid);
  std::vector<EntreeAcces> refus, accords, refusDefaut, accordsDefaut;
  auto acces = lireListe(fd, parChemin ? vue : std::string(), chemin, ACL_TYPE_ACCESS, st);
  if (!acces) return std::unexpected(acces.error());
  if (*acces) traduire(**acces, st, 0, refus, accords);
  if (S_ISDIR(st.st_mode)) {
    // The default list is what objects created inside inherit: inherit-only entries.
    auto defaut = lireListe(fd, vue, chemin, ACL_TYPE_DEFAULT, st);
    if (!defaut) return std::unexpected(defaut.error());
    if (*defaut) traduire(**defaut, st, 0x03 | kHeriteSeulement, refusDefaut, accordsDefaut);
  }
  // Refusals come before every allowance, as Windows evaluates them in order.
  for (auto* v : {&refus, &refusDefaut, &accords, &accordsDefaut})
    for (auto& e : *v) s.entrees.push_back(std::move(e));
  return s;
}

}  // namespace

Resultat<Securite> LireSecurite(const std::string& chemin) {
  // Opened once without following a link, then everything is read through
  // that descriptor: a name swapped meanwhile cannot lend another file's rights.
  Descripteur d(::open(chemin.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!d.valide()) return echecSysteme(errno, "stat " + chemin);
  return lireSur(d.fd(), chemin, true);
}

Resultat<Securite> LireSecurite(int fd, const std::string& chemin) { return lireSur(fd, chemin, false); }

std::string EnSDDL(const Securite& s) {
  std::string o = "O:" + s.proprietaire + "G:" + s.groupe + "D:P";
  for (const auto& e : s.entrees) {
    std::string drapeaux;
    if (e.drapeaux & 0x01) drapeaux += "OI";
    if (e.drapeaux & 0x02) drapeaux += "CI";
    if (e.drapeaux & 0x04) drapeaux += "NP";
    if (e.drapeaux & kHeriteSeulement) drapeaux += "IO";
    if (e.drapeaux & kHerite) drapeaux += "ID";
    char masque[16];
    std::snprintf(masque, sizeof masque, "0x%x", static_cast<unsigned>(e.masque));
    o += std::string("(") + (e.type == 1 ? "D" : "A") + ";" + drapeaux + ";" + masque + ";;;" + e.sid + ")";
  }
  return o;
}

Resultat<EntreeAcces> LireEntree(std::string_view texte) {
  auto refus = [&](std::string_view pourquoi) {
    return echec("entrée d'accès " + std::string(texte) + " : " + std::string(pourquoi));
  };
  std::vector<std::string_view> champs;
  for (std::size_t debut = 0;;) {
    std::size_t fin = texte.find(';', debut);
    champs.push_back(texte.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
    if (fin == std::string_view::npos) break;
    debut = fin + 1;
  }
  if (champs.size() != 6) return refus("six champs attendus");
  EntreeAcces e;
  if (champs[0] == "A") e.type = 0;
  else if (champs[0] == "D") e.type = 1;
  else return refus("type non pris en charge");
  static constexpr std::pair<std::string_view, std::uint8_t> kDrapeaux[] = {
      {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", kHeriteSeulement}, {"ID", kHerite}};
  for (std::string_view f = champs[1]; !f.empty(); f.remove_prefix(2)) {
    const auto* d = std::find_if(std::begin(kDrapeaux), std::end(kDrapeaux),
                                 [&](const auto& c) { return f.substr(0, 2) == c.first; });
    if (f.size() < 2 || d == std::end(kDrapeaux)) return refus("drapeau inconnu");
    e.drapeaux |= d->second;
  }
  std::string_view droits = champs[2];
  if (droits.starts_with("0x") || droits.starts_with("0X")) {
    auto [fin, ec] = std::from_chars(droits.data() + 2, droits.data() + droits.size(), e.masque, 16);
    if (ec != std::errc() || fin != droits.data() + droits.size() || droits.size() == 2)
      return refus("droits illisibles");
  } else {
    static constexpr std::pair<std::string_view, std::uint32_t> kCodes[] = {
        {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0},
        {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
        {"RC", 0x20000}, {"SD", 0x10000}, {"WD", 0x40000}, {"WO", 0x80000}};
    if (droits.empty()) return refus("droits absents");
    for (std::string_view f = droits; !f.empty(); f.remove_prefix(2)) {
      const auto* c = std::find_if(std::begin(kCodes), std::end(kCodes),
                                   [&](const auto& k) { return f.substr(0, 2) == k.first; });
      if (f.size() < 2 || c == std::end(kCodes)) return refus("droits illisibles");
      e.masque |= c->second;
    }
  }
  if (!champs[3].empty() || !champs[4].empty()) return refus("entrée d'objet non prise en charge");
  e.sid = champs[5] == "WD" ? std::string(kTousSid) : std::string(champs[5]);
  if (!e.sid.starts_with("S-")) return refus("compte non pris en charge");
  return e;
}

namespace {

// The uid or gid behind a SID of the given prefix, or an error naming it.
Resultat<std::uint32_t> numeroDe(const std::string& sid, std::string_view prefixe) {
  std::uint32_t n = 0;
  if (!numeroApres(sid, prefixe, n) || n == static_cast<std::uint32_t>(-1))
    return echec("compte sans équivalent sur ce système : " + sid);
  return n;
}

// The POSIX list of the entries of one kind (access or inherit-only): each
// account's allowances minus its refusals; the owner's and group's SIDs go to
// the file's owner and group classes.
Resultat<acl_t> listeDe(const std::vector<const EntreeAcces*>& entrees, const std::string& proprietaire,
                        const std::string& groupe) {
  std::map<std::string, int> accords, refus;
  std::vector<std::string> ordre;  // accounts in the order met
  for (const auto* e : entrees) {
    if (!accords.contains(e->sid) && !refus.contains(e->sid)) ordre.push_back(e->sid);
    (e->type == 1 ? refus : accords)[e->sid] |= bitsDuMasque(e->masque);
  }
  auto bits = [&](const std::string& sid) {
    auto a = accords.find(sid);
    auto r = refus.find(sid);
    return (a == accords.end() ? 0 : a->second) & ~(r == refus.end() ? 0 : r->second);
  };
  acl_t liste = ::acl_init(static_cast<int>(ordre.size()) + 4);
  if (!liste) return echecSysteme(errno, "acl_init");
  auto ajouter = [&](acl_tag_t tag, const std::uint32_t* id, int b) -> Resultat<void> {
    acl_entry_t e;
    acl_permset_t p;
    if (::acl_create_entry(&liste, &e) != 0 || ::acl_set_tag_type(e, tag) != 0 ||
        (id && ::acl_set_qualifier(e, id) != 0) || ::acl_get_permset(e, &p) != 0 || ::acl_clear_perms(p) != 0 ||
        ((b & 4) && ::acl_add_perm(p, ACL_READ) != 0) || ((b & 2) && ::acl_add_perm(p, ACL_WRITE) != 0) ||
        ((b & 1) && ::acl_add_perm(p, ACL_EXECUTE) != 0) || ::acl_set_permset(e, p) != 0)
      return echecSysteme(errno, "liste d'accès");
    return {};
  };
  auto construire = [&]() -> Resultat<void> {
    if (auto r = ajouter(ACL_USER_OBJ, nullptr, bits(proprietaire)); !r) return r;
    if (auto r = ajouter(ACL_GROUP_OBJ, nullptr, bits(groupe)); !r) return r;
    if (auto r = ajouter(ACL_OTHER, nullptr, bits(std::string(kTousSid))); !r) return r;
    bool nommes = false;
    for (const auto& sid : ordre) {
      if (sid == proprietaire || sid == groupe || sid == kTousSid) continue;
      nommes = true;
      bool utilisateur = sid.starts_with(kPrefixeUtilisateur);
      auto n = numeroDe(sid, utilisateur ? kPrefixeUtilisateur : kPrefixeGroupe);
      if (!n) return std::unexpected(n.error());
      if (auto r = ajouter(utilisateur ? ACL_USER : ACL_GROUP, &*n, bits(sid)); !r) return r;
    }
    if (nommes && ::acl_calc_mask(&liste) != 0) return echecSysteme(errno, "masque de la liste d'accès");
    if (::acl_valid(liste) != 0) return echec("liste d'accès invalide (un compte nommé deux fois ?)");
    return {};
  };
  if (auto r = construire(); !r) {
    ::acl_free(liste);
    return std::unexpected(r.error());
  }
  return liste;
}

}  // namespace

Resultat<void> PoserSecurite(const std::string& chemin, const Securite& s) {
  if (auto v = VerifierChemin(chemin); !v) return v;
  // The file is opened once, never through a final link; a file that we may
  // not read is still reached through a path-only descriptor.
  int fd = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(chemin.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return echecSysteme(errno, "open " + chemin);
  Descripteur d(fd);
  return PoserSecurite(fd, chemin, s);
}

Resultat<void> PoserSecurite(int fd, const std::string& chemin, const Securite& s) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return echecSysteme(errno, "stat " + chemin);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return echec(Erreur::systeme(EINVAL, chemin + " : ni fichier ni dossier, droits non posés"));

  std::optional<std::uint32_t> uid, gid;
  if (!s.proprietaire.empty()) {
    auto n = numeroDe(s.proprietaire, kPrefixeUtilisateur);
    if (!n) return std::unexpected(n.error());
    uid = *n;
  }
  if (!s.groupe.empty()) {
    auto n = numeroDe(s.groupe, kPrefixeGroupe);
    if (!n) return std::unexpected(n.error());
    gid = *n;
  }
  std::vector<const EntreeAcces*> acces, defaut;
  for (const auto& e : s.entrees) {
    if (e.sid != kTousSid && !numeroDe(e.sid, kPrefixeUtilisateur) && !numeroDe(e.sid, kPrefixeGroupe))
      return echec("compte sans équivalent sur ce système : " + e.sid);
    (e.drapeaux & kHeriteSeulement ? defaut : acces).push_back(&e);
  }
  if (!defaut.empty() && !S_ISDIR(st.st_mode))
    return echec(chemin + " : des entrées héritables ne se posent que sur un dossier");

  // Owner and group together, else each alone: without CAP_CHOWN the group
  // may still be given (to a group of ours) and the owner not.
  auto changer = [&](std::optional<std::uint32_t> u, std::optional<std::uint32_t> g) {
    return ::fchownat(fd, "", u ? *u : static_cast<uid_t>(-1), g ? *g : static_cast<gid_t>(-1),
                      AT_EMPTY_PATH) == 0;
  };
  if ((uid && *uid != st.st_uid) || (gid && *gid != st.st_gid)) {
    if (!changer(uid, gid)) {
      if (uid) changer(uid, std::nullopt);
      if (gid) changer(std::nullopt, gid);
    }
    if (::fstat(fd, &st) != 0) return echecSysteme(errno, "stat " + chemin);
  }
  // The owner's entry goes to the owner class even when the owner could not
  // be given; the recorded group's goes to the group class only when the file
  // belongs to it, else to a named entry.
  const std::string proprietaire = s.proprietaire.empty() ? SidUtilisateur(st.st_uid) : s.proprietaire;
  const std::string groupe = SidGroupe(st.st_gid);

  // Through /proc the path-only descriptor reaches the very file opened above.
  const std::string parDescripteur = "/proc/self/fd/" + std::to_string(fd);
  auto poser = [&](const std::vector<const EntreeAcces*>& entrees, acl_type_t type) -> Resultat<void> {
    auto liste = listeDe(entrees, proprietaire, groupe);
    if (!liste) return std::unexpected(liste.error().contexte(chemin));
    int r = type == ACL_TYPE_ACCESS ? ::acl_set_fd(fd, *liste) : -1;
    if (type != ACL_TYPE_ACCESS || (r != 0 && errno == EBADF))
      r = ::acl_set_file(parDescripteur.c_str(), type, *liste);
    int e = errno;
    ::acl_free(*liste);
    if (r != 0) return echecSysteme(e, "acl_set " + chemin);
    return {};
  };
  if (auto r = poser(acces, ACL_TYPE_ACCESS); !r) return r;
  if (S_ISDIR(st.st_mode)) {
    if (!defaut.empty()) return poser(defaut, ACL_TYPE_DEFAULT);
    if (::acl_delete_def_file(parDescripteur.c_str()) != 0 && errno != ENOTSUP && errno != ENODATA)
      return echecSysteme(errno, "acl_delete_def_file " + chemin);
  }
  return {};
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
