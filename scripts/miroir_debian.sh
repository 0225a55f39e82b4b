# Sourced by the scripts that fetch from Debian (scripts/installer.sh, tests/systemd_test.sh):
# sets `miroir` and `trousseau` to the mirror address and keyring of the machine's own
# Debian entry in its apt sources, so that no address is written into the repository.
# Returns 1, with the message on standard error, when no Debian mirror is configured.
miroir_debian() {
  miroir=""; trousseau=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    miroir=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    trousseau=$(awk '/^Signed-By:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$miroir" ] && [ -f /etc/apt/sources.list ]; then
    miroir=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$miroir" ] || { echo "aucun miroir Debian trouvé dans la configuration apt" >&2; return 1; }
  [ -n "$trousseau" ] || trousseau=/usr/share/keyrings/debian-archive-keyring.gpg
}
