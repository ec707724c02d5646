#!/usr/bin/env bash
# Installs everything needed to build, test and run the system on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: run this as root, or install sudo first" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# The mail tests start their own Postfix with a private configuration: the packaged
# instance gets none (and so never starts by itself).
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get update
# systemd brings systemd-analyze, with which the tests check the installed units; no
# service manager is started.
$SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build binutils pkg-config clang-format clang-tidy-16 \
  clang-16 libclang-rt-16-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libsystemd-dev unixodbc unixodbc-dev libsqliteodbc odbc-postgresql sqlite3 libsqlite3-dev libpq-dev \
  postgresql postgresql-client \
  postfix dovecot-core dovecot-pop3d swaks python3 \
  systemd
