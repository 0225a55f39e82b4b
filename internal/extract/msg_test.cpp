// The Outlook message reader: messages built with the test compound-file
// writer (properties, recipients, attachments, code pages, the three bodies),
// the compressed RTF, the MAPI strings, and msgconvert as an independent
// oracle when installed.
#include "extract/msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "extract/extract.h"
#include "extract/lecteurs.h"
#include "extract/ole_ecrivain_test.h"
#include "texte/texte.h"

namespace sorvane::extract {
namespace {

using essai::CFB;

// ---- Builders ----

using Flux = std::vector<std::pair<std::string, std::string>>;

// The name of a property stream.
std::string nomFlux(std::uint16_t id, std::uint16_t type) {
  char n[24];
  std::snprintf(n, sizeof n, "__substg1.0_%04X%04X", id, type);
  return n;
}

// UTF-8 text as UTF-16LE bytes.
std::string utf16le(std::string_view s) {
  std::string o;
  auto unite = [&](std::uint32_t u) {
    o += static_cast<char>(u & 0xFF);
    o += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t c = texte::decoder(s, i);
    if (c >= 0x10000) {
      unite(0xD800 + ((c - 0x10000) >> 10));
      unite(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unite(static_cast<std::uint32_t>(c));
    }
  }
  return o;
}

// A Unicode, an 8-bit and a binary property stream.
std::pair<std::string, std::string> u(std::uint16_t id, std::string_view texte) {
  return {nomFlux(id, 0x001F), utf16le(texte)};
}
std::pair<std::string, std::string> a(std::uint16_t id, std::string octets) { return {nomFlux(id, 0x001E), octets}; }
std::pair<std::string, std::string> bin(std::uint16_t id, std::string octets) {
  return {nomFlux(id, 0x0102), octets};
}

std::u16string nom16(std::string_view s) { return {s.begin(), s.end()}; }

// A message: the root's property streams, the (tag, value) entries of its
// property stream, and one storage per recipient and per attachment.
struct Message {
  Flux racine;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fixes;
  std::vector<Flux> destinataires;
  std::vector<Flux> pieces;

  // Sets a property of the root, replacing any stream of the same name.
  Message& poser(std::pair<std::string, std::string> p) {
    std::erase_if(racine, [&](const auto& x) { return x.first == p.first; });
    racine.push_back(std::move(p));
    return *this;
  }
  // Drops every stream of the root whose name begins with `debut`.
  Message& retirer(std::string_view debut) {
    std::erase_if(racine, [&](const auto& x) { return x.first.starts_with(debut); });
    return *this;
  }
  Message& pages(std::uint32_t message, std::uint32_t internet) {
    if (message) fixes.push_back({0x3FFD0003, message});
    if (internet) fixes.push_back({0x3FDE0003, internet});
    return *this;
  }

  std::string octets() const {
    CFB c;
    std::string p(32, '\0');
    CFB::poser32(p, 16, static_cast<std::uint32_t>(destinataires.size()));
    CFB::poser32(p, 20, static_cast<std::uint32_t>(pieces.size()));
    for (auto [tag, valeur] : fixes) {
      std::string e(16, '\0');
      CFB::poser32(e, 0, tag);
      CFB::poser32(e, 4, 0x6);  // readable and writable
      CFB::poser32(e, 8, valeur);
      p += e;
    }
    std::vector<std::uint32_t> ids{c.flux(u"__properties_version1.0", p)};
    for (const auto& [n, d] : racine) ids.push_back(c.flux(nom16(n), d));
    auto stockages = [&](const std::vector<Flux>& l, const char* prefixe) {
      for (std::size_t i = 0; i < l.size(); ++i) {
        char n[40];
        std::snprintf(n, sizeof n, "%s#%08zX", prefixe, i);
        const std::uint32_t s = c.stockage(nom16(n));
        std::vector<std::uint32_t> membres{c.flux(u"__properties_version1.0", std::string(8, '\0'))};
        for (const auto& [fn, d] : l[i]) membres.push_back(c.flux(nom16(fn), d));
        c.lier(s, membres);
        ids.push_back(s);
      }
    };
    stockages(destinataires, "__recip_version1.0_");
    stockages(pieces, "__attach_version1.0_");
    c.lier(0, ids);
    c.disposer();
    return c.octets();
  }
};

// A note with every part: subject, sender, recipients, addresses, body, attachments.
Message complet() {
  Message m;
  m.pages(1252, 0);
  m.poser(u(0x001A, "IPM.Note"));
  m.poser(u(0x0037, "Réunion de chantier"));
  m.poser(u(0x0C1A, "Jean Dupont"));
  m.poser(u(0x5D01, "jean@exemple.fr"));
  m.poser(u(0x0E04, "Marie Martin; Paul Durand"));
  m.poser(u(0x0E03, "Luc Petit"));
  m.poser(u(0x1000, "Bonjour à tous,\r\nle chantier reprend lundi."));
  m.destinataires = {{u(0x39FE, "marie@exemple.fr")},
                     {u(0x3003, "paul@exemple.fr")},
                     {u(0x3003, "/O=EXEMPLE/OU=ADMIN/CN=RECIPIENTS/CN=LUC")}};
  m.pieces = {{u(0x3707, "ordre du jour.pdf"), u(0x3704, "ORDRED~1.PDF")}, {u(0x3001, "plan.png")}};
  return m;
}

model::Extrait lire(const std::string& octets, int limite = 4000) {
  const SourceMemoire s(octets);
  auto f = ouvrirOLE(s, static_cast<std::int64_t>(octets.size()));
  if (!f) return sansTexte("conteneur");
  return extraireMsg(*f, limite);
}

// A compressed RTF stream: the header, then `donnees`.
std::string rtfCompresse(std::string_view type, std::uint32_t brut, const std::string& donnees,
                         std::optional<std::uint32_t> compresse = std::nullopt) {
  std::string h(16, '\0');
  CFB::poser32(h, 0, compresse.value_or(static_cast<std::uint32_t>(donnees.size() + 12)));
  CFB::poser32(h, 4, brut);
  h.replace(8, 4, type);
  return h + donnees;
}

// LZFu data whose two first references reach into the initial dictionary
// ("{\rtf1\ansi\" and "ansi", then "\pard" and "es"), ending on a reference
// to the write position.
const std::string kLZFuTest("\x03\x00\x0a\x00rcpg125\x92" "2\x0a\xf3 t\x07\x90t}\x0f\x10", 23);
constexpr std::string_view kRTFTest = R"({\rtf1\ansi\ansicpg1252\pard test})";

std::string texteDe(const std::optional<std::vector<std::uint8_t>>& o) {
  return o ? std::string(o->begin(), o->end()) : "(échec)";
}

// ---- The whole message ----

TEST(Msg, MessageCompletEtiquettes) {
  auto e = lire(complet().octets());
  EXPECT_EQ(e.Raison, "");
  EXPECT_TRUE(e.Extractible);
  EXPECT_EQ(e.Texte,
            "Objet : Réunion de chantier De : Jean Dupont <jean@exemple.fr> À : Marie Martin; Paul Durand "
            "Cc : Luc Petit Adresses : marie@exemple.fr, paul@exemple.fr Bonjour à tous, le chantier reprend lundi. "
            "Pièces jointes : ordre du jour.pdf, plan.png");
}

// The labelled lines before normalisation, as the mailbox reader writes them too.
TEST(Msg, AjouterEtiquette) {
  std::string t;
  ajouterEtiquette(t, kEtiquetteObjet, " \xc2\xa0Relevé\r\n");
  ajouterEtiquette(t, kEtiquetteDe, " \t ");
  ajouterEtiquette(t, "", "corps");
  EXPECT_EQ(t, "Objet : Relevé \ncorps \n");
  ajouterEtiquette(t, kEtiquetteCc, "refusé", t.size());  // the text already holds its bound
  ajouterEtiquette(t, kEtiquetteCc, "admis", t.size() + 1);
  EXPECT_EQ(t, "Objet : Relevé \ncorps \nCc : admis \n");
}

// Each case changes the complete note and gives the expected text or reason.
TEST(Msg, CasLimites) {
  struct Cas {
    const char* nom;
    std::function<void(Message&)> changer;
    std::string attendu;  // a piece of the text, or "raison:" and the reason
    bool absent = false;  // the piece must not occur
  };
  auto expediteur = [](std::string nom, std::string adresse) {
    return [=](Message& m) {
      m.poser(u(0x0C1A, nom));
      m.poser(u(0x5D01, adresse));
    };
  };
  auto seulCorps = [](Message& m) {
    m.retirer("__substg1.0_").poser(u(0x001A, "IPM.Note"));
    m.destinataires.clear();
    m.pieces.clear();
  };
  const std::vector<Cas> cas = {
      {"S/MIME chiffré", [](Message& m) { m.poser(u(0x001A, "IPM.Note.SMIME")); }, "raison:protege"},
      {"S/MIME en minuscules, 8 bits",
       [](Message& m) { m.retirer(nomFlux(0x001A, 0x1F)).poser(a(0x001A, "ipm.note.smime")); }, "raison:protege"},
      {"S/MIME signé en clair lu", [](Message& m) { m.poser(u(0x001A, "IPM.Note.SMIME.MultipartSigned")); },
       "Objet : Réunion de chantier"},
      {"message protégé par droits", [](Message& m) { m.poser(u(0x001A, "IPM.Note.rpmsg.Microsoft.Voicemail")); },
       "raison:protege"},
      {"adresse Exchange : le nom seul",
       expediteur("Jean Dupont", "/O=EXEMPLE/OU=ADMIN/CN=RECIPIENTS/CN=JEAN"), "De : Jean Dupont À : "},
      {"nommé par son adresse : une fois", expediteur("jean@exemple.fr", "jean@exemple.fr"),
       "De : jean@exemple.fr À : "},
      {"adresse d'envoi quand l'adresse SMTP manque",
       [](Message& m) { m.retirer(nomFlux(0x5D01, 0x1F)).poser(a(0x0C1F, "jd@exemple.fr")); },
       "De : Jean Dupont <jd@exemple.fr>"},
      {"destinataire à l'adresse de l'expéditeur non listé",
       [](Message& m) { m.destinataires[1] = {u(0x39FE, "jean@exemple.fr")}; },
       "Adresses : marie@exemple.fr Bonjour"},
      {"destinataire à l'adresse de l'expéditeur en capitales non listé",
       [](Message& m) { m.destinataires[1] = {u(0x39FE, "Jean@EXEMPLE.fr")}; }, "Adresses : marie@exemple.fr Bonjour"},
      {"adresse contenue dans celle de l'expéditeur listée",
       [](Message& m) { m.destinataires[1] = {u(0x39FE, "an@exemple.fr")}; },
       "Adresses : marie@exemple.fr, an@exemple.fr Bonjour"},
      {"adresse qui contient celle de l'expéditeur listée",
       [](Message& m) { m.destinataires[1] = {u(0x39FE, "jean@exemple.fr.com")}; },
       "Adresses : marie@exemple.fr, jean@exemple.fr.com Bonjour"},
      {"adresses répétées gardées", [](Message& m) { m.destinataires[1] = {u(0x39FE, "marie@exemple.fr")}; },
       "Adresses : marie@exemple.fr, marie@exemple.fr Bonjour"},
      {"adresse SMTP vide : l'adresse d'envoi",
       [](Message& m) { m.destinataires[0] = {u(0x39FE, ""), a(0x3003, "mm@exemple.fr")}; },
       "Adresses : mm@exemple.fr, paul@exemple.fr"},
      {"pièce sans nom non listée", [](Message& m) { m.pieces.insert(m.pieces.begin(), Flux{bin(0x3701, "x")}); },
       "Pièces jointes : ordre du jour.pdf, plan.png"},
      {"sans pièce jointe", [](Message& m) { m.pieces.clear(); }, "Pièces jointes", true},
      {"8 bits Relevé en 1252", [](Message& m) { m.retirer(nomFlux(0x0037, 0x1F)).poser(a(0x0037, "Relev\xe9")); },
       "Objet : Relevé De : "},
      {"8 bits coupé à sa limite : caractère partiel rogné",
       [](Message& m) {
         m.retirer(nomFlux(0x0037, 0x1F)).poser(a(0x0037, std::string(4095, 'x') + "\xc3\xa9"));
       },
       "Objet : " + std::string(4095, 'x') + " De : "},
      {"corps blanc : RTF",
       [](Message& m) {
         m.poser(u(0x1000, " \r\n\t\xe2\x80\x83"));
         m.poser(bin(0x1009, rtfCompresse("LZFu", 34, kLZFuTest)));
       },
       "paul@exemple.fr test Pièces jointes : "},
      {"RTF de type MELA tel quel",
       [&](Message& m) {
         seulCorps(m);
         m.poser(bin(0x1009, rtfCompresse("MELA", 64, R"({\rtf1\ansi Texte {\b gras}.})")));
       },
       "Texte gras."},
      {"autre compression : pas de corps RTF",
       [&](Message& m) {
         seulCorps(m);
         m.poser(bin(0x1009, rtfCompresse("ABCD", 64, R"({\rtf1\ansi Texte.})")));
       },
       "raison:sans_texte"},
      {"autre compression : le HTML",
       [&](Message& m) {
         seulCorps(m);
         m.poser(bin(0x1009, rtfCompresse("ABCD", 64, R"({\rtf1\ansi Texte.})")));
         m.poser(bin(0x1013, "<html><body><p>Vu <b>HTML</b></p></body></html>"));
       },
       "Vu HTML"},
      {"HTML seul",
       [&](Message& m) {
         seulCorps(m);
         m.poser(bin(0x1013, "<html><head><style>p{}</style></head><body><p>Caf\xe9 &amp; th\xe9</p></body></html>"));
       },
       "Café & thé"},
      {"HTML en propriété texte",
       [&](Message& m) {
         seulCorps(m);
         m.poser(u(0x1013, "<div>Texte <i>riche</i></div>"));
       },
       "Texte riche"},
  };
  for (const auto& c : cas) {
    Message m = complet();
    c.changer(m);
    auto e = lire(m.octets(), 100000);
    if (c.attendu.starts_with("raison:")) {
      EXPECT_EQ(e.Raison, c.attendu.substr(7)) << c.nom << " : " << e.Texte;
      EXPECT_EQ(e.Texte, "") << c.nom;
    } else {
      EXPECT_EQ(e.Raison, "") << c.nom;
      EXPECT_EQ(e.Texte.find(c.attendu) == std::string::npos, c.absent) << c.nom << " : " << e.Texte;
    }
  }
}

// The RTF-only body reads back the text behind the dictionary references.
TEST(Msg, CorpsRTFSeul) {
  Message m;
  m.poser(bin(0x1009, rtfCompresse("LZFu", 34, kLZFuTest)));
  auto e = lire(m.octets());
  EXPECT_EQ(e.Raison, "");
  EXPECT_EQ(e.Texte, "test");
}

TEST(Msg, DeuxCentsDestinatairesSoixanteQuatreAdresses) {
  Message m = complet();
  m.destinataires.clear();
  for (int i = 0; i < 200; ++i) m.destinataires.push_back({u(0x39FE, "d" + std::to_string(i) + "@exemple.fr")});
  auto e = lire(m.octets(), 100000);
  const auto debut = e.Texte.find("Adresses : "), fin = e.Texte.find(" Bonjour");
  ASSERT_NE(debut, std::string::npos) << e.Texte;
  const std::string adresses = e.Texte.substr(debut, fin - debut);
  EXPECT_EQ(std::count(adresses.begin(), adresses.end(), '@'), 64);
  EXPECT_TRUE(adresses.ends_with(", d63@exemple.fr")) << adresses;
}

// Code pages: the Western ones and UTF-8 decode, any other only ASCII.
TEST(Msg, PagesDeCodeDesProprietes8Bits) {
  const std::string cyrillique = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in Windows-1251
  auto cyr = [&](Message& m, bool sujetASCII) {
    m = Message{};
    m.pages(1251, 0);
    m.poser(a(0x0037, sujetASCII ? std::string("Rapport 2024") : cyrillique));
    m.poser(a(0x0C1A, cyrillique));
    m.poser(a(0x1000, cyrillique + " " + cyrillique));
  };
  Message m;
  cyr(m, false);
  auto e = lire(m.octets());
  EXPECT_EQ(e.Raison, "format");
  EXPECT_EQ(e.Texte, "");
  cyr(m, true);
  e = lire(m.octets());
  EXPECT_EQ(e.Raison, "");
  EXPECT_EQ(e.Texte, "Objet : Rapport 2024");

  // No message code page: the internet one, unless it is UTF-8.
  struct Cas {
    std::uint32_t message, internet;
    std::string sujet, attendu;
  };
  const std::vector<Cas> cas = {
      {0, 1251, "Caf\xe9", "raison:format"},
      {0, 28591, "Caf\xe9", "Objet : Café"},
      {0, 65001, "ÉÉÉ ÀÀÀ ÈÈÈ", "raison:format"},  // read with no code page
      {65001, 0, "ÉÉÉ ÀÀÀ ÈÈÈ", "Objet : ÉÉÉ ÀÀÀ ÈÈÈ"},
      {28591, 1251, "Relev\xe9", "Objet : Relevé"},
  };
  for (const auto& c : cas) {
    Message n;
    n.pages(c.message, c.internet);
    n.poser(a(0x0037, c.sujet));
    e = lire(n.octets());
    const std::string obtenu = e.Raison.empty() ? e.Texte : "raison:" + e.Raison;
    EXPECT_EQ(obtenu, c.attendu) << c.message << "/" << c.internet;
  }
}

TEST(Msg, HTMLIndecodableDansSaPageDeCode) {
  Message m;
  m.pages(1252, 1251);  // the HTML is read in the internet code page
  m.poser(bin(0x1013, "<p>\xcf\xf0\xe8\xe2\xe5\xf2</p>"));
  EXPECT_EQ(lire(m.octets()).Raison, "format");
  m.fixes.clear();
  m.pages(1251, 1252);
  auto e = lire(m.octets());
  EXPECT_EQ(e.Texte, "\xc3\x8f\xc3\xb0\xc3\xa8\xc3\xa2\xc3\xa5\xc3\xb2");
}

TEST(Msg, Decoder8Msg) {
  struct Cas {
    const char* nom;
    std::string octets;
    std::uint32_t page;
    bool entier;
    std::string texte;
    bool decode;
  };
  const std::vector<Cas> cas = {
      {"1252", "Relev\xe9", 1252, true, "Relevé", true},
      {"20127 lu comme du texte", "\xef\xbb\xbf" "a\xc3\xa9", 20127, true, "aé", true},
      {"28605 coupé", "Relev\xe9", 28605, false, "Relev", true},
      {"UTF-8 valide", "\xd0\x9f", 65001, true, "П", true},
      {"UTF-8 invalide, occidental plausible", "Caf\xe9", 65001, true, "Café", true},
      {"sans page, occidental", "Caf\xe9 cr\xe8me", 0, true, "Café crème", true},
      {"sans page, cyrillique", "\xcf\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0 \xe4\xf0\xf3\xe3", 0, true, "", false},
      {"1251 en ASCII", "Rapport", 1251, true, "Rapport", true},
      {"1251 en cyrillique", "\xcf\xf0\xe8", 1251, true, "", false},
      {"932 vide", "", 932, true, "", true},
  };
  for (const auto& c : cas) {
    auto r = decoder8Msg(octetsDe(c.octets), c.page, c.entier);
    EXPECT_EQ(r.texte, c.texte) << c.nom;
    EXPECT_EQ(r.decode, c.decode) << c.nom;
  }
}

TEST(Msg, PagesDeCodeMsg) {
  Message m;
  m.fixes = {{0x3FFD0003, 1252}, {0x0037001F, 9}, {0x3FDE0003, 28591}, {0x3FFD0003, 1250}};
  std::string o = m.octets();
  SourceMemoire s(o);
  auto f = ouvrirOLE(s, static_cast<std::int64_t>(o.size()));
  ASSERT_TRUE(f);
  auto p = pagesDeCodeMsg(*f);
  EXPECT_EQ(p.message, 1250u);  // the later entry wins
  EXPECT_EQ(p.internet, 28591u);

  Message vide;
  o = vide.octets();
  SourceMemoire s2(o);
  auto g = ouvrirOLE(s2, static_cast<std::int64_t>(o.size()));
  ASSERT_TRUE(g);
  p = pagesDeCodeMsg(*g);
  EXPECT_EQ(p.message, 0u);
  EXPECT_EQ(p.internet, 0u);
}

// One property: the Unicode stream first, its limit, the 8-bit stream up to
// its NUL, and the bytes gathered before a broken chain.
TEST(Msg, ProprieteMsg) {
  CFB c;
  std::vector<std::uint32_t> ids = {
      c.flux(u"__substg1.0_0037001F", utf16le("Sujet long")),
      c.flux(u"__substg1.0_0037001E", "ignoré"),
      c.flux(u"__substg1.0_0C1A001F", "J"),  // one byte: the 8-bit stream is read
      c.flux(u"__substg1.0_0C1A001E", std::string("Jean\0Dupont", 11)),
      c.flux(u"__substg1.0_0E04001F", utf16le(std::string(64, 'a') + std::string(64, 'b'))),
      c.flux(u"__substg1.0_0E03001E", std::string(63, 'c') + "\xc3\xa9" + std::string(40, 'c')),
  };
  const std::uint32_t stockage = c.stockage(u"__recip_version1.0_#00000000");
  c.lier(stockage, {c.flux(u"__substg1.0_3003001E", "r@exemple.fr")});
  ids.push_back(stockage);
  c.lier(0, ids);
  // The recipients' streams lose the mini sectors after their first one.
  c.minifat[c.dir[ids[4]].debut] = essai::kFin;
  c.minifat[c.dir[ids[5]].debut] = essai::kFin;
  c.disposer();
  const std::string o = c.octets();
  SourceMemoire s(o);
  auto f = ouvrirOLE(s, static_cast<std::int64_t>(o.size()));
  ASSERT_TRUE(f);

  std::vector<bool> entiers;
  const Decodeur8 d = [&](std::span<const std::uint8_t> b, bool entier) {
    entiers.push_back(entier);
    return TexteDecode{"[" + std::string(vue(b)) + "]", true};
  };
  EXPECT_EQ(proprieteMsg(*f, 0, 0x0037, 4096, d).texte, "Sujet long");
  EXPECT_EQ(proprieteMsg(*f, 0, 0x0037, 3, d).texte, "Suj");
  EXPECT_EQ(proprieteMsg(*f, 0, 0x0C1A, 1024, d).texte, "[Jean]");
  EXPECT_EQ(proprieteMsg(*f, 0, 0x0C1A, 3, d).texte, "[Jea]");
  EXPECT_EQ(proprieteMsg(*f, 0, 0x0E04, 1024, d).texte, std::string(32, 'a'));
  EXPECT_EQ(proprieteMsg(*f, 0, 0x0E03, 1024, d).texte, "[" + std::string(63, 'c') + "\xc3]");
  auto manquant = proprieteMsg(*f, 0, 0x1000, 1024, d);
  EXPECT_EQ(manquant.texte, "");
  EXPECT_TRUE(manquant.decode);
  EXPECT_EQ(proprieteMsg(*f, 0, 0x3003, 1024, d).texte, "");
  EXPECT_EQ(proprieteMsg(*f, static_cast<int>(stockage), 0x3003, 1024, d).texte, "[r@exemple.fr]");
  // Whole when its stream was read to the end or holds its NUL; not when cut by the limit or by the chain.
  EXPECT_EQ(entiers, (std::vector<bool>{true, false, false, true}));
}

TEST(Msg, ChainesMAPI) {
  EXPECT_EQ(chaineMAPI16(octetsDe(std::string("A\0\0\x01" "B\0\0\0C\0", 10))), "A\xc4\x80" "B");
  EXPECT_EQ(chaineMAPI16(octetsDe(std::string("\x34\xd8\x1e\xdd\x00\xd8" "a", 7))), "\xf0\x9d\x84\x9e\xef\xbf\xbd");
  EXPECT_EQ(chaineMAPI16({}), "");
  auto echo = [](std::span<const std::uint8_t> b) { return std::string(vue(b)); };
  EXPECT_EQ(chaineMAPI8(octetsDe(std::string("ab\0cd", 5)), echo), "ab");
  EXPECT_EQ(chaineMAPI8(octetsDe("abc"), echo), "abc");
}

// ---- Compressed RTF ----

TEST(DecompresserRTF, Table) {
  struct Cas {
    const char* nom;
    std::string octets;
    std::size_t limite;
    std::string attendu;
  };
  const std::string fin("\x01\x0c\xf0", 3);  // a first reference at the write position (207)
  const std::vector<Cas> cas = {
      {"LZFu avec le dictionnaire initial", rtfCompresse("LZFu", 34, kLZFuTest), 1 << 20, std::string(kRTFTest)},
      {"limite de sortie", rtfCompresse("LZFu", 34, kLZFuTest), 14, "{\\rtf1\\ansi\\an"},
      {"taille brute plus petite", rtfCompresse("LZFu", 5, kLZFuTest), 1 << 20, "{\\rtf"},
      {"première référence à la position d'écriture", rtfCompresse("LZFu", 100, fin + "xyz"), 1 << 20, ""},
      {"littéraux puis fin des données", rtfCompresse("LZFu", 100, std::string("\x00" "abc", 4)), 1 << 20, "abc"},
      {"référence à un octet après un littéral", rtfCompresse("LZFu", 100, std::string("\x02" "a\x01", 3)), 1 << 20,
       "a"},
      {"référence à un octet d'entrée", rtfCompresse("LZFu", 100, std::string("\x01\x01", 2)), 1 << 20, "(échec)"},
      {"copie qui recouvre l'écriture", rtfCompresse("LZFu", 100, std::string("\x02" "a\x0c\xf4", 4)), 1 << 20,
       "aaaaaaa"},
      {"données coupées par COMPSIZE", rtfCompresse("LZFu", 100, std::string("\x00" "abcdefgh", 9), 12 + 4), 1 << 20,
       "abc"},
      {"COMPSIZE sous 12 : tout", rtfCompresse("MELA", 100, "{\\rtf1}", 3), 1 << 20, "{\\rtf1}"},
      {"MELA tel quel, coupé à RAWSIZE", rtfCompresse("MELA", 4, "{\\rtf1 x}"), 1 << 20, "{\\rt"},
      {"autre type", rtfCompresse("lzfu", 34, kLZFuTest), 1 << 20, "(échec)"},
      {"moins de 16 octets", std::string("\x10\0\0\0\x10\0\0\0LZFu\0\0\0", 15), 1 << 20, "(échec)"},
  };
  for (const auto& c : cas) EXPECT_EQ(texteDe(decompresserRTF(octetsDe(c.octets), c.limite)), c.attendu) << c.nom;
}

// ---- Damaged messages ----

// Cut or scrambled message files are read or refused through the crash net,
// never beyond their bytes nor beyond the cap.
TEST(MsgAbime, CoupuresEtOctetsBrouillesSousLeFilet) {
  Message m = complet();
  m.poser(bin(0x1009, rtfCompresse("LZFu", 1 << 20, kLZFuTest + std::string(300, '\xff'))));
  const std::string entier = m.octets();
  std::vector<std::string> variantes;
  for (std::size_t n = 512; n < entier.size(); n += 448) variantes.push_back(entier.substr(0, n));
  for (std::size_t o = 512; o < entier.size(); o += 97) {
    std::string v = entier;
    for (std::size_t k = o; k < std::min(o + 8, v.size()); ++k) v[k] = static_cast<char>(v[k] ^ 0xA5);
    variantes.push_back(v);
  }
  for (const auto& v : variantes) {
    const SourceMemoire s(v);
    const auto e = sousFilet(s, s.taille(), ".msg", octetsDe(std::string_view(v).substr(0, 512)), 300);
    EXPECT_LE(e.Texte.size(), 300u);
    EXPECT_TRUE(e.Raison.empty() || e.Raison == "corrompu" || e.Raison == "sans_texte" || e.Raison == "format" ||
                e.Raison == "protege")
        << e.Raison;
  }
}

// ---- Through the entry ----

// A message file read as a user would, by its path.
TEST(Msg, ParLEntree) {
  const std::filesystem::path dossier = std::filesystem::temp_directory_path() / ("msg_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dossier);
  const auto chemin = dossier / "m.msg";
  std::ofstream(chemin, std::ios::binary) << complet().octets();
  auto r = Extraire(chemin.string(), 4000);
  std::filesystem::remove_all(dossier);
  EXPECT_FALSE(r.erreur);
  EXPECT_EQ(r.extrait.Raison, "");
  EXPECT_TRUE(r.extrait.Texte.starts_with("Objet : Réunion de chantier De : Jean Dupont <jean@exemple.fr> À : "))
      << r.extrait.Texte;
}

// ---- msgconvert as an independent oracle ----

// The mail that msgconvert writes for a message file (line feeds only), or nothing when it is not installed.
std::optional<std::string> msgconvert(const std::string& message) {
  if (std::system("command -v msgconvert >/dev/null 2>&1") != 0) return std::nullopt;
  const std::filesystem::path dossier =
      std::filesystem::temp_directory_path() / ("msgconvert_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dossier);
  const auto chemin = dossier / "m.msg";
  std::ofstream(chemin, std::ios::binary) << message;
  std::string s;
  if (FILE* p = popen(("msgconvert --outfile - '" + chemin.string() + "' 2>/dev/null").c_str(), "r")) {
    char tampon[4096];
    std::size_t n;
    while ((n = fread(tampon, 1, sizeof tampon, p)) > 0) s.append(tampon, n);
    pclose(p);
  }
  std::filesystem::remove_all(dossier);
  std::erase(s, '\r');
  return s;
}

// A header line of a mail ("Subject", "From"), empty when absent.
std::string entete(const std::string& mail, const std::string& nom) {
  const auto fin = mail.find("\n\n");
  for (std::size_t d = 0; d < fin;) {
    std::size_t f = mail.find('\n', d);
    if (mail.compare(d, nom.size() + 2, nom + ": ") == 0) return mail.substr(d + nom.size() + 2, f - d - nom.size() - 2);
    d = f + 1;
  }
  return {};
}

// The content of the mail's plain-text part.
std::string partieTexte(const std::string& mail) {
  const auto type = mail.find("Content-Type: text/plain");
  if (type == std::string::npos) return {};
  const auto debut = mail.find("\n\n", type);
  if (debut == std::string::npos) return {};
  return std::string(texte::rogner(mail.substr(debut + 2, mail.find("\n--", debut + 2) - debut - 2)));
}

// The subject, the sender and the plain body that msgconvert finds in our
// messages are the ones this reader shows.
TEST(MsgOracle, MemesObjetExpediteurEtCorpsQueMsgconvert) {
  Message unicode = complet();
  unicode.poser(u(0x0037, "Reunion de chantier"));
  unicode.poser(u(0x1000, "Le chantier reprend lundi a huit heures."));
  // msgconvert takes the sender's address from its address type and address.
  unicode.poser(u(0x0C1E, "SMTP")).poser(u(0x0C1F, "jean@exemple.fr"));
  Message huitBits;
  huitBits.pages(1252, 0);
  huitBits.poser(a(0x001A, "IPM.Note")).poser(a(0x0037, "Devis 2024-17 accepte"));
  huitBits.poser(a(0x0C1A, "Marie Martin")).poser(a(0x0C1E, "SMTP")).poser(a(0x0C1F, "marie@exemple.fr"));
  huitBits.poser(a(0x1000, "Merci, le devis est accepte."));
  int faits = 0;
  for (const Message* m : {&unicode, &huitBits}) {
    const std::string octets = m->octets();
    auto mail = msgconvert(octets);
    if (!mail) GTEST_SKIP() << "msgconvert absent";
    const std::string objet = entete(*mail, "Subject"), de = entete(*mail, "From"), corps = partieTexte(*mail);
    ASSERT_FALSE(objet.empty() || de.empty() || corps.empty()) << *mail;
    auto e = lire(octets);
    EXPECT_NE(e.Texte.find("Objet : " + objet + " De : " + de + " "), std::string::npos) << e.Texte << "\n" << *mail;
    EXPECT_NE(e.Texte.find(corps), std::string::npos) << e.Texte << "\n" << *mail;
    ++faits;
  }
  EXPECT_EQ(faits, 2);
}

}  // namespace
}  // namespace sorvane::extract
