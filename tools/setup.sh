#!/bin/sh
# Installs what vantel needs on a Debian 12 machine (as root) and installs
# the package from this tree. Safe to run again: it only installs what is
# missing.
set -eu
cd "$(dirname "$0")/.."

packages="r-base-dev r-cran-cli r-cran-testthat r-cran-bit64 r-cran-nanotime r-cran-jsonlite r-cran-future r-cran-future.apply r-cran-knitr r-cran-markdown protobuf-compiler libprotobuf-dev python3-protobuf locales patch zlib1g-dev"
sh tools/apt-need.sh setup $packages

# Single-byte locales let the tests check native-encoding text: Latin-1,
# and Greek (ISO-8859-7), which leaves some bytes undefined.
if [ "$(id -u)" = 0 ] && [ -f /etc/locale.gen ]; then
  added=no
  for entry in "en_US ISO-8859-1" "el_GR ISO-8859-7"; do
    if ! grep -q "^$entry\$" /etc/locale.gen; then
      echo "$entry" >> /etc/locale.gen
      added=yes
    fi
  done
  if [ "$added" = yes ] || ! locale -a 2>/dev/null | grep -qi '^el_GR\.iso88597$'; then
    locale-gen >/dev/null 2>&1 || true
  fi
fi

# upb and protobuf's test schemas come from one download of the release.
sh tools/fetch-upb.sh --test-protos

R CMD INSTALL --no-test-load . >/dev/null 2>install.log || { cat install.log >&2; exit 1; }
rm -f install.log
echo "setup: vantel installed"
