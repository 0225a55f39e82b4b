// The file manager's entry: its text, its data folder, and its installation
// and removal with the program's icon.
#include "explorateur/explorateur.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "plateforme/ecriture.h"
#include "texte/texte.h"
#include "web/embarque.h"

namespace sorvane::explorateur {
namespace {

// The characters that oblige an Exec argument to be quoted.
constexpr std::string_view kReserves = " \t\n\"'\\><~|&;$*?#()`";

std::string dans(const std::string& dossier, std::string_view nom) { return dossier + "/" + std::string(nom); }

// The user's home folder: $HOME, else the password database's entry.
Resultat<std::string> maison() {
  // An empty HOME counts as unset; otherwise the data folder would become "/.local/share" at the
  // root.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> tampon(16384);
  passwd pw{};
  passwd* trouve = nullptr;
  // getpwuid_r returns its error number directly, hence `e` and not errno. A user without an entry
  // is no error for it: it returns 0 and leaves `trouve` null, which the next test handles.
  const int e = ::getpwuid_r(::geteuid(), &pw, tampon.data(), tampon.size(), &trouve);
  if (e != 0) return echecSysteme(e, "dossier personnel de l'utilisateur");
  if (!trouve || !pw.pw_dir || !*pw.pw_dir) return echec("dossier personnel de l'utilisateur introuvable");
  // Copied into a string because pw_dir points into `tampon`, which dies with this function.
  return std::string(pw.pw_dir);
}

// Tab, line feed and carriage return pass because EchapperValeur can write them as escapes. The
// bytes are read as unsigned: with a signed char, the bytes of an accented letter would be
// negative, fall below 0x20 and be refused.
Resultat<void> verifier(std::string_view quoi, const std::string& chemin) {
  if (!texte::utf8Valide(chemin)) return echec(std::string(quoi) + " n'est pas en UTF-8 : " + texte::q(chemin));
  for (unsigned char c : chemin)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
      return echec(std::string(quoi) + " contient un caractère de contrôle : " + texte::q(chemin));
  return {};
}

Resultat<void> supprimer(const std::string& chemin) {
  // A file already gone counts as removed, so an uninstallation can be repeated or finish one that
  // stopped halfway.
  if (::unlink(chemin.c_str()) != 0 && errno != ENOENT) return echecSysteme(errno, "suppression de " + chemin);
  return {};
}

}  // namespace

std::string EchapperValeur(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      default: r += c;
    }
  }
  return r;
}

std::string ArgumentExec(std::string_view arg) {
  std::string r;
  const bool entourer = arg.empty() || arg.find_first_of(kReserves) != std::string_view::npos;
  if (entourer) r += '"';
  for (char c : arg) {
    if (entourer && (c == '"' || c == '`' || c == '$' || c == '\\')) r += '\\';
    r += c;
    // Doubled with or without quotes, since a single "%" starts a field code in an Exec line.
    if (c == '%') r += '%';
  }
  if (entourer) r += '"';
  return r;
}

Resultat<std::string> DossierDonnees(bool tous) {
  if (tous) return std::string("/usr/local/share");
  // An empty or relative value falls through to the home folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::string(x);
  auto m = maison();
  if (!m) return m;
  return *m + "/.local/share";
}

Resultat<std::string> Contenu(const std::string& programme, const std::string& icone) {
  if (auto r = verifier("le chemin du programme", programme); !r) return std::unexpected(r.error());
  if (auto r = verifier("le chemin de l'icône", icone); !r) return std::unexpected(r.error());
  // The order of the two escapings matters: the argument is quoted first, then the whole value is
  // escaped as a string. For /opt/a$b the quoting gives "/opt/a\$b" and the string escaping then
  // doubles the backslash. " fiche %f" is added after the quoting so that its "%" stays a field
  // code. The icon is no command argument and takes the string escaping alone.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(kNom) + "\n"
         "Comment=Ouvre dans Sorvane la fiche du fichier ou du dossier\n"
         "Exec=" + EchapperValeur(ArgumentExec(programme) + " fiche %f") + "\n"
         "Icon=" + EchapperValeur(icone) + "\n"
         "MimeType=application/octet-stream;inode/directory;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

// The folder, the text and the embedded image are all obtained before the disk is touched, so a
// bad path or a missing image leaves nothing behind.
Resultat<void> Installer(const std::string& programme, bool tous) {
  auto donnees = DossierDonnees(tous);
  if (!donnees) return std::unexpected(donnees.error());
  // Files for every user must be readable by all; a user's own stay theirs.
  const mode_t dossiers = tous ? 0755 : 0700, fichiers = tous ? 0644 : 0600;
  const std::string applications = *donnees + "/applications", icones = *donnees + "/icons";
  const std::string icone = dans(icones, kIcone);
  auto texte = Contenu(programme, icone);
  if (!texte) return std::unexpected(texte.error());
  const web::Embarque* image = web::fichierConsole("sorvane-32.png");
  if (!image) return echec("icône de Sorvane absente du programme");
  for (const std::string& d : {applications, icones})
    if (auto r = plateforme::CreerDossiers(d, dossiers); !r) return r;
  if (auto r = plateforme::RemplacerFichier(
          icone, std::string_view(reinterpret_cast<const char*>(image->octets), image->taille), fichiers);
      !r)
    return r;
  // The entry comes last: if writing the icon fails, no new entry is left pointing to it.
  return plateforme::RemplacerFichier(dans(applications, kEntree), *texte, fichiers);
}

Resultat<void> Desinstaller(bool tous) {
  auto donnees = DossierDonnees(tous);
  if (!donnees) return std::unexpected(donnees.error());
  // The reverse order of the installation: a failure here keeps the icon that the remaining entry
  // still names.
  if (auto r = supprimer(dans(*donnees + "/applications", kEntree)); !r) return r;
  return supprimer(dans(*donnees + "/icons", kIcone));
}

}  // namespace sorvane::explorateur
