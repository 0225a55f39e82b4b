/*
 * Replaces a file's content by way of a sibling temporary, and builds missing chains of folders.
 * The temporary goes through a fixed order: leftover removed, created exclusively, rights set,
 * bytes written, synced, closed, renamed. From its creation on, a failed step unlinks it.
 */
#include "plateforme/ecriture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "plateforme/plateforme.h"

namespace sorvane::plateforme {

Resultat<void> RemplacerFichier(const std::string& chemin, std::string_view contenu, mode_t mode,
                                const std::function<Resultat<void>(int fd, const std::string& tmp)>& preparer) {
  const std::string tmp = chemin + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return echecSysteme(errno, "suppression de " + tmp);
  Descripteur d(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!d.valide()) return echecSysteme(errno, "création de " + tmp);
  // Callers build the Erreur from errno before this runs, so the unlink cannot overwrite the
  // cause.
  auto abandon = [&](Erreur e) {
    ::unlink(tmp.c_str());
    return std::unexpected<Erreur>(std::move(e));
  };
  // `preparer` takes the place of the fchmod: `mode` is then not applied, and the file keeps 0600
  // unless `preparer` changes it.
  if (preparer) {
    if (auto r = preparer(d.fd(), tmp); !r) return abandon(r.error());
  } else if (::fchmod(d.fd(), mode) != 0) {
    return abandon(echecSysteme(errno, "chmod " + tmp).error());
  }
  std::size_t fait = 0;
  while (fait < contenu.size()) {
    ssize_t n = ::write(d.fd(), contenu.data() + fait, contenu.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(echecSysteme(errno, "écriture de " + tmp).error());
    fait += static_cast<std::size_t>(n);
  }
  // Synced before the rename, or a crash could leave the target's name on missing content.
  if (::fsync(d.fd()) != 0) return abandon(echecSysteme(errno, "synchronisation de " + tmp).error());
  if (int e = d.fermer(); e != 0) return abandon(echecSysteme(e, "fermeture de " + tmp).error());
  if (::rename(tmp.c_str(), chemin.c_str()) != 0) return abandon(echecSysteme(errno, "renommage de " + tmp).error());
  return {};
}

Resultat<void> CreerDossiers(const std::string& dossier, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(dossier);
  std::vector<std::filesystem::path> manquants;
  // With only /a present, /a/b/c gives /a/b/c then /a/b; the reverse walk makes parents first.
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    manquants.push_back(q);
    // The root is its own parent: without this stop the climb would not end.
    if (q == q.parent_path()) break;
  }
  for (auto it = manquants.rbegin(); it != manquants.rend(); ++it)
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return echecSysteme(errno, "création du dossier " + it->string());
  return {};
}

}  // namespace sorvane::plateforme
