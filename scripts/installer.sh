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
)

manquants=()
for p in "${PAQUETS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || manquants+=("$p")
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
if [ -f "$DEST/sqlite3.c" ] && [ -f "$DEST/sqlite3.h" ]; then
  exit 0
fi
mkdir -p "$CACHE"
TRAVAIL=$(mktemp -d "$CACHE/sqlite-travail.XXXXXX")
trap 'rm -rf "$TRAVAIL"' EXIT

# The mirror and keyring of the machine's own Debian entry.
miroir=""; trousseau=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  miroir=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  trousseau=$(awk '/^Signed-By:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$miroir" ] && [ -f /etc/apt/sources.list ]; then
  miroir=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$miroir" ] || { echo "installer : aucun miroir Debian trouvé dans la configuration apt" >&2; exit 1; }
[ -n "$trousseau" ] || trousseau=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$TRAVAIL/listes/partial" "$TRAVAIL/cache/archives/partial"
echo "deb-src [signed-by=$trousseau] $miroir trixie main" > "$TRAVAIL/sources.list"
OPTS=(-o "Dir::Etc::sourcelist=$TRAVAIL/sources.list" -o "Dir::Etc::sourceparts=-"
      -o "Dir::State::Lists=$TRAVAIL/listes" -o "Dir::Cache=$TRAVAIL/cache"
      -o "APT::Sandbox::User=root")
apt-get "${OPTS[@]}" -qq update
( cd "$TRAVAIL" && apt-get "${OPTS[@]}" -qq source --download-only sqlite3/trixie )
archive=$(ls "$TRAVAIL"/sqlite3_*.orig.tar.* | head -n 1)
mkdir -p "$TRAVAIL/src"
tar -xf "$archive" -C "$TRAVAIL/src" --strip-components=1
( cd "$TRAVAIL/src" && ./configure >/dev/null && make -s sqlite3.c >/dev/null )
mkdir -p "$DEST.tmp"
cp "$TRAVAIL/src/sqlite3.c" "$TRAVAIL/src/sqlite3.h" "$DEST.tmp/"
rm -rf "$DEST"; mv "$DEST.tmp" "$DEST"
echo "SQLite prêt dans $DEST"
