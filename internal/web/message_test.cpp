// The handlers' header fields and request against the HTTP library's own: the
// same operations leave the same fields in the same order, and a parsed request
// keeps its method, target, version, fields and body.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <variant>
#include <vector>

#include "web/beast.h"
#include "web/message.h"

namespace sorvane::web {
namespace {

// One operation to replay on both containers. The name is held either as a code or as text, so
// that both overloads of each method are exercised.
struct Op {
  enum { Set, Insert, Erase } quoi;
  std::variant<http::field, std::string> nom;
  std::string valeur;
};

// The container is a template parameter because Champs and the library's fields share method names
// but no base class. std::visit passes the name in its own type, which selects the matching
// overload.
template <class F>
void appliquer(F& f, const Op& op) {
  std::visit(
      [&](const auto& n) {
        if (op.quoi == Op::Set) f.set(n, op.valeur);
        if (op.quoi == Op::Insert) f.insert(n, op.valeur);
        if (op.quoi == Op::Erase) f.erase(n);
      },
      op.nom);
}

// Each field becomes "name|value|code" in container order, so one vector comparison checks
// spelling, value, code and position together. A name the library does not list shows code 0.
template <class F>
std::vector<std::string> etat(const F& f) {
  std::vector<std::string> r;
  for (const auto& c : f)
    r.push_back(std::string(c.name_string()) + "|" + std::string(c.value()) + "|" +
                std::to_string(static_cast<int>(c.name())));
  return r;
}

// Where find() lands, as the fields that follow it, and what count() and [] give.
template <class F>
std::string recherche(const F& f, std::string_view nom) {
  boost::beast::string_view n(nom.data(), nom.size());
  std::string r = std::to_string(f.count(n)) + " [" + std::string(f[n]) + "]";
  // Walking from the found field to the end shows its position too: two containers with the same
  // first value but another order after it give different texts.
  for (auto it = f.find(n); it != f.end(); ++it) r += " " + std::string(it->value());
  return r;
}

TEST(Champs, CommeLesChampsDeLaBibliotheque) {
  using F = http::field;
  const struct {
    const char* nom;
    std::vector<Op> ops;
  } cas[] = {
      {"ajouts dans l'ordre", {{Op::Insert, F::host, "h"}, {Op::Insert, "X-Un", "1"}, {Op::Insert, F::accept, "a"}}},
      {"un nom répété rejoint le premier, sans casse",
       {{Op::Insert, F::cookie, "a=1"}, {Op::Insert, F::host, "h"}, {Op::Insert, "cookie", "b=2"},
        {Op::Insert, "X-Forwarded-For", "1.1.1.1"}, {Op::Insert, "x-forwarded-for", "2.2.2.2"}, {Op::Insert, F::cookie, "c=3"}}},
      {"set remplace toutes les occurrences et passe en dernier",
       {{Op::Insert, F::set_cookie, "a"}, {Op::Insert, F::content_type, "t"}, {Op::Insert, F::set_cookie, "b"},
        {Op::Set, "SET-COOKIE", "c"}, {Op::Set, F::content_type, "u"}}},
      {"set d'un nom absent, puis retrait",
       {{Op::Set, F::cache_control, "no-store"}, {Op::Set, "Referrer-Policy", "no-referrer"},
        {Op::Insert, F::cache_control, "x"}, {Op::Erase, "cache-control", ""}, {Op::Erase, F::allow, ""}}},
      {"nom inconnu et valeur vide", {{Op::Insert, "X-Essai", ""}, {Op::Set, "x-essai", "oui"}, {Op::Insert, F::host, ""}}},
  };
  // A field set again from its own name and value, which it replaces.
  Champs f;
  // Name and value are long enough to live on the heap with the usual string implementations, so a
  // view left on a removed field would read freed memory.
  f.insert("X-Long-Nom-Hors-Du-Tampon-Court", std::string(64, 'v'));
  f.insert(http::field::host, "h");
  // Both arguments are views into the very field that set removes; this works only because placer
  // copies them first.
  f.set(f.begin()->name_string(), f.begin()->value());
  // Host now comes first, since set moves the replaced field to the end.
  EXPECT_EQ(etat(f), (std::vector<std::string>{"Host|h|" + std::to_string(static_cast<int>(http::field::host)),
                                               "X-Long-Nom-Hors-Du-Tampon-Court|" + std::string(64, 'v') + "|0"}));
  for (const auto& c : cas) {
    Champs nous;
    http::fields eux;
    // Both sides receive the same operations and are compared once the whole sequence has run.
    for (const auto& op : c.ops) {
      appliquer(nous, op);
      appliquer(eux, op);
    }
    EXPECT_EQ(etat(nous), etat(eux)) << c.nom;
    // Every case is searched for all these names, in another letter case for several, so absent
    // names are compared as well.
    for (std::string_view n : {"Cookie", "host", "X-FORWARDED-FOR", "Set-Cookie", "Content-Type", "Cache-Control",
                               "referrer-policy", "X-Essai", "Absent"})
      EXPECT_EQ(recherche(nous, n), recherche(eux, n)) << c.nom << " " << n;
  }
}

TEST(Champs, MethodesConnuesEtInconnues) {
  Message m;
  EXPECT_EQ(m.method(), http::verb::unknown);
  EXPECT_EQ(m.method_string(), "");
  EXPECT_EQ(m.version(), 11u);
  m.method_string("POST");
  EXPECT_EQ(m.method(), http::verb::post);
  m.method_string("BREW");
  EXPECT_EQ(m.method(), http::verb::unknown);
  EXPECT_EQ(m.method_string(), "BREW");
  // Setting a known verb also rewrites the text, so the earlier "BREW" does not linger.
  m.method(http::verb::delete_);
  EXPECT_EQ(m.method_string(), "DELETE");
}

TEST(Champs, RequeteLueSurLeFil) {
  // The repeated names are apart and differ in case, which makes the parser regroup them. The
  // version is 1.0 so that it differs from Message's default, and the body has exactly the five
  // bytes announced.
  const std::string brut =
      "PUT /api/x%20y?q=1 HTTP/1.0\r\nHost: a\r\nCookie: s=1\r\nX-Forwarded-For: 1.1.1.1\r\n"
      "Connection: keep-alive\r\ncookie: t=2\r\nx-forwarded-for: 2.2.2.2\r\nContent-Length: 5\r\n\r\nbonjo";
  http::request_parser<http::string_body> p;
  // Without eager mode the parser would stop after the header, and a single put would not reach
  // the body.
  p.eager(true);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(brut), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(p.is_done());
  http::request<http::string_body> lu = p.release();
  // The expected fields are taken now because `lu` is moved from just below.
  const auto attendu = etat(lu.base());

  Message m = depuisBeast(std::move(lu));
  EXPECT_EQ(etat(m), attendu);
  EXPECT_EQ(m.method(), http::verb::put);
  EXPECT_EQ(m.method_string(), "PUT");
  EXPECT_EQ(m.target(), "/api/x%20y?q=1");
  // The version is ten times the major number plus the minor one, so HTTP/1.0 reads as 10.
  EXPECT_EQ(m.version(), 10u);
  EXPECT_EQ(m.body(), "bonjo");
  // Two cookies, the first being "s=1", then every value from there to the end. "t=2" has joined
  // the first cookie, ahead of the forwarded addresses, and Host is missing because it comes
  // before.
  EXPECT_EQ(recherche(m, "Cookie"), "2 [s=1] s=1 t=2 1.1.1.1 2.2.2.2 keep-alive 5");
}

}  // namespace
}  // namespace sorvane::web
