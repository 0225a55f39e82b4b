/*
 * Parses SDDL text into owner, group, flags and entries, rewrites it for an archived or a returned
 * file, and checks that what was laid is what reads back. The rewriting and comparing functions
 * start from lireSDDL, so malformed text comes back as an error. appliquerSecurite chooses the
 * form by mode and hands it to poserEtVerifier, which lays it through the Env, reads it back and
 * compares. A return form can be laid a second time, protected, when the folder's inheritance
 * grants more than was recorded.
 */
#include "archive/droits.h"

#include <algorithm>
#include <set>

#include "archive/operations.h"
#include "plateforme/securite.h"
#include "texte/texte.h"

namespace sorvane::archive {

namespace {

// The entry with its account field replaced by "OW" when it names `proprietaire`.
std::string commeProprietaire(std::string entree, const std::string& proprietaire) {
  // The account is what follows the last ";" and must match whole: with owner "S-1-5-21-7",
  // "A;;FR;;;S-1-5-21-7" becomes "A;;FR;;;OW" while an entry ending in "S-1-5-21-77" stays. The
  // test for an empty owner keeps an entry with an empty account from passing for the owner's.
  auto i = entree.rfind(';');
  if (!proprietaire.empty() && i != std::string::npos && entree.compare(i + 1, std::string::npos, proprietaire) == 0)
    entree.replace(i + 1, std::string::npos, "OW");
  return entree;
}

bool protegee(const sddl& d) { return d.drapeaux.find('P') != std::string::npos; }

}  // namespace

std::string sddl::String() const {
  std::string s;
  if (!proprietaire.empty()) s = "O:" + proprietaire;
  s += "D:" + drapeaux;
  for (const auto& e : entrees) s += "(" + e + ")";
  return s;
}

Resultat<sddl> lireSDDL(std::string_view t) {
  auto d = t.find("D:");
  if (d == std::string_view::npos) return echec("descripteur sans DACL : " + texte::q(t));
  sddl r;
  const std::string_view avant = t.substr(0, d);
  // Owner and group, each up to the other's mark or the end of the header.
  auto champ = [&](std::string_view marque, std::string_view autre) {
    // Both marks are two characters long, hence the 2 below. The fields may come in either order:
    // "O:BAG:SY" and "G:SYO:BA" both give owner BA and group SY. A missing mark gives an empty
    // field, not an error.
    auto i = avant.find(marque);
    if (i == std::string_view::npos) return std::string();
    std::string_view v = avant.substr(i + 2);
    if (auto j = v.find(autre); j != std::string_view::npos) v = v.substr(0, j);
    return std::string(v);
  };
  r.proprietaire = champ("O:", "G:");
  r.groupe = champ("G:", "O:");
  const std::string_view reste = t.substr(d + 2);
  auto ouverte = reste.find('(');
  if (ouverte == std::string_view::npos) {
    // A list without entries is valid. Its flags stop at an audit list, so "PS:AI" gives "P";
    // without "S:", find returns npos and substr takes the whole rest.
    r.drapeaux = std::string(reste.substr(0, reste.find("S:")));
    return r;
  }
  r.drapeaux = std::string(reste.substr(0, ouverte));
  // Depth is counted so that an entry holding its own parentheses, such as "(A;(x);FA;;;SY)", is
  // kept as one entry.
  int profondeur = 0;
  std::size_t debut = 0;
  for (std::size_t i = ouverte; i < reste.size(); ++i) {
    const char c = reste[i];
    if (c == '(') {
      if (profondeur == 0) debut = i + 1;
      ++profondeur;
    } else if (c == ')') {
      if (profondeur == 1) r.entrees.emplace_back(reste.substr(debut, i - debut));
      // A ")" too many brings the depth to -1 and leaves the loop at once, so the test after it
      // refuses the text just as it refuses an unclosed "(", which ends above 0.
      if (--profondeur < 0) break;
    } else if (profondeur == 0) {
      break;  // the end of the access list (an audit list may follow)
    }
  }
  if (profondeur != 0) return echec("descripteur mal formé : " + texte::q(t));
  return r;
}

ChampDrapeaux drapeauxEntree(std::string_view e) {
  auto a = e.find(';');
  if (a == std::string_view::npos) return {};
  auto b = e.find(';', a + 1);
  if (b == std::string_view::npos) return {};
  // The text is a view into `e`, which must outlive the result. `fin` is the position of the
  // second ";" itself: "A;OICI;FA;;;SY" gives 2 and 6.
  return {e.substr(a + 1, b - a - 1), static_cast<int>(a + 1), static_cast<int>(b)};
}

bool heritee(std::string_view e) {
  auto c = drapeauxEntree(e);
  // Steps by whole codes, since a plain search would find "ID" across two of them: "CIDI" is CI
  // then DI and is not inherited.
  for (std::size_t i = 0; i + 1 < c.texte.size(); i += 2)
    if (c.texte.substr(i, 2) == "ID") return true;
  return false;
}

std::string explicite(std::string_view e) {
  auto c = drapeauxEntree(e);
  if (!c.present()) return std::string(e);
  std::string drapeaux;
  std::size_t i = 0;
  for (; i + 1 < c.texte.size(); i += 2)
    if (c.texte.substr(i, 2) != "ID") drapeaux += c.texte.substr(i, 2);
  // An odd last character belongs to no pair and is kept as it stands. With an even length `i`
  // equals the size here, and substr then gives an empty text.
  drapeaux += c.texte.substr(i);
  std::string r(e.substr(0, static_cast<std::size_t>(c.debut)));
  r.append(drapeaux);
  r.append(e.substr(static_cast<std::size_t>(c.fin)));
  return r;
}

Resultat<std::string> securitePourArchive(std::string_view texte) {
  auto d = lireSDDL(texte);
  if (!d) return std::unexpected(d.error());
  d->drapeaux.assign(1, 'P');  // a char, not a literal: g++ 12 warns wrongly on the latter
  // Inherited entries are kept and only lose their mark, so the copy holds the same list without
  // depending on its folder.
  for (auto& e : d->entrees) e = explicite(e);
  return d->String();
}

Resultat<FormeRetour> securitePourRetour(std::string_view texte) {
  auto d = lireSDDL(texte);
  if (!d) return std::unexpected(d.error());
  // A protected list took nothing from its folder's inheritance when laid back, so it returns in
  // the same form as the archive one.
  if (protegee(*d)) {
    auto a = securitePourArchive(texte);
    if (!a) return std::unexpected(a.error());
    return FormeRetour{*a, true};
  }
  // Inherited entries are left for the destination folder to supply:
  // "O:BAD:AI(A;OICIID;FA;;;SY)(A;;FR;;;BU)" becomes "O:BAD:(A;;FR;;;BU)".
  std::erase_if(d->entrees, [](const std::string& e) { return heritee(e); });
  d->drapeaux.clear();
  return FormeRetour{d->String(), false};
}

Resultat<bool> memesDroits(std::string_view voulu, std::string_view relu, bool protege) {
  auto w = lireSDDL(voulu);
  if (!w) return std::unexpected(w.error());
  auto b = lireSDDL(relu);
  if (!b) return std::unexpected(b.error());
  // A lost protection counts as a difference even when the entries are equal.
  if (protege && !protegee(*b)) return false;
  // Brings each side to a sorted list, so order does not matter but a repeated entry does. When
  // the list is not protected, inherited entries are skipped, as they come from the folder and not
  // from the wanted text.
  auto reduire = [protege](const sddl& d) {
    std::vector<std::string> v;
    for (const auto& e : d.entrees)
      if (protege || !heritee(e)) v.push_back(commeProprietaire(explicite(e), d.proprietaire));
    std::sort(v.begin(), v.end());
    return v;
  };
  return reduire(*w) == reduire(*b);
}

Resultat<bool> gagneDesDroits(std::string_view enregistre, std::string_view actuel) {
  auto a = lireSDDL(enregistre);
  if (!a) return std::unexpected(a.error());
  auto c = lireSDDL(actuel);
  if (!c) return std::unexpected(c.error());
  // The comparison goes one way: an entry of the current list unknown to the recorded one answers
  // true, while a recorded entry that has disappeared does not. Inherited entries count on both
  // sides, with their mark removed.
  std::set<std::string> connues;
  for (const auto& e : a->entrees) connues.insert(commeProprietaire(explicite(e), a->proprietaire));
  for (const auto& e : c->entrees)
    if (!connues.contains(commeProprietaire(explicite(e), c->proprietaire))) return true;
  return false;
}

Resultat<void> poserEtVerifier(const std::string& chemin, const std::string& texte, bool protege,
                               const std::string& groupe, Env& env, std::string* garde, int fd) {
  if (auto r = env.PoserSecurite(chemin, texte, protege, groupe, fd); !r) return r;
  auto relu = env.LireSecurite(chemin, fd);
  if (!relu) return echec("relecture des droits", relu.error());
  // Stored before the comparison, so the caller has the text read back even when the check fails.
  if (garde) *garde = *relu;
  // Nothing read back counts as agreement. Without this return, the empty text would be refused by
  // lireSDDL for lack of "D:".
  if (relu->empty()) return {};
  auto memes = memesDroits(texte, *relu, protege);
  if (!memes) return std::unexpected(memes.error());
  if (!*memes)
    return echec("les droits relus sur la copie ne sont pas ceux de l'original (" + *relu + " au lieu de " + texte +
                 ")");
  return {};
}

Resultat<void> appliquerSecurite(const std::string& chemin, const std::string& enregistre, int mode, Env& env,
                                 std::string* relu, int fd) {
  // Parsed here for the group, which the rewritten forms no longer carry and which is passed on
  // separately.
  auto d = lireSDDL(enregistre);
  if (!d) return std::unexpected(d.error());
  FormeRetour forme;
  if (mode == 1) {
    auto r = securitePourRetour(enregistre);
    if (!r) return std::unexpected(r.error());
    forme = *r;
  } else {
    auto a = securitePourArchive(enregistre);
    if (!a) return std::unexpected(a.error());
    forme = {*a, true};
  }
  // What reads back once laid serves both the check and the comparison below.
  std::string actuel;
  if (auto r = poserEtVerifier(chemin, forme.texte, forme.protege, d->groupe, env, &actuel, fd); !r) return r;
  if (relu) *relu = actuel;
  // Only an unprotected return form can pick up entries from the folder, so the other cases end
  // here.
  if (mode != 1 || forme.protege) return {};
  if (actuel.empty()) return {};
  auto gagne = gagneDesDroits(enregistre, actuel);
  if (!gagne) return std::unexpected(gagne.error());
  if (!*gagne) return {};
  // The folder the file went back to passes down an access it did not have.
  auto a = securitePourArchive(enregistre);
  if (!a) return std::unexpected(a.error());
  // This laying replaces the first one, and `relu` is overwritten with what reads back now.
  return poserEtVerifier(chemin, *a, true, d->groupe, env, relu, fd);
}

Resultat<std::string> lireSecuriteSysteme(const std::string& chemin, int fd) {
  auto s = fd >= 0 ? plateforme::LireSecurite(fd, chemin) : plateforme::LireSecurite(chemin);
  if (!s) return std::unexpected(s.error());
  return plateforme::EnSDDL(*s);
}

Resultat<void> poserSecuriteSysteme(const std::string& chemin, const std::string& texte, bool,
                                    const std::string& groupe, int fd) {
  auto d = lireSDDL(texte);
  if (!d) return std::unexpected(d.error());
  plateforme::Securite s{d->proprietaire, groupe, {}};
  // The entries are all converted before the laying call, so one that cannot be converted returns
  // an error with the file untouched.
  for (const auto& e : d->entrees) {
    auto a = plateforme::LireEntree(e);
    if (!a) return std::unexpected(a.error());
    s.entrees.push_back(std::move(*a));
  }
  activerRestauration();
  auto r = fd >= 0 ? plateforme::PoserSecurite(fd, chemin, s) : plateforme::PoserSecurite(chemin, s);
  if (!r) return echec("DACL", r.error());
  return {};
}

void activerRestauration() {}

}  // namespace sorvane::archive
