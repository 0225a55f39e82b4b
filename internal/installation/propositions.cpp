// Proposals of shares and destinations, cloud-sync detection, and the creation
// of folders chosen in the assistant's folder browser.
#include "installation/propositions.h"

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "canon/canon.h"
#include "canon/samba.h"
#include "plateforme/plateforme.h"
#include "protection/protection.h"
#include "texte/texte.h"

namespace sorvane::installation {

namespace crochets {
// partagesSMB reads these two variables each time it runs, so pointing them elsewhere changes what
// the next call of ProposerPartages finds, with no restart and no parameter to pass down.
std::string smbConf = "/etc/samba/smb.conf";
std::string usershares = "/var/lib/samba/usershares";
}  // namespace crochets

namespace {

// Share folder names in rank order (rank 0 first), in flat form.
constexpr std::array kRangs{"partage", "partages", "commun", "communs", "data",
                            "donnees", "serveur", "documents", "public"};
// Archive folder words, in the order they are tried.
constexpr std::array kArchives{"archives", "archive", "archivage", "archiv"};

// The test for a trailing slash matters for the root: "/" and "srv" must give "/srv", not "//srv".
// Duplicates among destinations are found by exact text, so one folder must not end up with two
// spellings.
std::string joindre(const std::string& dossier, const std::string& nom) {
  if (dossier.ends_with('/')) return dossier + nom;
  return dossier + "/" + nom;
}

std::vector<std::string> sousDossiers(const std::string& dossier) { return SousDossiersVisibles(dossier); }

// stat follows symbolic links, so a link to a folder counts as a folder. The path is checked
// before it reaches the system call.
bool estDossier(const std::string& chemin) {
  struct stat st {};
  return plateforme::VerifierChemin(chemin) && ::stat(chemin.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The current user's home folder: HOME, else the password database's entry.
std::string maison() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // sysconf gives -1 when the system sets no limit, hence the fallback of 16384 bytes.
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string tampon(n > 0 ? static_cast<std::size_t>(n) : 16384, '\0');
  passwd pw{}, *trouve = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and then leaves `trouve` null, so both
  // are tested. pw_dir points into `tampon`; the return copies it into a string before the buffer
  // goes away.
  if (::getpwuid_r(::geteuid(), &pw, tampon.data(), tampon.size(), &trouve) == 0 && trouve && pw.pw_dir)
    return pw.pw_dir;
  // An empty result means no home is known; ProposerPartages then offers no Documents folder.
  return {};
}

// Fills the folder count and the free-space figures of a proposal.
void completer(Proposition& p) {
  // A folder still to be created keeps a count of 0.
  if (p.Existe) p.Dossiers = static_cast<std::int64_t>(sousDossiers(p.Chemin).size());
  // Free space can't be asked of a path that does not exist yet, so the figures come from its
  // nearest existing ancestor. When there is none, or when its space can't be read, the values
  // already in the proposal stay.
  const std::string ancetre = ancetreExistant(p.Chemin);
  if (ancetre.empty()) return;
  if (auto e = espace(ancetre)) {
    p.Libre = e->first;
    p.Total = e->second;
  }
}

// The machine's Samba shares as network shares.
std::vector<PartageSMB> partagesSMB() {
  std::vector<PartageSMB> r;
  // Disque is set to true for each share that canon::partagesSamba returns, so FiltrerPartages can
  // drop these by name or empty path but not by kind.
  for (auto& p : canon::partagesSamba(crochets::smbConf, crochets::usershares))
    r.push_back({std::move(p.Nom), std::move(p.Chemin), true});
  return r;
}

// An empty text gives true, as all_of does on an empty range.
bool chiffres(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path cleaned as text for the cloud-sync comparison.
std::string propre(std::string_view chemin) { return canon::Comparable(canon::Nettoyer(chemin)); }

// a lies inside b, or is b.
bool dedansOuEgal(const std::string& a, const std::string& b) {
  // The root needs its own case: the last test would look for a slash at index 1 and refuse
  // "/srv". That same test keeps "/home/a/OneDriveX" out of "/home/a/OneDrive", since the
  // character after the shared prefix is "X" and not a slash.
  if (a == b) return true;
  if (b == "/") return a.starts_with('/');
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

// Refusing "/" and ".." keeps the new folder directly inside its parent. The other characters are
// those Windows forbids in file names, which matters for folders seen through a network share.
bool nomInvalide(const std::string& nom) {
  return nom.empty() || nom == "." || nom == ".." || nom.find_first_of("\"\\/:*?<>|") != std::string::npos;
}

}  // namespace

// ordered_json writes keys in the order they are set here, so moving a line changes the output.
void to_json(nlohmann::ordered_json& j, const Proposition& p) {
  j = nlohmann::ordered_json::object();
  j["chemin"] = p.Chemin;
  j["nom"] = p.Nom;
  j["source"] = p.Source;
  j["existe"] = p.Existe;
  if (p.Libre != 0) j["libre"] = p.Libre;
  if (p.Total != 0) j["total"] = p.Total;
  j["dossiers"] = p.Dossiers;
  if (p.Probable) j["probable"] = true;
  if (p.Test) j["test"] = *p.Test;
}

std::string plat(std::string_view nom) {
  const std::string bas = texte::minuscules(nom);
  std::string r;
  for (std::size_t i = 0; i < bas.size();) {
    // The decoder moves `i` forward itself, which is why the loop has no step of its own. A
    // negative value marks bytes that can't be decoded, and they are dropped.
    std::int32_t cp = texte::decoder(bas, i);
    if (cp < 0) continue;
    switch (cp) {
      case U'à': case U'â': case U'ä': cp = 'a'; break;
      case U'ç': cp = 'c'; break;
      case U'è': case U'é': case U'ê': case U'ë': cp = 'e'; break;
      case U'î': case U'ï': cp = 'i'; break;
      case U'ô': case U'ö': cp = 'o'; break;
      case U'ù': case U'û': case U'ü': cp = 'u'; break;
      default: break;
    }
    // The letter categories of utf8proc are contiguous from LU to LO, so a range test covers them.
    // Combining marks fall outside it: an "e" followed by a separate accent is reduced to "e",
    // like the single character "é".
    const auto cat = utf8proc_category(cp);
    const bool lettre = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
    if (lettre || cat == UTF8PROC_CATEGORY_ND) texte::encoder(r, cp);
  }
  return r;
}

// Matches a whole flat name made of optional digits, one archive word, then optional digits. "2024
// - Archives" becomes "2024archives", and skipping four digits leaves "archives". "Archive_2023"
// becomes "archive2023": "archives" does not fit, then "archive" leaves "2023", all digits.
// "Archives anciennes" fails because letters remain after the word.
bool EstDossierArchives(std::string_view nom) {
  std::string f = plat(nom);
  std::size_t debut = 0;
  while (debut < f.size() && f[debut] >= '0' && f[debut] <= '9') ++debut;
  std::string_view reste = std::string_view(f).substr(debut);
  for (std::string_view mot : kArchives)
    if (reste == mot || (reste.starts_with(mot) && chiffres(reste.substr(mot.size())))) return true;
  return false;
}

std::vector<PartageSMB> FiltrerPartages(std::vector<PartageSMB> partages) {
  std::vector<std::pair<std::string, PartageSMB>> gardes;
  for (auto& p : partages) {
    // The lower-case name is kept beside the share as its sort key. It is computed before the
    // share is moved away.
    const std::string bas = texte::minuscules(p.Nom);
    const bool admin = bas.ends_with('$') || bas == "print" || bas == "ipc" || bas == "admin";
    if (!p.Disque || p.Chemin.empty() || admin) continue;
    gardes.emplace_back(bas, std::move(p));
  }
  std::stable_sort(gardes.begin(), gardes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PartageSMB> r;
  for (auto& [cle, p] : gardes) r.push_back(std::move(p));
  return r;
}

std::vector<Volume> volumes() {
  std::vector<Volume> r;
  for (const auto& racine : racines()) {
    auto e = espace(racine);
    // A volume whose space can't be read is left out, so nothing inside it is proposed either.
    if (!e) continue;
    r.push_back({racine, e->first, racine == "/"});
  }
  return r;
}

std::string lieuDe(const Volume& v) { return v.Systeme ? "/srv" : v.Racine; }

std::vector<Proposition> ProposerPartages() {
  std::vector<Proposition> r;
  std::string documents;
  if (std::string m = maison(); !m.empty() && estDossier(joindre(m, "Documents"))) documents = joindre(m, "Documents");

  // The path of a Samba share is taken from the configuration as it stands, and Existe is set
  // without looking at the disk.
  for (auto& p : FiltrerPartages(partagesSMB()))
    r.push_back({p.Chemin, p.Nom, "Partage réseau", true, 0, 0, 0, false, std::nullopt});

  if (r.empty()) {
    // No share: the folders of the volumes whose names rank, then Documents. On
    // the system volume only /srv, where served data lives, is looked into.
    std::vector<std::pair<std::size_t, Proposition>> candidats;
    for (const auto& v : volumes()) {
      const std::string lieu = lieuDe(v);
      for (const auto& nom : sousDossiers(lieu)) {
        // "Données" flattens to "donnees", found at index 5, so it ranks after "data" (4) and
        // before "serveur" (6). A name outside the table is no candidate.
        const std::string f = plat(nom);
        auto it = std::find(kRangs.begin(), kRangs.end(), f);
        if (it == kRangs.end()) continue;
        candidats.emplace_back(static_cast<std::size_t>(it - kRangs.begin()),
                               Proposition{joindre(lieu, nom), nom, "Dossier", true, 0, 0, 0, false, std::nullopt});
      }
    }
    // The sort is stable, so folders of equal rank keep the order of the volumes and of their
    // listing.
    std::stable_sort(candidats.begin(), candidats.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [rang, p] : candidats) r.push_back(std::move(p));
    if (!documents.empty()) r.push_back({documents, "Documents", "Documents", true, 0, 0, 0, false, std::nullopt});
  }
  // The mark goes to the first entry, so this must come after the sorting and the appending of
  // Documents.
  if (!r.empty()) r.front().Probable = true;
  for (auto& p : r) completer(p);
  return r;
}

// The share's own archive folders are collected before those of the volumes, and the first result
// becomes the probable one. New folders are suggested when neither search finds anything. An empty
// share skips the steps that depend on it.
std::vector<Proposition> proposerDestinations(const std::string& partageBrut, bool essai) {
  const std::string partage = Normaliser(partageBrut);
  std::vector<std::string> trouves;
  if (!partage.empty())
    for (const auto& nom : sousDossiers(partage))
      if (EstDossierArchives(nom)) trouves.push_back(joindre(partage, nom));

  const auto vols = volumes();
  for (const auto& v : vols) {
    const std::string lieu = lieuDe(v);
    for (const auto& nom : sousDossiers(lieu))
      if (EstDossierArchives(nom)) trouves.push_back(joindre(lieu, nom));
  }

  // Linux paths are case-sensitive: duplicates are the same path exactly.
  std::vector<Proposition> r;
  // The two searches can overlap: with "/srv" as the share, "/srv/Archives" is found once in the
  // share and again on the system volume. The first occurrence wins, which keeps the share's
  // folders in front.
  std::vector<std::string> vus;
  for (const auto& c : trouves) {
    if (std::find(vus.begin(), vus.end(), c) != vus.end()) continue;
    vus.push_back(c);
    r.push_back({c, texte::nomDe(c), "Existant", true, 0, 0, 0, false, std::nullopt});
  }

  if (r.empty()) {
    // The new folder should sit on another volume than the share. If the share's volume can't be
    // determined, this stays empty and no volume is excluded.
    std::string volumePartage;
    if (!partage.empty())
      if (auto m = volumeDe(ancetreExistant(partage))) volumePartage = *m;
    // This points into `vols`, which is not modified and outlives the pointer.
    const Volume* meilleur = nullptr;
    for (const auto& v : vols) {
      bool meme = false;
      if (!volumePartage.empty())
        if (auto m = volumeDe(v.Racine)) meme = *m == volumePartage;
      if (meme) continue;
      // The strict comparison keeps the earlier volume when two have the same free space.
      if (!meilleur || v.Libre > meilleur->Libre) meilleur = &v;
    }
    if (meilleur) {
      Proposition p{joindre(lieuDe(*meilleur), "Sorvane Archives"), "Sorvane Archives", "Nouveau", false, 0, 0, 0,
                    false, std::nullopt};
      // Set in advance so the figure remains if completer can't read the space again.
      p.Libre = meilleur->Libre;
      r.push_back(std::move(p));
    }
    // This one comes last because it stays inside the share, and usually on the same volume; it is
    // the sole suggestion when no other volume qualifies.
    if (!partage.empty())
      r.push_back({joindre(partage, "Archives"), "Archives", "Nouveau", false, 0, 0, 0, false, std::nullopt});
  }
  if (!r.empty()) r.front().Probable = true;
  for (auto& p : r) {
    completer(p);
    // Both sides of the test use the normalised share. `essai` decides whether the write probe
    // runs.
    p.Test = testerDestination(p.Chemin, partage, essai);
  }
  return r;
}

std::vector<Proposition> ProposerDestinations(const std::string& partage) { return proposerDestinations(partage, true); }

std::vector<Proposition> ProposerDestinationsSansEcrire(const std::string& partage) {
  return proposerDestinations(partage, false);
}

bool SembleM365(const std::string& partage, const std::vector<std::string>& noms,
                const std::vector<std::string>& variables) {
  // Without a share, the path rule is skipped and the folder names alone decide.
  if (!partage.empty()) {
    const std::string p = propre(partage);
    for (const auto& v : variables) {
      // A blank variable names no folder, so it must not take part in the comparison.
      if (texte::rogner(v).empty()) continue;
      const std::string c = propre(v);
      // Both directions count: the share may lie inside the synchronised folder, or contain it.
      if (dedansOuEgal(p, c) || dedansOuEgal(c, p)) return true;
    }
  }
  for (const auto& n : noms) {
    // The leading " - " is required, so a plain "Documents" folder does not match while "Société -
    // Documents" does.
    const std::string bas = texte::minuscules(n);
    if (bas.starts_with("onedrive") || bas.find("sharepoint") != std::string::npos || bas.ends_with(" - documents"))
      return true;
  }
  return false;
}

bool DetecterM365(const std::string& partageBrut) {
  const std::string partage = Normaliser(partageBrut);
  std::vector<std::string> noms;
  if (!partage.empty())
    for (const auto& n : sousDossiers(partage)) {
      noms.push_back(n);
      // The search stops at this second level, which bounds the number of folders read on a large
      // share.
      for (auto& m : sousDossiers(joindre(partage, n))) noms.push_back(std::move(m));
    }
  std::vector<std::string> variables;
  for (const char* nom : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"})
    if (const char* v = std::getenv(nom)) variables.emplace_back(v);
  return SembleM365(partage, noms, variables);
}

Resultat<bool> PrepareDestination(const std::string& chemin) {
  auto p = protection::Preparer(chemin);
  if (p.erreur) return std::unexpected(*p.erreur);
  // False is a success too: the folder was already there.
  return p.cree;
}

// Preparation comes first because the probe needs a folder to write in. `erreur` reports a failed
// preparation only; a folder that was prepared but is unsuitable comes back with no `erreur` and
// the refusal inside `test`.
Creation CreerDestination(const std::string& cheminBrut, const std::string& partage) {
  const std::string chemin = Normaliser(cheminBrut);
  if (chemin.empty()) {
    Creation c;
    c.test.Erreur = "Chemin vide";
    c.erreur = Erreur("chemin vide");
    return c;
  }
  if (auto p = PrepareDestination(chemin); !p) {
    Creation c;
    c.test.Chemin = chemin;
    c.test.Erreur = raison(p.error());
    c.erreur = p.error();
    return c;
  }
  return {testerDestination(chemin, partage, true), std::nullopt};
}

Destination SimulerDestination(const std::string& chemin, const std::string& partage) {
  Destination d = testerDestination(chemin, partage, false);
  // The folder may still be missing; it is reported as existing so that the result looks like that
  // of a real creation.
  if (d.Erreur.empty()) d.Existe = true;
  return d;
}

namespace {

// The checks of a new folder's name and its path; the error when the name is invalid.
std::pair<std::string, std::optional<Erreur>> cheminNouveau(const std::string& parent, const std::string& nomBrut) {
  // Spaces around the name are removed before the checks, so a name of spaces becomes empty and is
  // refused.
  const std::string nom(texte::rogner(nomBrut));
  if (nomInvalide(nom)) return {"", echecSysteme(EINVAL, "nom de dossier " + texte::q(nom)).error()};
  const std::string p = Normaliser(parent);
  if (p.empty()) return {"", echecSysteme(ENOENT, "dossier parent vide").error()};
  return {joindre(p, nom), std::nullopt};
}

}  // namespace

std::pair<std::string, std::optional<Erreur>> NouveauDossier(const std::string& parent, const std::string& nom) {
  auto [chemin, e] = cheminNouveau(parent, nom);
  if (e) return {chemin, e};
  if (!plateforme::VerifierChemin(chemin)) return {chemin, echecSysteme(EINVAL, "création de " + chemin).error()};
  // mkdir itself reports an existing path or a missing parent, so no earlier look at the disk is
  // needed. It creates one level, and the umask can narrow the 0755 mode.
  if (::mkdir(chemin.c_str(), 0755) != 0) return {chemin, echecSysteme(errno, "création de " + chemin).error()};
  return {chemin, std::nullopt};
}

std::pair<std::string, std::optional<Erreur>> SimulerNouveauDossier(const std::string& parent, const std::string& nom) {
  auto [chemin, e] = cheminNouveau(parent, nom);
  if (e) return {chemin, e};
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing. This agrees with mkdir,
  // which refuses such a path with EEXIST.
  if (plateforme::VerifierChemin(chemin) && ::lstat(chemin.c_str(), &st) == 0)
    return {chemin, echecSysteme(EEXIST, "création de " + chemin).error()};
  return {chemin, std::nullopt};
}

// NouveauDossier and SimulerNouveauDossier build their errors with system numbers so that this
// switch can tell them apart.
std::string RaisonNom(const Erreur& e) {
  switch (e.numeroSysteme()) {
    case EINVAL:
      return "Nom invalide";
    case EEXIST:
      return "Existe déjà";
    default:
      return raison(e);
  }
}

}  // namespace sorvane::installation
