// The desktop window's own logic, apart from any toolkit: the hand-over of a
// second launch, the user-interface queue, the routing of page messages, the
// placement of windows, the close protocol that protects a running operation,
// the folder request and the scripts exchanged with the page. The toolkit sits
// behind Hote (GTK and WebKitGTK in package hote; a fake one in the tests).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fenetre/fenetre.h"

namespace sorvane::fenetre {

// ---- Fixed values

inline constexpr std::string_view kTitre = "Sorvane";
inline constexpr std::string_view kChangerServeur = "Changer de serveur Sorvane\u2026";
inline constexpr std::string_view kDejaEnCours = "Sorvane démarre déjà dans cette session";
inline constexpr std::uint32_t kEtiquette = 0x51A7;  // hand-over tag
inline constexpr std::size_t kMessageMax = 65535;    // largest hand-over content
inline constexpr int kEssaisTransmission = 50;
inline constexpr std::chrono::milliseconds kPauseTransmission{200};
inline constexpr std::chrono::milliseconds kAttenteTransmission{5000};
// The name of the page's message handler (window.webkit.messageHandlers.sorvane).
inline constexpr std::string_view kCanal = "sorvane";
// Background colour of the windows and web views.
inline constexpr int kFondRouge = 246, kFondVert = 245, kFondBleu = 241;

// What Lancer is given.
struct Options {
  Pont* Pont_ = nullptr;  // the bridge
  std::string Depart;     // start path on the internal origin, "/" when empty
  std::string Titre;      // main window title, "Sorvane" when empty
  std::string Prise;      // the hand-over socket; empty: the session's
};

// ---- Hand-over and single instance

// The hand-over content: {"chemin": …}, {} for an empty path.
std::string EncoderMessage(const std::string& chemin);
// The path of a hand-over content; empty when the content is empty, longer
// than 65535 bytes or not the JSON object.
std::string DecoderMessage(std::string_view contenu);

// The folder of the user's session files: $XDG_RUNTIME_DIR; for root under
// sudo, the invoking user's runtime folder; else /run/user/<uid> when present;
// else DossierSessionSous the home folder ($HOME, else the password database's).
Resultat<std::string> DossierSession();
// "<maison>/.cache/sorvane/session", each missing level made owner-only, the
// last checked to be this user's folder closed to others.
Resultat<std::string> DossierSessionSous(const std::string& maison);
// "sorvane-fenetre.verrou" and "sorvane-fenetre.prise" in that folder.
std::string VerrouSession(const std::string& dossier);
std::string PriseSession(const std::string& dossier);

// Takes the session's lock (held until the process ends): true for the first
// window. Otherwise hands the path over to the running window and gives false,
// with "Sorvane démarre déjà dans cette session" when no window answered after
// 50 tries 200 ms apart.
Resultat<bool> Instance(const std::string& chemin);
// Sends the path to the running window: true when it answered 1.
bool Transmettre(const std::string& chemin);

// Instance on a given folder: the lock held is kept in `garde`; `dormir` stands
// for the pause between tries.
Resultat<bool> InstanceDans(const std::string& dossier, const std::string& chemin, plateforme::Descripteur& garde,
                            int essais, std::chrono::milliseconds pause,
                            const std::function<void(std::chrono::milliseconds)>& dormir);
// Transmettre to a given socket, waiting at most `attente` for the answer; the
// tag and the raw content are the caller's.
bool TransmettreA(const std::string& prise, std::uint32_t etiquette, std::string_view contenu,
                  std::chrono::milliseconds attente);

// Whether a peer may hand a path over: this user or root.
bool PairAdmis(uid_t pair, uid_t moi);

// The running window's socket: every connection of an admitted peer is given
// to `recu` (tag, content) whose result (0 or 1) is the answer; another user's
// peer gets 0. The socket file is removed with the object.
class Accueil {
 public:
  static Resultat<std::unique_ptr<Accueil>> Ouvrir(const std::string& prise,
                                                   std::function<int(std::uint32_t, std::string_view)> recu);
  ~Accueil();
  Accueil(const Accueil&) = delete;
  Accueil& operator=(const Accueil&) = delete;

 private:
  Accueil() = default;
  void servir(std::stop_token fin);
  std::string prise_;
  plateforme::Descripteur ecoute_, reveil_[2];
  std::function<int(std::uint32_t, std::string_view)> recu_;
  std::jthread fil_;
};

// ---- Placement

struct Rect {
  int x = 0, y = 0, l = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
// Where a window goes on a work area at a DPI (0 counts as 96): centred, the
// main one 1480 × 940 and a second one 1120 × 860 offset 32 px, each scaled and
// kept within 94 % of the work area.
Rect Placer(Rect travail, int dpi, bool principale);
// The smallest window: 960 × 600 scaled.
Rect TailleMinimale(int dpi);

// ---- Per-user files and settings

// $XDG_CACHE_HOME, else ~/.cache, followed by "sorvane".
std::string DossierUtilisateur();
// Whether SORVANE_OUTILS is exactly "1".
bool OutilsActifs();
bool OutilsActifs(const char* valeur);
// The port of "essai.port" in the folder when it holds, once trimmed, a
// non-empty run of decimal digits; empty otherwise.
std::string PortEssai(const std::string& dossier);
// One line "YYYY-MM-DD HH:MM:SS  message" appended to "fenetre.log" of the
// per-user folder (folder 0700, file 0600); failures are ignored.
void journal(const std::string& message);
void journalDans(const std::string& dossier, const std::string& message);

// ---- Scripts and the folder picker

// The bridge script of every document; the folder picker is offered only when
// the bridge is in mode "local".
std::string ScriptPont(const Mode& mode);
// The script that settles the page's folder request.
std::string ReponseDossier(const std::string& id, const std::string& chemin);
// The script that shows the close box naming the operation.
std::string ScriptFermeture(const std::string& operation);
inline constexpr std::string_view kScriptAbandon = "window.__sorvane && window.__sorvane.abandon()";
// The script of a hand-over path that holds "#".
std::string ScriptChemin(const std::string& chemin);
// The usable start folder of a folder request, empty when unusable: POSIX
// paths absolute without a trailing "/", Windows drive and UNC forms kept as
// the console may show them.
std::string DepartDossier(std::string_view texte);

// ---- The host

using IdFenetre = std::uint64_t;  // 0: none

// What the window logic asks of the toolkit. Every call is made on the
// user-interface thread, but reveiller, which any thread may call.
class Hote {
 public:
  virtual ~Hote() = default;
  // A placed, shown window whose web view navigates to the URL; main or second.
  virtual Resultat<IdFenetre> ouvrir(bool principale, const std::string& titre, const std::string& url) = 0;
  // Whether the window's web view is embedded and navigating.
  virtual bool prete(IdFenetre f) = 0;
  virtual void naviguer(IdFenetre f, const std::string& url) = 0;
  virtual void executer(IdFenetre f, const std::string& script) = 0;
  virtual void titrer(IdFenetre f, const std::string& titre) = 0;
  // Restores the window when minimised, else shows it; brings it forward.
  virtual void presenter(IdFenetre f) = 0;
  virtual void reduire(IdFenetre f) = 0;
  // Destroys the window; the toolkit then reports it through Appli::detruite.
  virtual void detruire(IdFenetre f) = 0;
  // The folder picker owned by the window; `fin` gets the path, empty when
  // cancelled, or the error.
  virtual void choisirDossier(IdFenetre f, const std::string& depart,
                              std::function<void(Resultat<std::string>)> fin) = 0;
  // The warning box.
  virtual void boite(const std::string& texte) = 0;
  // Ends the loop of Lancer.
  virtual void quitter() = 0;
  // Any thread: have Appli::vider run soon on the user-interface thread.
  virtual void reveiller() = 0;
};

// What the close protocol asks of the bridge.
struct Console {
  std::function<Mode()> mode;
  std::function<Resultat<Operation>()> enCours;
  std::function<Resultat<bool>()> interrompre;
};
Console ConsoleDe(Pont& p);

// The time limits of the close protocol; the tests give shorter ones and their
// own pause.
struct Delais {
  std::chrono::milliseconds verification{3000};
  int essaisInterruption = 240;
  std::chrono::milliseconds pauseInterruption{500};
  std::chrono::milliseconds pauseVeille{3000};
  // Pauses the calling worker thread; the default sleeps.
  std::function<void(std::chrono::milliseconds)> dormir;
};

// The message of the refused interruption.
inline constexpr std::string_view kInterruptionRefusee = "L'interruption a été refusée ; l'opération continue.";

// One window application: its windows, its queue and its close state.
class Appli {
 public:
  Appli(Hote& hote, Console console, Options options, Delais delais = {});
  ~Appli();
  Appli(const Appli&) = delete;
  Appli& operator=(const Appli&) = delete;

  // Opens the main window on the start path and the hand-over socket (when
  // `accueil`), and sets the bridge's AuRetour.
  Resultat<void> demarrer(bool accueil = true);

  // The queue of closures for the user-interface thread.
  void surFil(std::function<void()> f);
  void vider();

  // A hand-over (any thread): 0 for another tag or without main window; else
  // queues recevoir and answers 1.
  int recu(std::uint32_t etiquette, std::string_view contenu);
  void recevoir(const std::string& chemin);
  // A message posted by a page of the window.
  void message(IdFenetre f, std::string_view texte);
  // The menu command "Changer de serveur Sorvane…".
  void changerServeur(IdFenetre f);

  // The close protocol.
  void demanderFermeture();
  void choixFermeture(const std::string& choix);
  void fermer();
  // The main window was restored or maximised.
  void restauree();
  // The toolkit destroyed a window.
  void detruite(IdFenetre f);

  // The folder request of a window (user-interface thread).
  void dossier(IdFenetre f, const std::string& id, const std::string& depart);

  IdFenetre principale() const { return principale_; }
  const std::vector<IdFenetre>& secondes() const { return secondes_; }
  bool arrierePlan() const { return arrierePlan_; }
  bool accordee() const { return accordee_; }
  const std::string& operation() const { return operation_; }
  const Options& options() const { return o_; }

 private:
  void travailler(std::function<void(std::stop_token)> f);
  void surveiller(std::stop_token fin);
  void pause(std::chrono::milliseconds d);

  Hote& hote_;
  Console console_;
  Options o_;
  Delais d_;
  IdFenetre principale_ = 0;
  std::atomic<bool> ouverte_{false};
  std::vector<IdFenetre> secondes_;
  std::mutex mu_;
  std::vector<std::function<void()>> file_;
  std::atomic<bool> arrierePlan_{false};
  bool accordee_ = false;
  std::string operation_;
  std::unique_ptr<Accueil> accueil_;
  std::mutex muTravaux_;
  std::vector<std::jthread> travaux_;
};

}  // namespace sorvane::fenetre
