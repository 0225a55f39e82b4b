#!/usr/bin/env bash
# The service under a real systemd: a Debian root file system (prepared once per
# machine in the cache folder, rebuilt when its recipe changes) booted with
# systemd-nspawn, the program and an index with one admin account copied in,
# and every sub-command of "sorvane service" checked through systemctl.
# Usage: systemd_test.sh --programme <sorvane> --dossier <work folder>
# Exit 77 (skipped) when not run as root.
set -euo pipefail

programme="" dossier=""
while [ $# -gt 0 ]; do
  case "$1" in
    --programme) programme="$2"; shift 2 ;;
    --dossier) dossier="$2"; shift 2 ;;
    *) echo "systemd_test : argument inconnu $1" >&2; exit 2 ;;
  esac
done
[ -n "$programme" ] && [ -n "$dossier" ] || { echo "usage : systemd_test.sh --programme <sorvane> --dossier <dossier>" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
  echo "ignoré : démarrer un conteneur systemd (systemd-nspawn, debootstrap) demande d'être root"
  exit 77
fi
for outil in systemd-nspawn debootstrap nsenter curl python3 sqlite3; do
  command -v "$outil" >/dev/null || { echo "systemd_test : $outil manque (bash scripts/installer.sh)" >&2; exit 1; }
done

# ---- The root file system, once per machine

CACHE="${SORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sorvane}"

# The mirror and keyring of the machine's own Debian entry (`miroir_debian`).
. "$(dirname "$0")/../scripts/miroir_debian.sh"

# Removes a work tree that an interrupted preparation left, mounts included.
effacer_arbre() {
  local arbre="$1" m
  [ -e "$arbre" ] || return 0
  for m in $(findmnt -rn -o TARGET | grep -F "$arbre/" | sort -r); do umount -l "$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$arbre"
}

preparer_modele() {
  mkdir -p "$CACHE"
  # One preparation at a time on the machine; the others wait for it and reuse it.
  exec 8>"$CACHE/systemd.verrou"
  flock 8
  if [ -f "$MODELE/pret" ]; then exec 8>&-; return 0; fi
  local travail="$MODELE.travail"
  effacer_arbre "$travail"
  local miroir trousseau
  miroir_debian || { echo "systemd_test : pas de source pour le système du conteneur" >&2; return 1; }
  local debut=$SECONDS
  echo "préparation du système de fichiers du conteneur dans $MODELE (une fois par machine)"
  mkdir -p "$travail"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,ca-certificates,procps \
      --keyring="$trousseau" bookworm "$travail/racine" "$miroir" >"$travail.log" 2>&1; then
    tail -20 "$travail.log" >&2
    effacer_arbre "$travail"
    echo "systemd_test : debootstrap a échoué (journal complet : $travail.log)" >&2
    return 1
  fi
  local r="$travail/racine"
  # An empty machine-id: systemd draws one at each boot. No console login, no name resolution service.
  : >"$r/etc/machine-id"
  rm -f "$r/etc/systemd/system/getty.target.wants/"* "$r/etc/systemd/system/multi-user.target.wants/systemd-resolved.service"
  ln -sf /dev/null "$r/etc/systemd/system/console-getty.service"
  rm -rf "$r/var/cache/apt/archives/"*.deb "$r/var/lib/apt/lists/"*
  printf '%s\n' "$RECETTE" >"$travail/recette"
  touch "$travail/pret"
  rm -f "$travail.log"
  effacer_arbre "$MODELE"
  mv "$travail" "$MODELE"
  echo "système de fichiers prêt en $((SECONDS - debut)) s"
  exec 8>&-
}

# The recipe is the preparation's own text: any change to it gives another cache folder.
RECETTE=$(declare -f preparer_modele)
MODELE="$CACHE/systemd-$(printf '%s' "$RECETTE" | sha256sum | cut -c1-16)"
preparer_modele
[ "${SYSTEMD_TEST_PREPARER_SEULEMENT:-}" = 1 ] && exit 0

# ---- This run's container

# The container's own copy of the root file system: each run starts from the
# prepared one, and the machines's other tests never see it (its network is its own).
dossier=$(realpath -m "$dossier")
effacer_arbre "$dossier"
mkdir -p "$dossier"
RACINE="$dossier/racine"
cp -a --reflink=auto "$MODELE/racine" "$RACINE"
NOM="sorvane-essai-$$"
CONF=/var/lib/sorvane            # the configuration folder, inside the container
PARTAGE=/srv/partage             # the share it analyses
PORT=8443                        # the container has its network to itself
PORT_DOV=9099                    # the classification service that never answers
DUREE_CONTENEUR=600              # no container outlives this, whatever becomes of this script
DELAI_ARRET=30                   # the power-off asked on the way out gets this long

ECHECS=0
echec() { echo "ÉCHEC : $*" >&2; ECHECS=$((ECHECS + 1)); }
fatal() { echo "ÉCHEC : $*" >&2; exit 1; }
ok() { echo "ok : $*"; }

# The program and the libraries the container lacks; its loader cache made again.
installer_programme() {
  install -m 0755 "$programme" "$RACINE/usr/local/bin/sorvane"
  mkdir -p "$RACINE/usr/local/lib/sorvane"
  local presentes; presentes=$(chroot "$RACINE" ldconfig -p | awk '{print $1}')
  local lib nom
  for lib in $(ldd "$programme" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do
    nom=$(basename "$lib")
    grep -qxF "$nom" <<<"$presentes" || cp -L "$lib" "$RACINE/usr/local/lib/sorvane/$nom"
  done
  echo /usr/local/lib/sorvane >"$RACINE/etc/ld.so.conf.d/sorvane.conf"
  chroot "$RACINE" ldconfig
}

NSPAWN_PID="" INIT=""
# Boots the container in the background and waits until its systemd runs.
demarrer_conteneur() {
  timeout --kill-after=15 "$DUREE_CONTENEUR" systemd-nspawn --register=no --keep-unit --private-network -b \
    -D "$RACINE" --machine="$NOM" --console=passive >>"$dossier/conteneur.log" 2>&1 &
  NSPAWN_PID=$!
  INIT=""
  local fin=$((SECONDS + 60)) etat=""
  while [ $SECONDS -lt $fin ]; do
    kill -0 "$NSPAWN_PID" 2>/dev/null || { tail -20 "$dossier/conteneur.log" >&2; fatal "le conteneur s'est arrêté au démarrage"; }
    [ -n "$INIT" ] || INIT=$(init_du_conteneur)
    if [ -n "$INIT" ]; then
      etat=$(dans systemctl is-system-running 2>/dev/null || true)
      case "$etat" in
        running) return 0 ;;
        degraded) dans systemctl --failed --no-legend >&2 || true; return 0 ;;
      esac
    fi
    sleep 0.2
  done
  fatal "le systemd du conteneur ne tourne pas après 60 s (état : ${etat:-inconnu})"
}

# The process that is PID 1 in the container: a descendant of the nspawn command.
init_du_conteneur() {
  local p enfants=() file=("$NSPAWN_PID")
  while [ ${#file[@]} -gt 0 ]; do
    p=${file[0]}; file=("${file[@]:1}")
    if [ "$p" != "$NSPAWN_PID" ] && awk '/^NSpid:/ {t = ($NF == 1 && NF > 2)} END {exit !t}' "/proc/$p/status" 2>/dev/null; then
      echo "$p"; return 0
    fi
    mapfile -t enfants < <(cat /proc/"$p"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . || true)
    file+=("${enfants[@]}")
  done
}

# Runs a command inside the container, in a clean environment.
dans() {
  nsenter -t "$INIT" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 "$@"
}
# Runs a program of this machine inside the container's network only.
reseau() { nsenter -t "$INIT" -n -- "$@"; }
sorvane() { dans env SORVANE_CONFIG="$CONF" sorvane "$@"; }
propriete() { dans systemctl show -p "$1" --value sorvane.service || true; }

# Powers the container off and waits for it, within a bounded time; then kills what is left.
eteindre_conteneur() {
  [ -n "$NSPAWN_PID" ] || return 0
  local fin=$((SECONDS + DELAI_ARRET))
  if [ -n "$INIT" ]; then
    kill -RTMIN+4 "$INIT" 2>/dev/null  # systemd's own power-off request
  else
    pkill -TERM -P "$NSPAWN_PID" 2>/dev/null  # nspawn itself, still booting: it powers the container off
  fi
  while kill -0 "$NSPAWN_PID" 2>/dev/null && [ $SECONDS -lt $fin ]; do sleep 0.2; done
  if kill -0 "$NSPAWN_PID" 2>/dev/null; then
    # Killing its PID 1 ends every process of the container; nspawn then ends.
    echo "le conteneur ne s'éteint pas en ${DELAI_ARRET} s : arrêt forcé" >&2
    [ -z "$INIT" ] || kill -KILL "$INIT" 2>/dev/null
    fin=$((SECONDS + 10))
    while kill -0 "$NSPAWN_PID" 2>/dev/null && [ $SECONDS -lt $fin ]; do sleep 0.2; done
    pkill -KILL -P "$NSPAWN_PID" 2>/dev/null; kill -KILL "$NSPAWN_PID" 2>/dev/null
  fi
  wait "$NSPAWN_PID" 2>/dev/null
  NSPAWN_PID="" INIT=""
}

MUET_PID=""
sortie() {
  local code=$?
  set +e
  [ -z "$MUET_PID" ] || kill "$MUET_PID" 2>/dev/null || true
  eteindre_conteneur
  [ "$code" -eq 0 ] && effacer_arbre "$RACINE"
  exit "$code"
}
trap sortie EXIT
trap 'exit 1' INT TERM HUP

# Polls a command until it succeeds, at most `delai` seconds.
attendre() {
  local delai="$1"; shift
  local fin=$((SECONDS + delai))
  until "$@"; do
    [ $SECONDS -lt $fin ] || return 1
    sleep 0.2
  done
}

installer_programme
mkdir -p "$RACINE$CONF" "$RACINE$PARTAGE"
chmod 0700 "$RACINE$CONF"
echo "{\"version\":1,\"racine\":\"$PARTAGE\"}" >"$RACINE$CONF/sorvane.json"
# Three old meeting reports that the qualification sends to the classification service.
for i in 0 1 2; do
  f="$RACINE$PARTAGE/compte rendu $i.txt"
  { echo "Compte rendu de réunion $i"; for _ in $(seq 1 1400); do printf 'Ligne de texte ordinaire sans rien de particulier. '; done; } >"$f"
  touch -d '10 years ago' "$f"
done
# The classification service of the test: its address and key given to the service by a drop-in.
mkdir -p "$RACINE/etc/systemd/system/sorvane.service.d"
printf '[Service]\nEnvironment=SORVANE_DOV_CLE=cle-essai SORVANE_DOV_HOTE=127.0.0.1:%s\n' "$PORT_DOV" \
  >"$RACINE/etc/systemd/system/sorvane.service.d/essai.conf"

demarrer_conteneur
ok "le conteneur tourne sous systemd"
MDP="Bonjour-2026"
echo "$MDP" | sorvane compte ajouter --email claire@exemple.fr --nom claire --role admin >/dev/null \
  || fatal "le compte admin n'est pas créé"

# ---- installer
sortie_installer=$(sorvane service installer) || fatal "service installer a échoué : $sortie_installer"
echo "$sortie_installer"
grep -qxF "Service démarré." <<<"$sortie_installer" || echec "installer ne dit pas « Service démarré. »"
empreinte=$(sed -n 's/^    empreinte : //p' <<<"$sortie_installer")
[ ${#empreinte} -eq 79 ] || echec "empreinte affichée illisible : « $empreinte »"
unite="$RACINE/etc/systemd/system/sorvane.service"
lien="$RACINE/etc/systemd/system/multi-user.target.wants/sorvane.service"
[ -f "$unite" ] || echec "l'unité n'est pas écrite"
grep -qxF "Type=notify" "$unite" && grep -qxF "ExecStart=/usr/local/bin/sorvane service executer --port $PORT" "$unite" \
  || echec "l'unité n'est pas celle attendue : $(cat "$unite")"
[ -L "$lien" ] || echec "l'unité n'est pas activée (pas de lien dans multi-user.target.wants)"
[ "$(dans systemctl is-enabled sorvane.service)" = enabled ] || echec "systemctl is-enabled ne dit pas enabled"
[ "$(propriete ActiveState)" = active ] || echec "le service n'est pas actif après installer"

# The certificate the service shows is the one whose fingerprint was printed.
empreinte_servie() {
  { reseau openssl s_client -connect "127.0.0.1:$PORT" </dev/null 2>/dev/null \
    | openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//; s/://g'; } || true
}
servie=$(empreinte_servie)
[ -n "$servie" ] && [ "${servie^^}" = "$(tr -d ' ' <<<"$empreinte")" ] \
  || echec "le service sert une autre empreinte : « $servie » au lieu de « $empreinte »"
CA="$RACINE$CONF/service.crt"
statut() { reseau curl -s -o /dev/null -w '%{http_code}' --cacert "$CA" --max-time 10 "https://localhost:$PORT$1" || true; }
repond() { [ "$(statut /)" = 200 ]; }
actif() { [ "$(propriete ActiveState)" = active ]; }
repond || echec "la console ne répond pas 200 en HTTPS"
[ "$(statut /api/moi)" = 401 ] || echec "/api/moi sans connexion ne répond pas 401"
ok "installer : unité écrite, activée, démarrée, HTTPS avec l'empreinte affichée"

# ---- etat
e=$(sorvane service etat) || echec "etat a échoué : $e"
[[ "$e" == "Service Sorvane : démarré."* ]] || echec "etat : « $e »"
grep -qxF "    empreinte : $empreinte" <<<"$e" || echec "etat ne montre pas l'empreinte"
ok "etat"

# ---- arreter while a qualification started over HTTPS waits on the classification service
muet="$dossier/muet.log"
: >"$muet"
# Started directly (not through a function, which would run in a subshell), so that its id is the listener's.
nsenter -t "$INIT" -n -- python3 -u -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); print("pret")
gardees = []
while True:
    c, _ = s.accept(); gardees.append(c); print("appel")
' "$PORT_DOV" >"$muet" 2>&1 &
MUET_PID=$!
attendre 10 grep -qx pret "$muet" || fatal "le faux service de classification n'écoute pas"
biscuits="$dossier/biscuits"
demander() {  # POST of a JSON body over HTTPS, the session's cookies kept; prints the body
  reseau curl -s --cacert "$CA" --max-time 10 -b "$biscuits" -c "$biscuits" -H 'Content-Type: application/json' \
    --data "$2" "https://localhost:$PORT$1"
}
c=$(demander /api/connexion "{\"email\":\"claire@exemple.fr\",\"mdp\":\"$MDP\"}" || true)
grep -q '"connecte":true\|"nom":"claire"' <<<"$c" || echec "connexion refusée : $c"
l=$(demander /api/action/analyser '{}' || true)
grep -qF "\"nom\":\"Analyse de $PARTAGE\"" <<<"$l" || echec "l'analyse ne part pas : $l"
attendre 120 grep -qx appel "$muet" || fatal "la qualification n'atteint pas le service de classification"
t=$(reseau curl -s --cacert "$CA" --max-time 10 -b "$biscuits" "https://localhost:$PORT/api/tache" || true)
grep -qF '"occupe":true' <<<"$t" || echec "aucune tâche en cours avant l'arrêt : $t"
pid_avant=$(propriete MainPID)
a=$(sorvane service arreter) || echec "arreter a échoué : $a"
[ "$a" = "Service Sorvane arrêté." ] || echec "arreter : « $a »"
kill "$MUET_PID" 2>/dev/null || true; wait "$MUET_PID" 2>/dev/null || true; MUET_PID=""
[ "$(propriete ActiveState)" = inactive ] || echec "le service n'est pas inactif après arreter : $(propriete ActiveState)"
[ "$(propriete Result)" = success ] || echec "systemd ne voit pas un arrêt propre : $(propriete Result)"
# Process ids from systemctl are the container's own.
! dans kill -0 "$pid_avant" 2>/dev/null || echec "le processus du service vit encore après arreter"
journal=$(cat "$RACINE$CONF/service.log" || true)
# The stop, then the task it interrupted, logged while the index was still open.
grep -A1 '  arrêt demandé$' <<<"$journal" | grep -qF "  tâche « Analyse de $PARTAGE » : interrompue" \
  || echec "service.log ne montre pas l'arrêt puis la tâche interrompue : $journal"
# The index, closed by the service after the task ended: the walk is in its journal, the
# interrupted qualification neither in the journal nor among the summaries, and it is whole.
index="$RACINE$CONF/sorvane.db"
[ ! -e "$index-wal" ] || echec "l'index n'est pas refermé (son journal WAL reste)"
[ "$(sqlite3 "$index" "SELECT count(*) FROM journal WHERE quoi = 'scan'")" = 1 ] || echec "le journal de l'index n'a pas l'inventaire"
[ "$(sqlite3 "$index" "SELECT count(*) FROM journal WHERE quoi = 'qualification'")" = 0 ] \
  || echec "le journal de l'index montre une qualification achevée"
[ "$(sqlite3 "$index" "SELECT count(*) FROM qualifications")" = 0 ] || echec "un bilan de qualification est écrit"
[ "$(sqlite3 "$index" "PRAGMA integrity_check")" = ok ] || echec "l'index n'est pas intègre après l'arrêt"
ok "arreter pendant une qualification"

# ---- demarrer
d=$(sorvane service demarrer) || echec "demarrer a échoué : $d"
[ "$d" = "Service Sorvane démarré." ] || echec "demarrer : « $d »"
[ "$(propriete ActiveState)" = active ] || echec "le service n'est pas actif après demarrer"
[ "$(statut /)" = 200 ] || echec "la console ne répond pas après demarrer"
ok "demarrer"

# ---- kill -9: systemd starts it again
pid_avant=$(propriete MainPID)
dans kill -KILL "$pid_avant"
relance() { local p; p=$(propriete MainPID); [ "$p" != 0 ] && [ "$p" != "$pid_avant" ] && [ "$(propriete ActiveState)" = active ]; }
attendre 60 relance || echec "systemd ne relance pas le service tué (état $(propriete ActiveState), NRestarts $(propriete NRestarts))"
[ "$(propriete NRestarts)" = 1 ] || echec "NRestarts : $(propriete NRestarts)"
attendre 20 repond || echec "la console ne répond pas après la relance"
ok "relancé après kill -9"

# ---- an index without accounts: the start fails, and systemd does not start it again
sorvane service arreter >/dev/null || echec "arreter avant l'index vide"
dans systemctl reset-failed sorvane.service 2>/dev/null || true
mv "$RACINE$CONF/sorvane.db" "$RACINE$CONF/comptes.db"
d=$(sorvane service demarrer 2>&1) && echec "demarrer réussit sur un index sans compte : $d"
grep -qF "erreur : le service s'est arrêté au démarrage : voir service.log dans le répertoire de configuration" <<<"$d" \
  || echec "demarrer sans compte : « $d »"
tail -1 "$RACINE$CONF/service.log" | grep -qF "  refus : aucun compte dans l'index : le service refuse d'ouvrir la console au réseau" \
  || echec "service.log ne dit pas le refus : $(tail -3 "$RACINE$CONF/service.log")"
# A restart would be queued at once ("activating", "auto-restart"): failed, and staying failed, says none is.
[ "$(propriete ActiveState)" = failed ] && [ "$(propriete SubState)" = failed ] && [ "$(propriete Result)" = exit-code ] \
  || echec "systemd ne montre pas l'échec : $(propriete ActiveState)/$(propriete SubState)/$(propriete Result)"
[ "$(propriete NRestarts)" = 0 ] || echec "systemd a relancé le service refusé : NRestarts $(propriete NRestarts)"
[ -z "$(dans systemctl list-jobs --no-legend sorvane.service)" ] || echec "une tâche de systemd attend encore sur le service"
e=$(sorvane service etat) || echec "etat a échoué : $e"
[[ "$e" == "Service Sorvane : arrêté."* ]] || echec "etat après le refus : « $e »"
rm -f "$RACINE$CONF/sorvane.db" "$RACINE$CONF/sorvane.db-wal" "$RACINE$CONF/sorvane.db-shm"
mv "$RACINE$CONF/comptes.db" "$RACINE$CONF/sorvane.db"
ok "refus sans compte, sans relance"

# ---- after a reboot of the container, the service starts by itself
dans systemctl reboot || true
fin=$((SECONDS + 60))
while kill -0 "$NSPAWN_PID" 2>/dev/null && [ $SECONDS -lt $fin ]; do sleep 0.2; done
kill -0 "$NSPAWN_PID" 2>/dev/null && fatal "le conteneur ne s'arrête pas pour redémarrer"
wait "$NSPAWN_PID" 2>/dev/null || true
NSPAWN_PID=""
demarrer_conteneur
attendre 60 actif || echec "le service ne démarre pas après le redémarrage"
attendre 20 repond || echec "la console ne répond pas après le redémarrage"
[ "$(empreinte_servie)" = "$(tr -d ' ' <<<"$empreinte")" ] || echec "le service redémarré sert une autre empreinte"
ok "démarré après le redémarrage du conteneur"

# ---- desinstaller
rm -rf "$RACINE/etc/systemd/system/sorvane.service.d"
d=$(sorvane service desinstaller) || echec "desinstaller a échoué : $d"
[ "$d" = "Service Sorvane retiré, port refermé. L'index et le certificat restent dans $CONF." ] || echec "desinstaller : « $d »"
[ ! -e "$unite" ] || echec "l'unité reste après desinstaller"
[ ! -L "$lien" ] || echec "le lien d'activation reste après desinstaller"
[ "$(propriete LoadState)" = not-found ] || echec "systemd connaît encore l'unité : $(propriete LoadState)"
[ ! -e "$RACINE$CONF/service.json" ] || echec "service.json reste"
[ -f "$RACINE$CONF/service.crt" ] && [ -f "$RACINE$CONF/sorvane.db" ] || echec "le certificat ou l'index ne restent pas"
[ "$(sorvane service etat)" = "Service Sorvane : non installé." ] || echec "etat après desinstaller"
ok "desinstaller"

[ "$ECHECS" -eq 0 ] || exit 1
echo "tout est passé"
