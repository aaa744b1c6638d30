#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing qx_kel2 needs.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail
PKGS=(build-essential cmake pkg-config git ca-certificates python3
      libboost-regex-dev libboost-filesystem-dev
      libgtest-dev libbenchmark-dev
      libudev-dev libusb-1.0-0-dev
      firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
      clang libclang-rt-14-dev procps iproute2 locales umockdev libumockdev-dev
      python3-pytest python3-setuptools python3-pip python3-wheel python3-venv python3-mypy python3-numpy tmux
      file python3-sphinx)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, so that tests can prove numbers never follow the caller's locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf8$'; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "warning: could not generate de_DE.UTF-8" >&2
fi
