// The settings' JSON, the mails' texts, address checks and the message as it
// goes on the wire.
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <ctime>

#include "courrier/courrier.h"
#include "texte/texte.h"

namespace sorvane::courrier {
namespace {

// A missing key and a value that is not a string both give an empty string, so a damaged setting
// does not throw.
std::string texteDe(const nlohmann::json& j, const char* cle) {
  auto it = j.find(cle);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Upper-case digits, shared by the header and body encodings.
constexpr char kHex[] = "0123456789ABCDEF";

// Tells whether a byte may stand in an atom. Bytes from 0x80 are accepted one by one, without
// checking that they form valid UTF-8.
bool atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in addresses
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Atoms joined by single dots.
bool dotAtom(std::string_view s) {
  // Refusing a dot at either end also protects the loop: a dot met there is not the last
  // character, so s[i + 1] exists.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!atext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// local@domain as RFC 5322 reads a bare address (dot-atoms, or a domain literal).
bool adresseRfc5322(std::string_view s) {
  auto at = s.find('@');
  // Exactly one "@" is accepted, so a quoted local part containing another one is refused.
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domaine = s.substr(at + 1);
  if (!dotAtom(local)) return false;
  if (domaine.size() >= 2 && domaine.front() == '[' && domaine.back() == ']') {
    for (char c : domaine.substr(1, domaine.size() - 2))
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= ' ') return false;
    return true;
  }
  return dotAtom(domaine);
}

}  // namespace

// ---- Settings and mails

nlohmann::ordered_json EnJSON(const Reglage& r) {
  // Keys keep this order in the output. The password is written only when there is one, and
  // sans_relais only when true; DepuisJSON reads the same keys back.
  nlohmann::ordered_json smtp{{"hote", r.Smtp.Hote},
                              {"port", r.Smtp.Port},
                              {"securite", r.Smtp.Securite},
                              {"utilisateur", r.Smtp.Utilisateur}};
  if (!r.Smtp.MotDePasse.empty()) smtp["mdp"] = r.Smtp.MotDePasse;
  smtp["expediteur"] = r.Smtp.Expediteur;
  nlohmann::ordered_json j{{"smtp", std::move(smtp)}};
  if (r.SansRelais) j["sans_relais"] = true;
  return j;
}

// Lenient reading: whatever is missing or of the wrong type is passed over without an error, and a
// document that is not an object gives the default settings.
Reglage DepuisJSON(const nlohmann::json& j) {
  Reglage r;
  if (!j.is_object()) return r;
  if (auto s = j.find("smtp"); s != j.end() && s->is_object()) {
    r.Smtp.Hote = texteDe(*s, "hote");
    if (auto p = s->find("port"); p != s->end() && p->is_number_integer()) {
      auto v = p->get<std::int64_t>();
      // A port outside 1 to 65535 keeps the default of Reglage. 70000 is ignored, as is 587.0,
      // which JSON reads as a float.
      if (v > 0 && v <= 65535) r.Smtp.Port = static_cast<int>(v);
    }
    r.Smtp.Securite = texteDe(*s, "securite");
    r.Smtp.Utilisateur = texteDe(*s, "utilisateur");
    r.Smtp.MotDePasse = texteDe(*s, "mdp");
    r.Smtp.Expediteur = texteDe(*s, "expediteur");
  }
  if (auto s = j.find("sans_relais"); s != j.end() && s->is_boolean()) r.SansRelais = s->get<bool>();
  return r;
}

// The body that Relais::Envoyer signs and posts. Serveur, Par and Role are left out when empty;
// the other keys are present in each mail.
nlohmann::ordered_json EnJSON(const Message& m) {
  nlohmann::ordered_json j{{"type", m.Type}, {"a", m.A}, {"code", m.Code}};
  if (!m.Serveur.empty()) j["serveur"] = m.Serveur;
  if (!m.Par.empty()) j["par"] = m.Par;
  if (!m.Role.empty()) j["role"] = m.Role;
  j["duree"] = m.Duree;
  return j;
}

// ---- Contexts

Contexte Contexte::borne(std::chrono::milliseconds d) const {
  // Can only bring the deadline forward: with 60 s left, borne(3 s) leaves 3; with 1 s left it
  // stays at 1. The copy keeps the same stop, so stopping the caller stops the bounded work too.
  Contexte c = *this;
  auto limite = std::chrono::steady_clock::now() + d;
  if (limite < c.echeance) c.echeance = limite;
  return c;
}

bool Contexte::fini() const { return arret.stop_requested() || std::chrono::steady_clock::now() >= echeance; }

// Milliseconds left, between 1 and plafond; without a deadline, plafond itself. A deadline already
// past gives 1 and not 0, because libcurl reads a timeout of 0 as its default or as no limit.
long Contexte::restant(long plafond) const {
  if (echeance == std::chrono::steady_clock::time_point::max()) return plafond;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(echeance - std::chrono::steady_clock::now()).count();
  return static_cast<long>(std::clamp<long long>(ms, 1, plafond));
}

Erreur ErrNonConfigure() { return Erreur("envoi de mail non configuré"); }

// ---- Texts

std::string GrouperCode(std::string_view code) {
  // A code of six bytes is split for reading, "482913" becoming "482 913"; other lengths pass
  // unchanged.
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

// Gives the subject and the plain-text body, with bare "\n" line ends that composer turns into
// CRLF. A Type that matches none of the three tests gets the reset text at the end, so a new type
// needs its own branch before it.
std::pair<std::string, std::string> Rediger(const Message& m) {
  const std::string code = GrouperCode(m.Code);
  if (m.Type == "connexion")
    return {"Sorvane — code de connexion",
            "Code : " + code + "\nValable " + m.Duree +
                ", une seule fois.\n\nDans Sorvane : « Recevoir un code par mail », puis saisissez ce code.\n\n"
                "Demande non faite par vous : ignorez ce message, personne ne se connecte sans ce code.\n"};
  if (m.Type == "verification")
    return {"Sorvane — confirmation de l'adresse",
            "Code : " + code + "\nValable " + m.Duree +
                ".\n\nDans l'installation de Sorvane : saisissez ce code sous votre adresse.\n\n"
                "Installation non lancée par vous : ignorez ce message.\n"};
  if (m.Type == "invitation") {
    // The first line grows with what is known: with a server S1 and neither inviter nor role, it
    // reads "Invitation · serveur S1".
    std::string corps = m.Par.empty() ? "Invitation" : "Invitation de " + m.Par;
    if (!m.Serveur.empty()) corps += " · serveur " + m.Serveur;
    if (!m.Role.empty()) corps += " · rôle " + m.Role;
    corps += "\n\nCode d'invitation : " + code + "\nValable " + m.Duree + ".\n\n";
    corps += "Dans Sorvane : « Continuer avec Google » avec cette adresse,\n";
    corps += "ou « Code d'invitation » pour choisir un mot de passe.\n";
    return {"Sorvane — invitation", corps};
  }
  return {"Sorvane — code de réinitialisation",
          "Code : " + code + "\nValable " + m.Duree +
              ", une seule fois.\n\nDans Sorvane : « Mot de passe oublié ? », puis « Nouveau mot de passe ».\n\n"
              "Demande non faite par vous : ignorez ce message, le mot de passe reste inchangé.\n"};
}

// Stricter than adresseRfc5322: it also limits the length to 254 bytes, bars separators and wants
// a dot in the domain. EnvoyerSMTP applies it to both sender and recipient.
bool AdresseValide(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  // The literal holds eight characters; the length 9 takes in its final NUL, so an address
  // containing a NUL byte is refused too.
  if (a.find_first_of(std::string_view("\r\n<>\" ,;", 9)) != std::string_view::npos) return false;
  if (!adresseRfc5322(a)) return false;
  auto at = a.rfind('@');
  // The domain needs a dot: "root@localhost" is refused.
  return at != 0 && a.find('.', at) != std::string_view::npos;
}

// Drops CR and LF so that a value cannot open a header line of its own: "a\r\nBcc: b" becomes
// "aBcc: b".
std::string propre(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != '\r' && c != '\n') r.push_back(c);
  return r;
}

std::string partieAdresse(std::string_view brut) {
  std::string_view s = texte::rognerOctets(brut);
  if (s.ends_with('>')) {
    auto ouvre = s.rfind('<');
    if (ouvre != std::string_view::npos) {
      std::string_view a = s.substr(ouvre + 1, s.size() - ouvre - 2);
      if (adresseRfc5322(a)) return std::string(a);
    }
  }
  return std::string(brut);
}

// ---- Wire form

std::string encoderEntete(std::string_view s) {
  // Text made of printable ASCII alone goes out unchanged; a single other byte puts the whole
  // value into encoded words.
  bool ascii = true;
  for (unsigned char c : s)
    if (c < ' ' || c > '~') ascii = false;
  if (ascii) return std::string(s);
  // Words of at most 75 characters, never cutting a UTF-8 sequence.
  constexpr std::string_view kDebut = "=?utf-8?q?", kFin = "?=";
  // 75 less the 10 characters of the opening and the 2 of the closing leaves 63 for the encoded
  // text.
  const std::size_t place = 75 - kDebut.size() - kFin.size();
  std::string sortie, mot;
  auto clore = [&] {
    // Mail readers drop the space between two adjacent encoded words, so the split does not show
    // in the decoded subject.
    if (!sortie.empty()) sortie += ' ';
    sortie += std::string(kDebut) + mot + std::string(kFin);
    mot.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i + 1;
    // A lead byte takes its continuation bytes with it. "é" (C3 A9) becomes the single piece
    // "=C3=A9", which moves whole to the next word when it does not fit.
    if (static_cast<unsigned char>(s[i]) >= 0xC0)
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    std::string piece;
    for (std::size_t k = i; k < j; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      // In this encoding "_" stands for a space, so a real underscore has to be escaped, like "="
      // and "?".
      if (c == ' ') piece += '_';
      else if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') piece += static_cast<char>(c);
      else {
        piece += '=';
        piece += kHex[c >> 4];
        piece += kHex[c & 15];
      }
    }
    if (mot.size() + piece.size() > place) clore();
    mot += piece;
    i = j;
  }
  if (!mot.empty()) clore();
  return sortie;
}

// Expects CRLF between lines, as composer prepares them: only that pair counts as a line break,
// and a lone CR or LF is escaped as =0D or =0A.
std::string quotedPrintable(std::string_view s) {
  std::string sortie;
  std::size_t debut = 0;
  // The "<=" lets a text ending in CRLF make one last pass over an empty line, which then leaves
  // by the break.
  while (debut <= s.size()) {
    auto fin = s.find("\r\n", debut);
    const bool derniere = fin == std::string_view::npos;
    std::string_view ligne = s.substr(debut, derniere ? std::string_view::npos : fin - debut);
    std::size_t largeur = 0;
    for (std::size_t i = 0; i < ligne.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(ligne[i]);
      // A blank at the end of a line is written =20 or =09, since mail servers may strip trailing
      // blanks.
      const bool blancFinal = (c == ' ' || c == '\t') && i + 1 == ligne.size();
      std::string piece;
      if (((c >= '!' && c <= '~') && c != '=') || ((c == ' ' || c == '\t') && !blancFinal)) {
        piece = static_cast<char>(c);
      } else {
        piece = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      // A soft break keeps every line at 76 characters, its "=" included.
      const bool finDeLigne = i + 1 == ligne.size();
      // A piece followed by others must leave a column for the "=" of a soft break, hence 75; the
      // last piece may fill column 76. At width 75, one more plain character stays if it ends the
      // line and moves to the next otherwise.
      if (largeur + piece.size() > (finDeLigne ? 76u : 75u)) {
        sortie += "=\r\n";
        largeur = 0;
      }
      sortie += piece;
      largeur += piece.size();
    }
    if (derniere) break;
    sortie += "\r\n";
    debut = fin + 2;
  }
  return sortie;
}

// Local time with its offset from UTC. Day and month names come from the tables because the format
// requires English whatever the locale.
std::string dateRfc5322(std::int64_t unix) {
  static constexpr const char* kJours[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMois[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  long decalage = tm.tm_gmtoff / 60;
  const char signe = decalage < 0 ? '-' : '+';
  // The sign is taken first, so hours and minutes are split from a positive number: -210 minutes
  // gives "-0330".
  if (decalage < 0) decalage = -decalage;
  char b[64];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kJours[tm.tm_wday], tm.tm_mday,
                kMois[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, signe, decalage / 60,
                decalage % 60);
  return b;
}

// Builds the whole message, headers and body, ready for libcurl to send. Values from outside pass
// through propre before they enter a header.
std::string composer(std::string_view de, std::string_view a, std::string_view sujet, std::string_view corps) {
  unsigned char alea[12];
  if (RAND_bytes(alea, sizeof alea) != 1)
    for (auto& o : alea) o = 0;
  std::string id;
  for (unsigned char o : alea) {
    id += "0123456789abcdef"[o >> 4];
    id += "0123456789abcdef"[o & 15];
  }
  std::string domaine = "localhost.sorvane";
  if (auto at = de.rfind('@'); at != std::string_view::npos)
    domaine = propre(texte::rognerOctets(de.substr(at + 1), "> "));
  std::string crlf;
  // Must come before quotedPrintable, which would otherwise escape each bare "\n" as =0A and run
  // the lines together.
  for (char c : corps) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  std::string m;
  m += "From: " + propre(de) + "\r\n";
  m += "To: " + propre(a) + "\r\n";
  m += "Subject: " + encoderEntete(propre(sujet)) + "\r\n";
  m += "Date: " + dateRfc5322(static_cast<std::int64_t>(std::time(nullptr))) + "\r\n";
  m += "Message-ID: <" + id + "@" + domaine + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  // The empty line separates headers from body; a header added after it would be read as text.
  m += "\r\n";
  m += quotedPrintable(crlf);
  return m;
}

// ---- The mail service

Reglage Service::lire() const { return Reglage ? Reglage() : courrier::Reglage{}; }

// Tries the routes in the same order as Envoyer: Force, the configured SMTP server, then the relay
// unless it is refused. The two must change together, or a mail could be announced as available
// and then fail. The relay step may wait up to 3 seconds on the network when its cached answer is
// stale.
bool Service::Disponible(const Contexte& ctx) const {
  if (Force) return true;
  const auto r = lire();
  if (r.Smtp.Regle()) return true;
  if (r.SansRelais) return false;
  if (Relais && !Relais->URL.empty()) return Relais->Pret(ctx);
  return false;
}

Resultat<void> Service::Envoyer(const Contexte& ctx, const Message& m) const {
  if (Force) return Force->Envoyer(ctx, m);
  const auto r = lire();
  // The route is chosen once: a failed SMTP send is returned as it is, without trying the relay.
  if (r.Smtp.Regle()) return EnvoyerSMTP(ctx, r.Smtp, m);
  // Does not ask Pret first, so a relay last seen as not ready is still tried.
  if (!r.SansRelais && Relais && !Relais->URL.empty()) return Relais->Envoyer(ctx, m);
  return echec(ErrNonConfigure());
}

}  // namespace sorvane::courrier
