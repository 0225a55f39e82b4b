// The GTK host of the window logic: windows with a header bar, web views on one
// web context whose "sorvane" scheme is answered by the bridge, downloads saved
// where a save chooser says, the folder chooser, and the warning boxes.
#include "hote/hote.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "rapport/page.h"
#include "texte/texte.h"

namespace sorvane::hote {

namespace {

using fenetre::IdFenetre;
using namespace std::chrono_literals;

constexpr gsize kCorpsMax = 64u << 20;  // largest request body read from a page

// Runs a closure on the main loop, from any thread.
void poster(std::function<void()> f) {
  // The closure is copied to the heap because it outlives this call; even when called on the main
  // loop's own thread it runs later, not at once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        // One run only: GLib then calls the destroy function below, which frees the heap copy.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Creates the folders of a path, owner-only.
void creerDossiers(const std::string& chemin) {
  // Starts at 1 so that a leading slash makes no empty path: "/a/b" creates "/a", then "/a/b".
  // Results are ignored, since a folder that already exists is the usual case; such a folder keeps
  // its own mode.
  for (std::size_t i = 1; i <= chemin.size(); ++i)
    if (i == chemin.size() || chemin[i] == '/') ::mkdir(chemin.substr(0, i).c_str(), 0700);
}

std::string raison(int code) {
  // libsoup has a stock phrase for codes it does not know; those, and a null, become "Status".
  const char* p = soup_status_get_phrase(static_cast<guint>(code));
  return p && std::string_view(p) != "Unknown Error" ? p : "Status";
}

// A header value without the characters that would cut its line.
std::string propre(const std::string& v) {
  // Without this a value could start a header of its own: "a\r\nB: c" becomes "aB: c".
  std::string s;
  for (char c : v)
    if (c != '\r' && c != '\n' && c != '\0') s += c;
  return s;
}

// The file name of a "Content-Disposition" value, without any folder; "export" when none.
std::string nomPiece(const std::string& disposition) {
  std::string nom;
  // The searched text is 10 characters long, hence the offsets. In attachment; filename="a.pdf" it
  // is found at 12, the name starts at 22, the closing quote is at 27, and 5 characters are taken.
  // A missing closing quote takes the rest of the value.
  if (auto i = disposition.find("filename=\""); i != std::string::npos) {
    auto j = disposition.find('"', i + 10);
    nom = disposition.substr(i + 10, j == std::string::npos ? std::string::npos : j - i - 10);
  }
  nom = texte::nomDe(nom);
  return nom.empty() || nom == "." || nom == ".." ? "export" : nom;
}

struct Fen;

// One object serves both the window logic and the test scenario. GTK and WebKit are touched on the
// main loop's thread; the scenario runs on its own thread and reaches them through surUI or
// poster. Request workers call the bridge on threads of their own and hand their answer back
// through appli_.
class Gtk final : public fenetre::Hote, public Essai {
 public:
  Gtk(const fenetre::Options& o, std::function<void(Essai&)> scenario, fenetre::Delais delais)
      : o_(o), scenario_(std::move(scenario)), delais_(std::move(delais)) {}
  ~Gtk() override;
  Resultat<void> executer();

  // Hote
  Resultat<IdFenetre> ouvrir(bool principale, const std::string& titre, const std::string& url) override;
  bool prete(IdFenetre f) override;
  void naviguer(IdFenetre f, const std::string& url) override;
  void executer(IdFenetre f, const std::string& script) override;
  void titrer(IdFenetre f, const std::string& titre) override;
  void presenter(IdFenetre f) override;
  void reduire(IdFenetre f) override;
  void detruire(IdFenetre f) override;
  void choisirDossier(IdFenetre f, const std::string& depart,
                      std::function<void(Resultat<std::string>)> fin) override;
  void boite(const std::string& texte) override;
  void quitter() override;
  void reveiller() override;

  // Essai
  std::vector<IdFenetre> fenetres() override;
  std::string evaluer(IdFenetre f, const std::string& script) override;
  std::string adresse(IdFenetre f) override;
  std::string titre(IdFenetre f) override;
  fenetre::Rect cadre(IdFenetre f) override;
  bool reduite(IdFenetre f) override;
  void fermer() override;
  void restaurer() override;
  std::pair<std::string, std::string> selecteur() override;
  void repondre(const std::string& chemin) override;
  std::vector<std::string> boites() override;
  Resultat<void> capture(IdFenetre f, const std::string& png) override;
  // Needs no trip through the main loop: the flag is atomic.
  bool fini() override { return fini_; }
  bool outils(IdFenetre f) override;

  // Signals
  void requete(WebKitURISchemeRequest* req);
  // `principal` tells that the request loads the window's document, the case in which a redirect
  // needs special handling.
  void reponse(WebKitURISchemeRequest* req, const fenetre::Reponse& rep, bool principal);
  void message(Fen* f, const std::string& texte);
  void detruite(Fen* f);
  void restauree(Fen* f);
  void installerScript(Fen* f);
  gboolean destination(WebKitDownload* d, const char* suggere);
  void chargee(Fen* f);
  // Shows the chooser without blocking. `fin` later gets the GTK response code and the chosen
  // path, which is empty when there is none.
  void ouvrirSelecteur(GtkWidget* dialogue, const std::string& dossier, std::function<void(int, std::string)> fin);

  fenetre::Appli* appli() { return appli_.get(); }
  // Saves the attachment answered to that address where a save chooser says;
  // false when that answer was no attachment.
  bool enregistrer(const std::string& uri);
  // A page navigating in place away from the window's origin: nothing loads in
  // the window; a web address goes to the user's browser, any other is dropped.
  void versLExterieur(const std::string& uri);
  // Set once in executer before a window opens; it governs the developer extras and the context
  // menu.
  bool outils_ = false;

 private:
  Fen* trouver(IdFenetre f);
  // Runs f on the main loop and waits for its value (the default one when the loop has ended).
  template <class F>
  auto surUI(F f) -> decltype(f());

  fenetre::Options o_;
  std::function<void(Essai&)> scenario_;
  fenetre::Delais delais_;
  std::thread filScenario_;
  // Keeps later page loads from starting the scenario again.
  bool scenarioLance_ = false;
  WebKitWebContext* ctx_ = nullptr;
  GMainLoop* boucle_ = nullptr;
  // Null before executer creates it and again during the teardown, so closures and signal handlers
  // that can run then test it first.
  std::unique_ptr<fenetre::Appli> appli_;
  // Owns the window records. Signal handlers hold raw Fen pointers, so each record sits behind a
  // unique_ptr and keeps its address when the map changes.
  std::map<IdFenetre, std::unique_ptr<Fen>> fenetres_;
  // Counts from 1, which leaves 0 to mean "no window" in calls such as trouver(0).
  IdFenetre suivant_ = 1;
  // Atomic because the scenario thread polls it in surUI while the main loop's thread sets it.
  std::atomic<bool> fini_{false};
  std::mutex muVol_;
  std::condition_variable cvVol_;
  // Requests handed to a worker and not yet finished, guarded by muVol_; executer waits on cvVol_
  // for it to reach 0.
  int enVol_ = 0;
  // One open file chooser. The last element of selecteurs_ is the newest, the one the test methods
  // act on.
  struct Selecteur {
    GtkWidget* dialogue;
    // The folder asked for at opening, reported until the dialog knows its current one.
    std::string dossier;
    std::function<void(int, std::string)> fin;
    std::string choixEssai;  // the path a test picked
  };
  std::vector<Selecteur> selecteurs_;
  // The texts of the boxes shown so far, kept for the scenario to read.
  std::vector<std::string> boites_;
  struct Piece {
    std::string nom, corps;
  };
  // Attachments by request address: reponse puts them in, and enregistrer takes them out when the
  // engine asks what to do with that response. A new answer for the same address replaces the old
  // one.
  std::map<std::string, Piece> pieces_;
};

// The record of one window, passed as user data to its signals. It must outlive them, so it is
// freed only after the "destroy" signal has returned.
struct Fen {
  Gtk* hote = nullptr;
  IdFenetre id = 0;
  bool principale = false;
  GtkWidget* fenetre = nullptr;
  WebKitWebView* vue = nullptr;
  WebKitUserContentManager* contenu = nullptr;
  // Once vivante is false the widget is gone and the pointers above must not be used; trouver
  // enforces this by returning null.
  bool pret = false, vivante = true, reduite = false;
  // The mode the installed script was made for; empty until the first installation.
  std::optional<fenetre::Mode> modeScript;
  // Compared with the address of an incoming request to recognise a document load.
  std::string navigation;  // the address of the navigation last decided
};

// ---- Signal trampolines

void surRequete(WebKitURISchemeRequest* req, gpointer d) { static_cast<Gtk*>(d)->requete(req); }

void surMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
  auto* f = static_cast<Fen*>(d);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  // A page can post any JavaScript value; those that are not strings are dropped.
  if (!v || !jsc_value_is_string(v)) return;
  gchar* s = jsc_value_to_string(v);
  std::string texte(s ? s : "");
  g_free(s);
  f->hote->message(f, texte);
}

gboolean surFermeture(GtkWidget*, GdkEvent*, gpointer d) {
  auto* f = static_cast<Fen*>(d);
  // FALSE lets GTK go on and destroy a secondary window, which leads to surDestruction.
  if (!f->principale) return FALSE;
  f->hote->appli()->demanderFermeture();
  // TRUE stops GTK from destroying the main window; the closing is left to appli(). When the logic
  // then calls detruire, gtk_widget_destroy sends no "delete-event", so this handler is not
  // entered again.
  return TRUE;
}

void surDestruction(GtkWidget*, gpointer d) {
  auto* f = static_cast<Fen*>(d);
  f->hote->detruite(f);
}

gboolean surEtat(GtkWidget*, GdkEventWindowState* e, gpointer d) {
  auto* f = static_cast<Fen*>(d);
  // Both masks are needed: the event also reports changes of other states, and only a minimised
  // bit that has just been cleared is a restoration.
  const bool restauree = (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(e->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
  const bool agrandie = (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
  if (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) f->reduite = true;
  // Maximising counts as a return too, since a window can go from minimised straight to maximised.
  if (restauree || agrandie) f->hote->restauree(f);
  return FALSE;
}

// The scheme (in lower case) and host of an absolute address; empty when it does not parse.
std::pair<std::string, std::string> schemaEtHote(const std::string& uri) {
  // Only absolute addresses parse, so "/a" gives two empty strings. An address without a host,
  // such as "mailto:x", gives its scheme and an empty host.
  GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  const char* schema = g_uri_get_scheme(u);
  const char* hote = g_uri_get_host(u);
  // The host keeps its case here; dansLaFenetre lower-cases it before comparing.
  std::pair<std::string, std::string> r{texte::minuscules(schema ? schema : ""), hote ? hote : ""};
  g_uri_unref(u);
  return r;
}

// Whether a navigation stays in the window: its own origin, or the empty page.
bool dansLaFenetre(const std::string& uri) {
  if (uri == "about:blank") return true;
  auto [schema, hote] = schemaEtHote(uri);
  return schema == fenetre::kSchemaInterne && texte::minuscules(hote) == fenetre::kHoteInterne;
}

// Decides on navigations, new windows and responses. TRUE means the decision was taken here; FALSE
// leaves it to the engine's default, which goes on with the load.
gboolean surPolitique(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer u) {
  auto* f = static_cast<Fen*>(u);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      WebKitURIRequest* q = a ? webkit_navigation_action_get_request(a) : nullptr;
      const char* uri = q ? webkit_uri_request_get_uri(q) : nullptr;
      const std::string adresse = uri ? uri : "";
      // An absent address is the empty string, which is not inside the window either; it is
      // ignored here and versLExterieur drops it for want of a scheme.
      if (!dansLaFenetre(adresse)) {
        webkit_policy_decision_ignore(d);
        f->hote->versLExterieur(adresse);
        return TRUE;
      }
      // Recorded before the load starts, because requete compares its address with this one.
      f->navigation = adresse;
      // The script of the next document follows the bridge's mode.
      f->hote->installerScript(f);
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // New windows come only through the bridge script's "ouvrir".
      webkit_policy_decision_ignore(d);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      // Each step may yield null, and so may the headers; a missing disposition then simply counts
      // as no attachment.
      WebKitURIResponse* rep = webkit_response_policy_decision_get_response(r);
      SoupMessageHeaders* h = rep ? webkit_uri_response_get_http_headers(rep) : nullptr;
      const char* disposition = h ? soup_message_headers_get_one(h, "Content-Disposition") : nullptr;
      // The engine neither shows the headers of a custom scheme's answer nor downloads it:
      // the host kept the attachments it answered and saves them itself.
      const char* uri = rep ? webkit_uri_response_get_uri(rep) : nullptr;
      // Asked first: once the host has taken the attachment, the engine must not load or download
      // it as well.
      if (uri && f->hote->enregistrer(uri)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      const bool piece = disposition && texte::minuscules(texte::rogner(disposition)).starts_with("attachment");
      // What the engine cannot display is downloaded even without an attachment header; the
      // download then asks for its place through surDestination.
      if (piece || !webkit_response_policy_decision_is_mime_type_supported(r)) {
        webkit_policy_decision_download(d);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// No view is given for a window the page wants to open, which refuses it; this goes with the
// ignored new-window decision above.
GtkWidget* surCreation(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean surMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer d) {
  // TRUE suppresses the context menu, which is shown only when the tools are active.
  return static_cast<Fen*>(d)->hote->outils_ ? FALSE : TRUE;
}

void surChargement(WebKitWebView*, WebKitLoadEvent e, gpointer d) {
  if (e == WEBKIT_LOAD_FINISHED) {
    auto* f = static_cast<Fen*>(d);
    f->hote->chargee(f);
  }
}

void surPanne(WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer) {
  fenetre::journal("webkit : processus web arrêté (" + std::to_string(static_cast<int>(r)) + ")");
}

void surChangerServeur(GtkMenuItem*, gpointer d) {
  auto* f = static_cast<Fen*>(d);
  f->hote->appli()->changerServeur(f->id);
}

gboolean surDestination(WebKitDownload* d, gchar* suggere, gpointer u) {
  return static_cast<Gtk*>(u)->destination(d, suggere);
}

void surTelechargement(WebKitWebContext*, WebKitDownload* d, gpointer u) {

  // The signal is connected on each download as it starts, so that the save chooser picks the
  // destination.
  g_signal_connect(d, "decide-destination", G_CALLBACK(surDestination), u);
}

// ---- The host

Gtk::~Gtk() {
  // A std::thread destroyed while joinable ends the program; executer normally has joined it
  // already.
  if (filScenario_.joinable()) filScenario_.join();
}

// The gate to a window by id: null when the id is unknown or the widget is already destroyed,
// though its record may still be in the map. The calls that take an id use it and treat null as
// "nothing to do" or an empty answer.
Fen* Gtk::trouver(IdFenetre f) {
  auto it = fenetres_.find(f);
  return it != fenetres_.end() && it->second->vivante ? it->second.get() : nullptr;
}

template <class F>
auto Gtk::surUI(F f) -> decltype(f()) {
  using R = decltype(f());
  // Shared with the posted closure, so that one running after the wait was given up still finds a
  // live promise.
  auto p = std::make_shared<std::promise<R>>();
  auto futur = p->get_future();
  poster([p, f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      p->set_value();
    } else {
      p->set_value(f());
    }
  });
  // At most 300 waits of 100 ms, about 30 seconds. The short steps let the thread notice fini_
  // when the loop no longer runs its closure. Calling this on the main loop's thread would block
  // the very loop it waits for.
  for (int i = 0; i < 300; ++i) {
    if (futur.wait_for(100ms) == std::future_status::ready) return futur.get();
    if (fini_) break;
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// Prepares the folders and the web context, runs the main loop until quitter, then takes
// everything down in a fixed order. The result of demarrer is returned after the teardown, which
// also runs when starting failed.
Resultat<void> Gtk::executer() {
  const std::string dossier = fenetre::DossierUtilisateur();
  // Creating the deepest path makes the user folder and its "webkit" folder on the way.
  creerDossiers(dossier + "/webkit/cache");
  outils_ = fenetre::OutilsActifs();
  // The remote inspector is read by the engine when its first context starts.
  if (const std::string port = fenetre::PortEssai(dossier); !port.empty())
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + port).c_str(), 1);

  WebKitWebsiteDataManager* donnees =
      webkit_website_data_manager_new("base-data-directory", (dossier + "/webkit").c_str(), "base-cache-directory",
                                      (dossier + "/webkit/cache").c_str(), nullptr);
  ctx_ = webkit_web_context_new_with_website_data_manager(donnees);
  // The context holds its own reference.
  g_object_unref(donnees);
  // The scheme is registered before any window exists, since the first page is already loaded
  // through it.
  webkit_web_context_register_uri_scheme(ctx_, std::string(fenetre::kSchemaInterne).c_str(), surRequete, this, nullptr);
  WebKitSecurityManager* securite = webkit_web_context_get_security_manager(ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(securite, std::string(fenetre::kSchemaInterne).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(securite, std::string(fenetre::kSchemaInterne).c_str());
  g_signal_connect(ctx_, "download-started", G_CALLBACK(surTelechargement), this);

  boucle_ = g_main_loop_new(nullptr, FALSE);
  appli_ = std::make_unique<fenetre::Appli>(*this, fenetre::ConsoleDe(*o_.Pont_), o_, delais_);
  auto r = appli_->demarrer(true);
  // A failed start skips the loop but not the steps below.
  if (r) g_main_loop_run(boucle_);
  // Set before the joins: scenario calls waiting in surUI then return a default value instead of
  // waiting for a loop that has stopped.
  fini_ = true;
  // Every request in flight ends before the bridge may go.
  {
    // Workers use the bridge and appli_, so appli_ is reset only after this wait.
    std::unique_lock l(muVol_);
    cvVol_.wait_for(l, 90s, [&] { return enVol_ == 0; });
  }
  // The scenario also reaches into appli_, so its thread must end before the reset.
  if (filScenario_.joinable()) filScenario_.join();
  appli_.reset();
  // Destroying a window runs detruite, which only posts the removal from the map; erasing at once
  // would break this iteration.
  for (auto& [id, f] : fenetres_)
    if (f->vivante) gtk_widget_destroy(f->fenetre);
  fenetres_.clear();
  g_main_loop_unref(boucle_);
  g_object_unref(ctx_);
  // Runs what is still queued, such as the removals just posted, while this object exists. They
  // find an empty map and a null appli_, and do nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return r;
}

// Builds the window and its view, connects the signals, stores the record and only then loads the
// page. On failure nothing is stored.
Resultat<IdFenetre> Gtk::ouvrir(bool principale, const std::string& titre, const std::string& url) {
  auto f = std::make_unique<Fen>();
  f->hote = this;
  f->id = suivant_++;
  f->principale = principale;
  f->fenetre = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!f->fenetre) return echec("création de la fenêtre : GTK n'a pas créé la fenêtre");
  gtk_window_set_title(GTK_WINDOW(f->fenetre), titre.c_str());
  // Stays valid when the unique_ptr is moved into the map: the record itself does not move.
  Fen* p = f.get();
  if (principale) {
    // GTK has no system menu: the command sits in the header bar's menu.
    GtkWidget* barre = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(barre), TRUE);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* entree = gtk_menu_item_new_with_label(std::string(fenetre::kChangerServeur).c_str());
    g_signal_connect(entree, "activate", G_CALLBACK(surChangerServeur), p);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entree);
    gtk_widget_show_all(menu);
    GtkWidget* bouton = gtk_menu_button_new();
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(bouton), menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(barre), bouton);
    gtk_window_set_titlebar(GTK_WINDOW(f->fenetre), barre);
    // A header bar given as title bar takes its own (empty) title into the window's.
    gtk_window_set_title(GTK_WINDOW(f->fenetre), titre.c_str());
  }
  // GTK sizes are logical pixels: the monitor's scale is already applied.
  GdkDisplay* ecran = gdk_display_get_default();
  GdkMonitor* moniteur = gdk_display_get_primary_monitor(ecran);
  // Some displays name no primary monitor; the first one is taken instead. Without any, the fixed
  // area below is used.
  if (!moniteur) moniteur = gdk_display_get_monitor(ecran, 0);
  GdkRectangle travail{0, 0, 1480, 940};
  if (moniteur) gdk_monitor_get_workarea(moniteur, &travail);
  const fenetre::Rect place = fenetre::Placer({travail.x, travail.y, travail.width, travail.height}, 96, principale);
  const fenetre::Rect mini = fenetre::TailleMinimale(96);
  // Only the minimum size is flagged as set, so GTK ignores the other fields.
  GdkGeometry g{};
  g.min_width = mini.l;
  g.min_height = mini.h;
  gtk_window_set_geometry_hints(GTK_WINDOW(f->fenetre), nullptr, &g, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(f->fenetre), place.l, place.h);
  gtk_window_move(GTK_WINDOW(f->fenetre), place.x, place.y);

  // Created before the view because a view can receive its content manager and context only at
  // construction.
  f->contenu = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(f->contenu, std::string(fenetre::kCanal).c_str());
  // The detail after "::" limits the handler to messages posted on this channel.
  g_signal_connect(f->contenu, ("script-message-received::" + std::string(fenetre::kCanal)).c_str(),
                   G_CALLBACK(surMessage), p);
  WebKitSettings* reglages = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(reglages, outils_);
  webkit_settings_set_javascript_can_open_windows_automatically(reglages, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(reglages, FALSE);
  f->vue = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", f->contenu,
                                        "settings", reglages, nullptr));
  g_object_unref(reglages);
  // GDK expects components from 0 to 1, so the 0 to 255 values are divided. The colour shows until
  // the page paints its own.
  const GdkRGBA fond{fenetre::kFondRouge / 255.0, fenetre::kFondVert / 255.0, fenetre::kFondBleu / 255.0, 1.0};
  webkit_web_view_set_background_color(f->vue, &fond);
  // Lets requete find the record from the view alone.
  g_object_set_data(G_OBJECT(f->vue), "sorvane-fenetre", p);
  g_signal_connect(f->vue, "decide-policy", G_CALLBACK(surPolitique), p);
  g_signal_connect(f->vue, "create", G_CALLBACK(surCreation), p);
  g_signal_connect(f->vue, "context-menu", G_CALLBACK(surMenu), p);
  g_signal_connect(f->vue, "load-changed", G_CALLBACK(surChargement), p);
  g_signal_connect(f->vue, "web-process-terminated", G_CALLBACK(surPanne), p);
  gtk_container_add(GTK_CONTAINER(f->fenetre), GTK_WIDGET(f->vue));
  g_signal_connect(f->fenetre, "delete-event", G_CALLBACK(surFermeture), p);
  g_signal_connect(f->fenetre, "destroy", G_CALLBACK(surDestruction), p);
  g_signal_connect(f->fenetre, "window-state-event", G_CALLBACK(surEtat), p);
  // Installed before the first load, since a script added later would miss the start of that
  // document.
  installerScript(p);
  gtk_widget_show_all(f->fenetre);
  // Read before the record is moved away.
  const IdFenetre id = f->id;
  fenetres_[id] = std::move(f);
  // The record is in the map by now, so trouver and prete answer for this id during the load.
  p->pret = true;
  webkit_web_view_load_uri(p->vue, url.c_str());
  gtk_widget_grab_focus(GTK_WIDGET(p->vue));
  return id;
}

// Called at opening and before each accepted navigation, so that a document gets the script for
// the bridge's current mode. It keeps one script at a time.
void Gtk::installerScript(Fen* f) {
  const fenetre::Mode mode = o_.Pont_->LeMode();
  // Nothing to replace while the mode is unchanged.
  if (f->modeScript && *f->modeScript == mode) return;
  f->modeScript = mode;
  // The old script must go first, or the next document would run both.
  webkit_user_content_manager_remove_all_scripts(f->contenu);
  // Injected at document start, so it has run before the page's own scripts.
  WebKitUserScript* s = webkit_user_script_new(fenetre::ScriptPont(mode).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(f->contenu, s);
  webkit_user_script_unref(s);
}

bool Gtk::prete(IdFenetre f) {
  Fen* x = trouver(f);
  return x && x->pret;
}

void Gtk::naviguer(IdFenetre f, const std::string& url) {
  if (Fen* x = trouver(f)) webkit_web_view_load_uri(x->vue, url.c_str());
}

// Fire and forget: without a callback the value and any script error are dropped. -1 means the
// text ends at its null character.
void Gtk::executer(IdFenetre f, const std::string& script) {
  if (Fen* x = trouver(f))
    webkit_web_view_evaluate_javascript(x->vue, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Gtk::titrer(IdFenetre f, const std::string& t) {
  if (Fen* x = trouver(f)) gtk_window_set_title(GTK_WINDOW(x->fenetre), t.c_str());
}

void Gtk::presenter(IdFenetre f) {
  Fen* x = trouver(f);
  if (!x) return;
  // The flag is cleared at once rather than on the state event, which may never come without a
  // window manager.
  if (x->reduite) gtk_window_deiconify(GTK_WINDOW(x->fenetre));
  x->reduite = false;
  gtk_widget_show(x->fenetre);
  gtk_window_present(GTK_WINDOW(x->fenetre));
}

void Gtk::reduire(IdFenetre f) {
  Fen* x = trouver(f);
  if (!x) return;
  // Set here as well as in surEtat, so that presenter knows to restore the window even if no state
  // event follows.
  x->reduite = true;
  gtk_window_iconify(GTK_WINDOW(x->fenetre));
}

void Gtk::detruire(IdFenetre f) {
  // Destruction emits "destroy", which leads through surDestruction to detruite; the record is not
  // removed here.
  if (Fen* x = trouver(f)) gtk_widget_destroy(x->fenetre);
}

void Gtk::detruite(Fen* f) {
  // GTK may emit "destroy" more than once; only the first counts.
  if (!f->vivante) return;
  f->vivante = false;
  f->pret = false;
  // The content manager can outlive the window, so messages from it must no longer reach this
  // record.
  g_signal_handlers_disconnect_by_data(f->contenu, f);
  // The posted closure carries the id and not the record, which it is about to free.
  const IdFenetre id = f->id;
  if (appli_) appli_->detruite(id);
  // Forgotten once the signal that reported it is over.
  poster([this, id] { fenetres_.erase(id); });
}

void Gtk::restauree(Fen* f) {
  // Every window clears its flag, but only the main one reports the return to the logic.
  f->reduite = false;
  if (f->principale && appli_) appli_->restauree();
}

void Gtk::quitter() {
  // Set before the loop stops, so that a scenario call waiting in surUI sees it.
  fini_ = true;
  if (boucle_) g_main_loop_quit(boucle_);
}

// Can be called from any thread: vider then runs on the main loop, and the pointer is tested there
// because appli_ may be gone by that time.
void Gtk::reveiller() {
  poster([this] {
    if (appli_) appli_->vider();
  });
}

void Gtk::boite(const std::string& texte) {
  std::cerr << texte << '\n' << std::flush;
  boites_.push_back(texte);
  // With no logic or no main window the box simply has no parent.
  Fen* p = trouver(appli_ ? appli_->principale() : 0);
  // The text goes through "%s", so a percent sign in it is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(p ? GTK_WINDOW(p->fenetre) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_OK, "%s", texte.c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(fenetre::kTitre).c_str());
  // Shown without blocking, so its own response has to destroy it.
  g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(d);
}

void Gtk::ouvrirSelecteur(GtkWidget* d, const std::string& dossier, std::function<void(int, std::string)> fin) {
  if (!dossier.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dossier.c_str());
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  // Recorded before the dialog is shown, so that the response handler finds its callback.
  selecteurs_.push_back({d, dossier, std::move(fin), ""});
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint reponse, gpointer u) {
                     auto* h = static_cast<Gtk*>(u);
                     // Searched by widget, because positions shift when another chooser closes
                     // first.
                     auto it = std::find_if(h->selecteurs_.begin(), h->selecteurs_.end(),
                                            [&](const Selecteur& s) { return s.dialogue == GTK_WIDGET(dlg); });
                     if (it == h->selecteurs_.end()) return;
                     // Callback and path are taken out and the record erased before the call: the
                     // callback may open another chooser and so change the vector.
                     auto fin = std::move(it->fin);
                     std::string chemin = std::move(it->choixEssai);
                     h->selecteurs_.erase(it);
                     // A path picked by a test wins over the dialog's own selection; otherwise GTK
                     // is asked, and null leaves the path empty.
                     if (gchar* c = chemin.empty() ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg)) : nullptr) {
                       chemin = c;
                       g_free(c);
                     }
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                     fin(reponse, chemin);
                   }),
                   this);
  gtk_widget_show(d);
}

void Gtk::choisirDossier(IdFenetre f, const std::string& depart, std::function<void(Resultat<std::string>)> fin) {
  Fen* x = trouver(f);
  GtkWidget* d = gtk_file_chooser_dialog_new("Choisir un dossier", x ? GTK_WINDOW(x->fenetre) : nullptr,
                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Annuler", GTK_RESPONSE_CANCEL,
                                             "_Choisir", GTK_RESPONSE_ACCEPT, nullptr);
  if (!d) return fin(echec("sélecteur de dossier indisponible"));
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  ouvrirSelecteur(d, depart, [fin = std::move(fin)](int reponse, std::string chemin) {
    // Cancelling is no failure: it gives a successful result with an empty path. Only an accepted
    // choice without a readable path is an error.
    if (reponse != GTK_RESPONSE_ACCEPT) return fin(std::string());
    if (chemin.empty()) return fin(echec("sélecteur de dossier : chemin illisible"));
    fin(std::move(chemin));
  });
}

gboolean Gtk::destination(WebKitDownload* telechargement, const char* suggere) {

  Fen* p = trouver(appli_ ? appli_->principale() : 0);
  GtkWidget* d = gtk_file_chooser_dialog_new("Enregistrer le fichier", p ? GTK_WINDOW(p->fenetre) : nullptr,
                                             GTK_FILE_CHOOSER_ACTION_SAVE, "_Annuler", GTK_RESPONSE_CANCEL,
                                             "_Enregistrer", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
  if (suggere && *suggere) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggere);
  // Keeps the download alive until the user answers; the callback releases it on both of its ways
  // out.
  g_object_ref(telechargement);
  ouvrirSelecteur(d, "", [telechargement](int reponse, std::string chemin) {
    // Null on a cancelled dialog, an empty path or one that cannot be turned into an address; each
    // of these cancels the download.
    gchar* uri = reponse == GTK_RESPONSE_ACCEPT && !chemin.empty()
                     ? g_filename_to_uri(chemin.c_str(), nullptr, nullptr)
                     : nullptr;
    if (uri) {
      // The chooser has already asked before replacing a file.
      webkit_download_set_allow_overwrite(telechargement, TRUE);
      webkit_download_set_destination(telechargement, uri);
      g_free(uri);
    } else {
      webkit_download_cancel(telechargement);
    }
    g_object_unref(telechargement);
  });
  // TRUE tells the engine that the destination will be set by this handler, here once the chooser
  // has been answered.
  return TRUE;
}

void Gtk::versLExterieur(const std::string& uri) {
  const std::string schema = schemaEtHote(uri).first;
  // The scheme is already in lower case, so "HTTPS" passes as well; an address that does not parse
  // has an empty scheme and stops here.
  if (schema != "http" && schema != "https") return;
  // The bridge may offer no way to open a browser; the address is then dropped.
  if (!o_.Pont_ || !o_.Pont_->OuvrirNavigateur) return;
  // The browser is started without a shell; a failure leaves the window as it is.
  (void)o_.Pont_->OuvrirNavigateur(uri);
}

// Returns true as soon as the chooser is open; the file is written later, when it is answered.
bool Gtk::enregistrer(const std::string& uri) {
  auto it = pieces_.find(uri);
  if (it == pieces_.end()) return false;
  // Taken out of the map, so a later response for the same address does not save it again. It is
  // shared because std::function needs a closure it can copy.
  auto piece = std::make_shared<Piece>(std::move(it->second));
  pieces_.erase(it);
  Fen* p = trouver(appli_ ? appli_->principale() : 0);
  GtkWidget* d = gtk_file_chooser_dialog_new("Enregistrer le fichier", p ? GTK_WINDOW(p->fenetre) : nullptr,
                                             GTK_FILE_CHOOSER_ACTION_SAVE, "_Annuler", GTK_RESPONSE_CANCEL,
                                             "_Enregistrer", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), piece->nom.c_str());
  ouvrirSelecteur(d, "", [this, piece](int reponse, std::string chemin) {
    // Cancelling discards the attachment with the closure.
    if (reponse != GTK_RESPONSE_ACCEPT || chemin.empty()) return;
    // The chooser has already asked before replacing a file.
    plateforme::Descripteur fd(::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::string_view reste = piece->corps;
    // From here numero is 0 while all goes well and otherwise holds the first error, which ends
    // the writing. O_NOFOLLOW makes a symbolic link at the chosen path fail to open.
    int numero = fd.valide() ? 0 : errno;
    while (!numero && !reste.empty()) {
      // A write may take only part of the data, so what it took is cut off and the rest is tried
      // again.
      ssize_t n = ::write(fd.fd(), reste.data(), reste.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing sets no errno; EIO stands in for it, or the loop would never
      // end.
      if (n <= 0) numero = n < 0 ? errno : EIO;
      else reste.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing can report a write error that came late, but it must not hide an earlier one.
    if (!numero) numero = fd.fermer();
    if (numero) boite("Le fichier n'a pas pu être enregistré : " + chemin + " : " + texteSysteme(numero));
  });
  return true;
}

void Gtk::message(Fen* f, const std::string& texte) {
  if (appli_ && f->vivante) appli_->message(f->id, texte);
}

void Gtk::chargee(Fen* f) {
  // Only the first finished load of the main window starts the scenario, and only when one was
  // given.
  if (!f->principale || scenarioLance_ || !scenario_) return;
  scenarioLance_ = true;
  // A thread of its own, because the scenario waits for closures that the main loop has to run.
  filScenario_ = std::thread([this] {
    // An exception leaving a thread function would end the program.
    try {
      scenario_(*this);
    } catch (...) {
      std::cerr << "scénario : exception\n";
    }
    // The logic is closed on the main loop once the scenario ends, unless the main window has
    // already gone.
    poster([this] {
      if (appli_ && appli_->principale()) appli_->fermer();
    });
  });
}

// ---- Requests of the internal origin

void Gtk::requete(WebKitURISchemeRequest* req) {
  fenetre::Requete r;
  r.URL = webkit_uri_scheme_request_get_uri(req);
  const char* methode = webkit_uri_scheme_request_get_http_method(req);
  r.Methode = methode && *methode ? methode : "GET";
  // Names are brought to one spelling and repeated headers keep all their values in order.
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req))
    soup_message_headers_foreach(
        h,
        [](const char* nom, const char* valeur, gpointer d) {
          (*static_cast<fenetre::Entetes*>(d))[fenetre::Canonique(nom)].emplace_back(valeur);
        },
        &r.Entetes_);
  if (GInputStream* corps = webkit_uri_scheme_request_get_http_body(req)) {
    char tampon[65536];
    gssize n;
    while ((n = g_input_stream_read(corps, tampon, sizeof tampon, nullptr, nullptr)) > 0 && r.Corps.size() < kCorpsMax)
      r.Corps.append(tampon, static_cast<std::size_t>(n));
    g_object_unref(corps);
  }
  WebKitWebView* vue = webkit_uri_scheme_request_get_web_view(req);
  // A document load of the view is the navigation it last decided.
  auto* fen = vue ? static_cast<Fen*>(g_object_get_data(G_OBJECT(vue), "sorvane-fenetre")) : nullptr;
  const bool principal = fen && fen->vivante && r.URL == fen->navigation;
  // The request must live until the worker's answer has been delivered; the matching release
  // follows reponse.
  g_object_ref(req);
  {
    std::lock_guard l(muVol_);
    // Counted before the thread starts, so executer cannot see 0 while a worker is about to begin.
    ++enVol_;
  }
  // The bridge may take its time without holding up the windows; surFil then receives the closure
  // that delivers the answer.
  std::thread([this, req, r = std::move(r), principal] {
    fenetre::Reponse rep = o_.Pont_->Traiter(r);
    appli_->surFil([this, req, rep = std::move(rep), principal] {
      reponse(req, rep, principal);
      g_object_unref(req);
    });
    // Lowered only after the last use of appli_. Notifying under the lock keeps executer from
    // going on before this thread has finished with cvVol_.
    std::lock_guard l(muVol_);
    --enVol_;
    cvVol_.notify_all();
  }).detach();
}

void Gtk::reponse(WebKitURISchemeRequest* req, const fenetre::Reponse& rep, bool principal) {
  const std::string location = rep.entete("Location");

  // Redirects of other requests, such as images or scripts, are passed on unchanged.
  if (principal && !location.empty() &&
      (rep.Code == 301 || rep.Code == 302 || rep.Code == 303 || rep.Code == 307 || rep.Code == 308)) {
    // The engine does not follow a redirect of a custom scheme: the document
    // answered in its place goes on at once to the address it points to.
    gchar* cible = g_uri_resolve_relative(webkit_uri_scheme_request_get_uri(req), location.c_str(), G_URI_FLAGS_NONE,
                                          nullptr);
    fenetre::Reponse suite;
    suite.Code = 200;
    suite.Entetes_["Content-Type"] = {"text/html; charset=utf-8"};
    suite.Entetes_["Cache-Control"] = {"no-store"};
    suite.Corps = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; url=" +
                  rapport::echapper(cible ? cible : "/") + "\"><title>Sorvane</title>\n";
    g_free(cible);
    // The substitute has no Location and is passed as not principal, so this recursion ends after
    // one step.
    return reponse(req, suite, false);
  }
  // Copies the body, so the stream does not depend on the life of `rep`.
  GBytes* octets = g_bytes_new(rep.Corps.data(), rep.Corps.size());
  GInputStream* flux = g_memory_input_stream_new_from_bytes(octets);
  g_bytes_unref(octets);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(flux, static_cast<gint64>(rep.Corps.size()));
  g_object_unref(flux);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(rep.Code), raison(rep.Code).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Each value becomes a header line of its own, which keeps repeated headers apart.
  for (const auto& [nom, valeurs] : rep.Entetes_)
    for (const auto& v : valeurs) soup_message_headers_append(h, nom.c_str(), propre(v).c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);
  // Kept before the request is finished, because the response decision that looks it up comes
  // after that.
  if (const std::string d = rep.entete("Content-Disposition"); texte::minuscules(texte::rogner(d)).starts_with("attachment"))
    pieces_[webkit_uri_scheme_request_get_uri(req)] = Piece{nomPiece(d), rep.Corps};
  if (std::string type = rep.entete("Content-Type"); !type.empty())
    webkit_uri_scheme_response_set_content_type(r, propre(type).c_str());
  // Comes last: status, headers and type must be in place when the engine takes the response.
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
}

// ---- Test hook

std::vector<IdFenetre> Gtk::fenetres() {
  // The main window comes first when there is one, followed by the secondary ones.
  return surUI([this] {
    std::vector<IdFenetre> v;
    if (appli_ && appli_->principale()) v.push_back(appli_->principale());
    if (appli_)
      for (auto s : appli_->secondes()) v.push_back(s);
    return v;
  });
}

// Gives the script's value as JSON, so "1+1" yields 2 and a string keeps its quotes. Failures
// start with "!". surUI does not fit here, since the value arrives in a later callback and not
// when the closure returns.
std::string Gtk::evaluer(IdFenetre f, const std::string& script) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto futur = p->get_future();
  poster([this, f, script, p] {
    Fen* x = trouver(f);
    if (!x) return p->set_value("!fenêtre absente");
    // The C callback takes one plain pointer, so a shared_ptr on the heap carries the promise; the
    // callback takes ownership and frees it.
    auto* garde = new std::shared_ptr<std::promise<std::string>>(p);
    webkit_web_view_evaluate_javascript(
        x->vue, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer d) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> q(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(d));
          GError* e = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &e);
          if (!v) {
            (*q)->set_value(std::string("!") + (e ? e->message : "erreur"));
            if (e) g_error_free(e);
            return;
          }
          // Undefined has no JSON form and is reported by name.
          gchar* j = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          (*q)->set_value(j ? j : "undefined");
          g_free(j);
          g_object_unref(v);
        },
        garde);
  });
  // A result that comes after the delay is stored in the shared promise and read by nobody.
  if (futur.wait_for(20s) != std::future_status::ready) return "!délai dépassé";
  return futur.get();
}

std::string Gtk::adresse(IdFenetre f) {
  return surUI([this, f] {
    Fen* x = trouver(f);
    const char* u = x ? webkit_web_view_get_uri(x->vue) : nullptr;
    // Copied while still on the main loop's thread, since the engine owns the text.
    return std::string(u ? u : "");
  });
}

std::string Gtk::titre(IdFenetre f) {
  return surUI([this, f] {
    Fen* x = trouver(f);
    const char* t = x ? gtk_window_get_title(GTK_WINDOW(x->fenetre)) : nullptr;
    return std::string(t ? t : "");
  });
}

fenetre::Rect Gtk::cadre(IdFenetre f) {
  return surUI([this, f] {
    // Stays at its default when the window does not exist.
    fenetre::Rect r;
    if (Fen* x = trouver(f)) {
      gtk_window_get_position(GTK_WINDOW(x->fenetre), &r.x, &r.y);
      gtk_window_get_size(GTK_WINDOW(x->fenetre), &r.l, &r.h);
    }
    return r;
  });
}

bool Gtk::reduite(IdFenetre f) {
  return surUI([this, f] {
    Fen* x = trouver(f);
    return x && x->reduite;
  });
}

void Gtk::fermer() {
  surUI([this] {
    // Asks the way the close button does, through "delete-event" and surFermeture, where detruire
    // would bypass that.
    if (Fen* x = trouver(appli_ ? appli_->principale() : 0)) gtk_window_close(GTK_WINDOW(x->fenetre));
  });
}

void Gtk::restaurer() {
  surUI([this] {
    Fen* x = trouver(appli_ ? appli_->principale() : 0);
    if (!x) return;
    gtk_window_deiconify(GTK_WINDOW(x->fenetre));
    gtk_window_present(GTK_WINDOW(x->fenetre));
    // Without a window manager (Xvfb) no state change comes back: report it as the event would.
    if (x->reduite) restauree(x);
  });
}

std::pair<std::string, std::string> Gtk::selecteur() {
  return surUI([this] {
    if (selecteurs_.empty()) return std::pair<std::string, std::string>();
    // The newest chooser; its current folder replaces the requested one once GTK reports it.
    const auto& s = selecteurs_.back();
    std::string dossier = s.dossier;
    if (gchar* c = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(s.dialogue))) {
      dossier = c;
      g_free(c);
    }
    const char* t = gtk_window_get_title(GTK_WINDOW(s.dialogue));
    return std::pair<std::string, std::string>(t ? t : "", dossier);
  });
}

void Gtk::repondre(const std::string& chemin) {
  surUI([this, chemin] {
    if (selecteurs_.empty()) return;
    // Taken before responding, because the response handler erases the record.
    GtkWidget* d = selecteurs_.back().dialogue;
    // An empty path plays the user cancelling.
    if (chemin.empty()) return gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    // The chooser's own selection follows its folder loading: the pick stands in for it.
    selecteurs_.back().choixEssai = chemin;
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  });
}

bool Gtk::outils(IdFenetre f) {
  return surUI([this, f] {
    Fen* x = trouver(f);
    // Read from the view itself, so a test sees the setting in force and not just outils_.
    return x && webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(x->vue));
  });
}

std::vector<std::string> Gtk::boites() {
  return surUI([this] { return boites_; });
}

Resultat<void> Gtk::capture(IdFenetre f, const std::string& png) {
  // The promise carries an error text; an empty one means the image was written.
  auto p = std::make_shared<std::promise<std::string>>();
  auto futur = p->get_future();
  poster([this, f, png, p] {
    Fen* x = trouver(f);
    if (!x) return p->set_value("fenêtre absente");
    // Holds what the snapshot callback needs; the callback takes ownership and frees it.
    struct Attente {
      std::shared_ptr<std::promise<std::string>> p;
      std::string png;
    };
    webkit_web_view_get_snapshot(
        x->vue, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer d) {
          std::unique_ptr<Attente> a(static_cast<Attente*>(d));
          GError* e = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, &e);
          if (!s) {
            a->p->set_value(std::string("capture : ") + (e ? e->message : "échec"));
            if (e) g_error_free(e);
            return;
          }
          const cairo_status_t st = cairo_surface_write_to_png(s, a->png.c_str());
          cairo_surface_destroy(s);
          a->p->set_value(st == CAIRO_STATUS_SUCCESS ? "" : "capture : écriture de " + a->png);
        },
        new Attente{p, png});
  });
  // As in evaluer, the wait is bounded and a late callback still finds its promise.
  if (futur.wait_for(20s) != std::future_status::ready) return echec("capture : délai dépassé");
  if (std::string e = futur.get(); !e.empty()) return echec(e);
  return {};
}

// The checks come first, because the host needs both a bridge and a display. The call returns only
// when the main loop has ended and everything is taken down.
Resultat<void> lancer(const fenetre::Options& o, std::function<void(Essai&)> scenario, fenetre::Delais delais) {
  if (!o.Pont_) return echec("fenêtre : aucun pont");
  if (!gtk_init_check(nullptr, nullptr)) return echec(std::string(kSansAffichage));
  Gtk h(o, std::move(scenario), std::move(delais));
  return h.executer();
}

}  // namespace

// Without a scenario, chargee starts no thread and the windows stay until the logic quits.
Resultat<void> Lancer(const fenetre::Options& o) { return lancer(o, nullptr, {}); }

Resultat<void> LancerEssai(const fenetre::Options& o, std::function<void(Essai&)> scenario, fenetre::Delais delais) {
  return lancer(o, std::move(scenario), std::move(delais));
}

// Needs no running host. It blocks until the user answers, and without a display it returns with
// nothing shown.
void Dialogue(const std::string& texte) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                        texte.c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(fenetre::kTitre).c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  // Destroying only queues the removal from the screen; the loop below processes it, since no main
  // loop may follow.
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace sorvane::hote
