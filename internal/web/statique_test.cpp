// The console's page and static files over the real server on a loopback port:
// the bytes served equal their sources, content types, HEAD, byte ranges, 404s,
// and no 401 before signing in.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "web/client_test.h"
#include "web/embarque.h"

namespace sorvane::web {
namespace {

namespace fs = std::filesystem;

// Checks the console's page and static files by comparing what a running server answers with the
// source files on disk. sources() builds the expected set of names and paths, and lireFichier()
// gives the bytes to compare. Each test starts the server with demarrer() before its first
// request. Plain requests go through the fixture's client(), while byte ranges and HEAD go through
// curl(), which collects body and headers as raw text.
std::string lireFichier(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// Every file the folder serves, by name, with its source path.
std::map<std::string, fs::path> sources() {
  // Keys are the names used after "/static/", so "polices/geist-latin.woff2" maps to
  // "geist-latin-wght-normal.woff2" in the SORVANE_POLICES folder. The fonts are listed by hand
  // because they come from outside the console folder.
  std::map<std::string, fs::path> m;
  fs::path dossier = fs::path(SORVANE_SOURCE) / "internal/web/console";
  for (const auto& e : fs::recursive_directory_iterator(dossier))
    if (e.is_regular_file()) m[fs::relative(e.path(), dossier).generic_string()] = e.path();
  for (auto p : {"geist-latin", "geist-latin-ext", "geist-mono-latin", "geist-mono-latin-ext"})
    m[std::string("polices/") + p + ".woff2"] = fs::path(SORVANE_POLICES) / (std::string(p) + "-wght-normal.woff2");
  return m;
}

struct Curl {
  long statut = 0;
  std::string corps, entetes;
};

// Write callback for both body and headers; `s` is the string to append to. libcurl treats a
// return value other than the byte count it passed as a write error and aborts the transfer.
std::size_t garder(char* p, std::size_t t, std::size_t n, void* s) {
  static_cast<std::string*>(s)->append(p, t * n);
  return t * n;
}

// A request by libcurl, as a browser or curl on the command line makes it.
Curl curl(int port, const std::string& chemin, const std::string& plage = "", bool tete = false) {
  Curl r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + chemin;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, garder);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.corps);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, garder);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.entetes);
  // libcurl takes the range without its unit: "0-99" is sent as "Range: bytes=0-99".
  if (!plage.empty()) curl_easy_setopt(c, CURLOPT_RANGE, plage.c_str());
  if (tete) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // A non-fatal check, so a failed transfer still reaches the cleanup below and returns with
  // statut 0.
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << chemin;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.statut);
  curl_easy_cleanup(c);
  return r;
}

class Statique : public Console {};

TEST_F(Statique, ChaqueFichierServiEstSaSource) {
  demarrer();
  auto m = sources();
  // Stops here if the folder was not found as expected; the loop below would prove little over an
  // incomplete map.
  ASSERT_TRUE(m.count("index.html") && m.count("console.css") && m.count("installation.css"));
  std::size_t embarques = 0;
  // The embedded table has no stored length: an entry with a null name ends it.
  for (const Embarque* f = kConsole; f->nom; ++f) ++embarques;
  EXPECT_EQ(embarques, m.size());  // a file added to the folder is embedded without code changes
  const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                    {".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"},
                                                    {".png", "image/png"},
                                                    {".woff2", "font/woff2"}};
  for (const auto& [nom, chemin] : m) {
    Lu r = client().demander(requete("GET", "/static/" + nom));
    EXPECT_EQ(r.statut, 200) << nom;
    // Compared inside EXPECT_TRUE so that a mismatch prints the file's name rather than its binary
    // content.
    EXPECT_TRUE(r.corps == lireFichier(chemin)) << nom;
    // at() throws for an extension missing from the table, so a new kind of file in the folder
    // fails the test until its type is added above.
    EXPECT_EQ(r.entete("Content-Type"), types.at(fs::path(nom).extension().string())) << nom;
    verifierEntetes(r);
  }
}

TEST_F(Statique, PageEtChemins) {
  demarrer();
  Lu page = client().demander(requete("GET", "/"));
  EXPECT_EQ(page.statut, 200);
  EXPECT_EQ(page.entete("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.corps == lireFichier(fs::path(SORVANE_SOURCE) / "internal/web/console/index.html"));
  verifierEntetes(page);
  // The page's own queries are read by the page, never by the server.
  for (auto q : {"/?fiche=12&jeton=ab", "/?q=devis", "/?state=x"})
    EXPECT_EQ(client().demander(requete("GET", q)).corps, page.corps) << q;
  // Folders, a parent step and a doubled slash must all miss, as must the page under its file
  // name. libcurl collapses ".." by default before sending, so curl() would not carry that path as
  // written.
  for (auto chemin : {"/index.html", "/console", "/static/nope.js", "/static/", "/static/polices", "/static/polices/",
                      "/static/../index.html", "/static//index.html", "/api/nope"}) {
    Lu r = client().demander(requete("GET", chemin));
    EXPECT_EQ(r.statut, 404) << chemin;
    EXPECT_EQ(r.corps, "404 page not found\n") << chemin;
    EXPECT_EQ(r.entete("Content-Type"), "text/plain; charset=utf-8") << chemin;
  }
}

TEST_F(Statique, PlagesEtTete) {
  demarrer();
  const std::string police = lireFichier(fs::path(SORVANE_POLICES) / "geist-latin-wght-normal.woff2");
  const std::string taille = std::to_string(police.size());
  // Keeps the ranges below inside the file and different from the whole of it.
  ASSERT_GT(police.size(), 200u);
  // One range request and its expected answer; an empty contentRange means that header is not
  // checked.
  struct Cas {
    std::string plage;
    long statut;
    std::string contentRange, corps;
  };
  // For a font of 1000 bytes, "-10" gives "bytes 990-999/1000", "10-1050" is cut to "bytes
  // 10-999/1000", and "1000-" starts just past the last byte, hence 416.
  for (const auto& c : std::vector<Cas>{
           {"0-99", 206, "bytes 0-99/" + taille, police.substr(0, 100)},
           {"100-", 206, "bytes 100-" + std::to_string(police.size() - 1) + "/" + taille, police.substr(100)},
           {"-10", 206, "bytes " + std::to_string(police.size() - 10) + "-" + std::to_string(police.size() - 1) + "/" + taille,
            police.substr(police.size() - 10)},
           {"10-" + std::to_string(police.size() + 50), 206,
            "bytes 10-" + std::to_string(police.size() - 1) + "/" + taille, police.substr(10)},
           {taille + "-", 416, "bytes */" + taille, ""},
           {"0-1,5-6", 200, "", police},  // several ranges: the whole file
       }) {
    Curl r = curl(port_, "/static/polices/geist-latin.woff2", c.plage);
    EXPECT_EQ(r.statut, c.statut) << c.plage;
    if (!c.contentRange.empty()) {
      // The closing line break makes the match exact: a total of 1000 would otherwise also be
      // found in 10005.
      EXPECT_NE(r.entetes.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos) << c.plage << r.entetes;
    }
    // The 416 body is left unchecked, so the empty text in its row is not an expectation.
    if (c.statut != 416) {
      EXPECT_TRUE(r.corps == c.corps) << c.plage;
    }
    EXPECT_NE(r.entetes.find("Cache-Control: no-store"), std::string::npos) << c.plage;
  }
  Curl tete = curl(port_, "/static/polices/geist-latin.woff2", "", true);
  EXPECT_EQ(tete.statut, 200);
  EXPECT_EQ(tete.corps, "");
  // HEAD must announce the size of the full file although no body follows.
  EXPECT_NE(tete.entetes.find("Content-Length: " + taille + "\r\n"), std::string::npos) << tete.entetes;
  EXPECT_NE(tete.entetes.find("Content-Type: font/woff2"), std::string::npos);
  Curl css = curl(port_, "/static/console.css");
  EXPECT_NE(css.entetes.find("Content-Type: text/css; charset=utf-8"), std::string::npos);
}

TEST_F(Statique, OuvertsSansSessionAvecComptes) {
  ASSERT_TRUE(index_->AjouterCompte("alice", "admin", ""));
  demarrer();
  for (auto chemin : {"/", "/static/console.css", "/static/polices/geist-mono-latin.woff2", "/static/nope.js"}) {
    Lu r = client().demander(requete("GET", chemin));
    EXPECT_NE(r.statut, 401) << chemin;
    // The string_view makes this a comparison of text; two plain literals would be compared by
    // address.
    EXPECT_EQ(r.statut, std::string_view(chemin) == "/static/nope.js" ? 404 : 200) << chemin;
  }
  // The counterpart of the loop: it proves this server does demand a session, without which the
  // absence of 401 above would mean nothing.
  EXPECT_EQ(client().demander(requete("GET", "/api/lecteur")).statut, 401);
}

}  // namespace
}  // namespace sorvane::web
