#!/bin/sh
# Installs the Debian packages among the arguments that are missing, as
# root; says which are missing otherwise. The first argument names the
# caller in messages.
#
#   sh tools/apt-need.sh LABEL PACKAGE...
set -eu
label=$1
shift
missing=""
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -n "$missing" ] || exit 0
if [ "$(id -u)" != 0 ]; then
  echo "$label: missing Debian packages:$missing (run as root to install them)" >&2
  exit 1
fi
apt-get update -q >/dev/null
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null
