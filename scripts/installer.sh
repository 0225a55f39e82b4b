#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, then prepares the
# SQLite amalgamation (3.46, from Debian's trixie source package) in a cache
# folder outside the repository. Idempotent: a second run does nothing.
set -euo pipefail

PAQUETS=(
  build-essential cmake ninja-build ccache pkg-config git tcl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libre2-dev libutf8proc-dev
  libzip-dev zlib1g-dev libacl1-dev libargon2-dev
  libcurl4-openssl-dev libssl-dev libboost-dev
  attr acl xz-utils dpkg-dev
  antiword catdoc  # independent oracles of the Word reader's tests
  libemail-outlook-message-perl libemail-address-perl  # msgconvert (and the module it needs), oracle of the Outlook message reader's tests
  samba-common-bin  # testparm, the oracle of the Samba configuration reader
  qpdf poppler-utils  # independent oracles of the PDF structure and text tests (qpdf, pdftotext)
  pst-utils pff-tools  # readpst and pffinfo, oracles of the Outlook mailbox reader
  fonts-dejavu-core  # DejaVuSans.ttf, read by the TrueType cmap reader's test
  chromium  # the browser of the report page's test (driven by playwright-core)
  sqlite3  # the command line that the console screen tests use to shape their generated index
  wrk argon2  # the load tool and the password-hashing peer of the sign-in benchmark (bench/connexion.sh)
  desktop-file-utils  # desktop-file-validate checks the file manager entry
  libwebkit2gtk-4.1-dev libgtk-3-dev  # the desktop window (WebKitGTK 4.1 on GTK 3)
  xvfb xauth  # xvfb-run, the display of the window's tests
  systemd openssl  # systemd-analyze verify reads the service's unit; openssl x509 and s_client check its certificate and TLS floor
  systemd-container debootstrap python3  # systemd-nspawn boots the Debian root file system of the service's test under a real systemd; python3 is its silent classification service
)

# lld, the linker of the build (CMakeLists.txt takes it when present).
PAQUETS+=(lld)

manquants=()
for p in "${PAQUETS[@]}"; do
  etat="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [ "$etat" = "install ok installed" ] || manquants+=("$p")
done
if [ ${#manquants[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${manquants[@]}"
fi

# SQLite amalgamation
VERSION_SQLITE="3.46"
CACHE="${SORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sorvane}"
DEST="$CACHE/sqlite-$VERSION_SQLITE"

# The Geist typefaces of the report page and of the console: the latin and
# latin-extended variable WOFF2 (OFL-1.1) of the two npm packages, each checked
# against its known digest, kept in the cache.
VERSION_GEIST="5.3.1"
POLICES="$CACHE/geist-$VERSION_GEIST"
# package, file, digest
polices_geist=(
  "geist geist-latin-wght-normal.woff2 19f9c92546aa300c312235e3125af1b81394d8db9a4bc4a425cd5b641d2d54e1"
  "geist geist-latin-ext-wght-normal.woff2 824f485b5d26e2f2da3c2b236132ece1bc8e4e43373452950bb0e40548b4313f"
  "geist-mono geist-mono-latin-wght-normal.woff2 684ad5b531f81d43c1e8c7038262d5db7cdc1f68006e04d6c7769efa8d33c8cc"
  "geist-mono geist-mono-latin-ext-wght-normal.woff2 1a189eb997c3e2ece68373e387afaec9e8617424186c4b1ab3cff7c54ba6223b"
)
for ligne in "${polices_geist[@]}"; do
  read -r paquet fichier empreinte <<<"$ligne"
  [ -f "$POLICES/$fichier" ] && continue
  command -v npm >/dev/null || { echo "installer : npm manque (les polices viennent du paquet npm @fontsource-variable/$paquet)" >&2; exit 1; }
  mkdir -p "$CACHE"
  PAQUET_GEIST=$(mktemp -d "$CACHE/geist-travail.XXXXXX")
  ( cd "$PAQUET_GEIST" && npm pack --silent "@fontsource-variable/$paquet@$VERSION_GEIST" >/dev/null &&
    tar -xzf fontsource-variable-"$paquet"-*.tgz "package/files/$fichier" )
  lu=$(sha256sum "$PAQUET_GEIST/package/files/$fichier" | cut -d' ' -f1)
  if [ "$lu" != "$empreinte" ]; then
    rm -rf "$PAQUET_GEIST"
    echo "installer : la police $fichier reçue n'a pas l'empreinte attendue" >&2; exit 1
  fi
  mkdir -p "$POLICES"
  mv "$PAQUET_GEIST/package/files/$fichier" "$POLICES/$fichier"
  rm -rf "$PAQUET_GEIST"
done

# playwright-core for the browser tests, from the committed lock file.
NAVIGATEUR="$(cd "$(dirname "$0")/.." && pwd)/tests/navigateur"
if [ ! -d "$NAVIGATEUR/node_modules/playwright-core" ]; then
  command -v npm >/dev/null || { echo "installer : npm manque (tests du navigateur)" >&2; exit 1; }
  ( cd "$NAVIGATEUR" && npm ci --silent --no-audit --no-fund )
fi

MINIMUM_SQLITE=3046000  # 3.46.0: the first with the contentless-delete FTS5 tables of the search index

# Refuses an amalgamation older than 3.46.0 or without the FTS5 module.
verifier_amalgamation() {
  local dossier="$1" numero
  numero=$(awk '$1=="#define" && $2=="SQLITE_VERSION_NUMBER" {print $3; exit}' "$dossier/sqlite3.h")
  if ! [[ "$numero" =~ ^[0-9]+$ ]]; then
    echo "installer : version de SQLite illisible dans $dossier/sqlite3.h" >&2
    return 1
  fi
  if [ "$numero" -lt "$MINIMUM_SQLITE" ]; then
    echo "installer : SQLite $((numero / 1000000)).$((numero / 1000 % 1000)).$((numero % 1000)) dans $dossier, il faut 3.46.0 ou plus récent (supprimez ce dossier et relancez)" >&2
    return 1
  fi
  if ! grep -q 'sqlite3Fts5Init' "$dossier/sqlite3.c"; then
    echo "installer : l'amalgamation SQLite de $dossier n'a pas le module FTS5 (supprimez ce dossier et relancez)" >&2
    return 1
  fi
}

if [ -f "$DEST/sqlite3.c" ] && [ -f "$DEST/sqlite3.h" ]; then
  verifier_amalgamation "$DEST"
  exit 0
fi
mkdir -p "$CACHE"
TRAVAIL=$(mktemp -d "$CACHE/sqlite-travail.XXXXXX")
trap 'rm -rf "$TRAVAIL"' EXIT

# The mirror and keyring of the machine's own Debian entry.
. "$(dirname "$0")/miroir_debian.sh"
miroir_debian || { echo "installer : pas de source pour SQLite" >&2; exit 1; }

mkdir -p "$TRAVAIL/listes/partial" "$TRAVAIL/cache/archives/partial"
echo "deb-src [signed-by=$trousseau] $miroir trixie main" > "$TRAVAIL/sources.list"
OPTS=(-o "Dir::Etc::sourcelist=$TRAVAIL/sources.list" -o "Dir::Etc::sourceparts=-"
      -o "Dir::State::Lists=$TRAVAIL/listes" -o "Dir::Cache=$TRAVAIL/cache"
      -o "APT::Sandbox::User=root")
apt-get "${OPTS[@]}" -qq update
( cd "$TRAVAIL" && apt-get "${OPTS[@]}" -qq source --download-only sqlite3/trixie )
archives=("$TRAVAIL"/sqlite3_*.orig.tar.*)
archive="${archives[0]}"
[ -e "$archive" ] || { echo "installer : aucune archive source de SQLite téléchargée dans $TRAVAIL" >&2; exit 1; }
mkdir -p "$TRAVAIL/src"
tar -xf "$archive" -C "$TRAVAIL/src" --strip-components=1
( cd "$TRAVAIL/src" && ./configure >/dev/null && make -s sqlite3.c >/dev/null )
mkdir -p "$DEST.tmp"
cp "$TRAVAIL/src/sqlite3.c" "$TRAVAIL/src/sqlite3.h" "$DEST.tmp/"
verifier_amalgamation "$DEST.tmp" || { rm -rf "$DEST.tmp"; exit 1; }
rm -rf "$DEST"; mv "$DEST.tmp" "$DEST"
echo "SQLite prêt dans $DEST"
