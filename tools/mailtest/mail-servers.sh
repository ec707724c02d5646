#!/usr/bin/env bash
# Private SMTP and POP3 servers on loopback for the mail tests.
#
#   mail-servers.sh start <state file>   start Postfix (SMTP) and Dovecot (POP3) with their own
#                                        configuration in a new temporary directory; write the
#                                        facts the tests need
#   mail-servers.sh stop <state file>    stop both and remove the directory
#
# Postfix runs as a second instance (postfix -c <dir>), not chrooted, listening on 127.0.0.1
# on a free port; it delivers the domain "localhost" through its virtual delivery agent into
# Maildirs under <dir>/mail, as the unprivileged owner "nobody". The known mailboxes are
# zpatest@localhost and zpaother@localhost; any other recipient of the domain is refused at
# RCPT with 550. Bare line feeds are refused when this Postfix knows the setting.
# Dovecot serves those Maildirs over POP3 on 127.0.0.1 on another free port, users from a
# passwd-file (a random password each, given to the tests through 0600 files).
# No service manager, and nothing outside the temporary directory is written except the
# state file. Both need root (as CI runs): Postfix's master and Dovecot switch users.
set -euo pipefail

action="${1:-}"
state="${2:-}"
[ -n "$action" ] && [ -n "$state" ] || { echo "usage: $0 start|stop <state file>" >&2; exit 2; }

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

stop_servers() {
  [ -f "$state" ] || return 0
  local dir
  dir="$(sed -n 's/^MAILTEST_DIR=//p' "$state")"
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    postfix -c "$dir/pf" stop >/dev/null 2>&1 || true
    if [ -f "$dir/dv/run/master.pid" ]; then
      local pid
      pid="$(cat "$dir/dv/run/master.pid")"
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    # Postfix's master leaves by itself; wait for it so that the directory can go.
    if [ -f "$dir/pf/data/master.lock" ]; then
      local mpid
      mpid="$(tr -dc 0-9 <"$dir/pf/data/master.lock" || true)"
      if [ -n "$mpid" ]; then
        for _ in $(seq 1 50); do kill -0 "$mpid" 2>/dev/null || break; sleep 0.1; done
      fi
    fi
  fi
  case "$dir" in /*/zpa-mailtest.*) rm -rf "$dir" ;; esac
  rm -f "$state"
}

write_postfix() {
  local dir="$1" port="$2"
  mkdir -p "$dir/pf/queue" "$dir/pf/data"
  chown postfix: "$dir/pf/data"
  local forbid=""
  if postconf -d smtpd_forbid_bare_newline >/dev/null 2>&1; then
    forbid="smtpd_forbid_bare_newline = yes"
  fi
  cat >"$dir/pf/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $dir/pf/queue
data_directory = $dir/pf/data
mail_owner = postfix
setgid_group = postdrop
myhostname = localhost
mydomain = localdomain
myorigin = localhost
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost =
biff = no
smtputf8_enable = no
maillog_file_prefixes = $dir/pf
maillog_file = $dir/pf/maillog
virtual_mailbox_domains = localhost
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = texthash:$dir/pf/vmailbox
virtual_uid_maps = static:$MAIL_UID
virtual_gid_maps = static:$MAIL_GID
virtual_minimum_uid = 1
message_size_limit = 104857600
virtual_mailbox_limit = 0
$forbid
CF
  cat >"$dir/pf/vmailbox" <<MB
zpatest@localhost zpatest/Maildir/
zpaother@localhost zpaother/Maildir/
MB
  cat >"$dir/pf/master.cf" <<CF
127.0.0.1:$port inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
CF
}

write_dovecot() {
  local dir="$1" port="$2"
  mkdir -p "$dir/dv/run" "$dir/dv/state"
  cat >"$dir/dv/dovecot.conf" <<CF
protocols = pop3
listen = 127.0.0.1
base_dir = $dir/dv/run
state_dir = $dir/dv/state
log_path = $dir/dv/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:$dir/mail/%n/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dir/dv/users
}
userdb {
  driver = static
  args = uid=$MAIL_UID gid=$MAIL_GID home=$dir/mail/%n
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
}
service anvil {
  chroot =
}
service pop3-login {
  chroot =
}
CF
}

await_port() {
  local port="$1" what="$2"
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$port),1); s.recv(100); s.close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "mail-servers: $what did not answer on port $port" >&2
  return 1
}

start_servers() {
  stop_servers
  [ "$(id -u)" -eq 0 ] || { echo "mail-servers: Postfix and Dovecot need root to start" >&2; exit 1; }
  command -v postfix >/dev/null || { echo "mail-servers: postfix not installed (tools/install-deps.sh)" >&2; exit 1; }
  command -v dovecot >/dev/null || { echo "mail-servers: dovecot not installed (tools/install-deps.sh)" >&2; exit 1; }
  MAIL_UID="$(id -u nobody)"
  MAIL_GID="$(id -g nobody)"
  local dir smtp_port pop3_port
  dir="$(mktemp -d "${TMPDIR:-/tmp}/zpa-mailtest.XXXXXX")"
  chmod 0755 "$dir"
  trap '[ -n "${MAILTEST_KEEP:-}" ] && exit; postfix -c "$dir/pf" stop >/dev/null 2>&1 || true; [ -f "$dir/dv/run/master.pid" ] && kill "$(cat "$dir/dv/run/master.pid")" 2>/dev/null; rm -rf "$dir" "$state.tmp"' EXIT
  smtp_port="$(free_port)"
  pop3_port="$(free_port)"
  while [ "$pop3_port" = "$smtp_port" ]; do pop3_port="$(free_port)"; done
  mkdir -p "$dir/mail/zpatest/Maildir"/{new,cur,tmp} "$dir/mail/zpaother/Maildir"/{new,cur,tmp}
  chown -R "$MAIL_UID:$MAIL_GID" "$dir/mail"
  write_postfix "$dir" "$smtp_port"
  write_dovecot "$dir" "$pop3_port"
  local pw1 pw2
  pw1="pw$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  pw2="pw$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  (umask 077
   printf 'zpatest:{PLAIN}%s\nzpaother:{PLAIN}%s\n' "$pw1" "$pw2" >"$dir/dv/users"
   printf '%s' "$pw1" >"$dir/zpatest.password"
   printf '%s' "$pw2" >"$dir/zpaother.password")
  chmod 0644 "$dir/dv/users"
  postfix -c "$dir/pf" check >"$dir/postfix-start.log" 2>&1 || { cat "$dir/postfix-start.log" >&2; exit 1; }
  postfix -c "$dir/pf" start >>"$dir/postfix-start.log" 2>&1 || { cat "$dir/postfix-start.log" >&2; exit 1; }
  dovecot -c "$dir/dv/dovecot.conf" >"$dir/dovecot-start.log" 2>&1 ||
    { cat "$dir/dovecot-start.log" "$dir/dv/dovecot.log" >&2 2>/dev/null; exit 1; }
  await_port "$smtp_port" Postfix || { cat "$dir/pf/maillog" >&2 2>/dev/null; exit 1; }
  await_port "$pop3_port" Dovecot || { cat "$dir/dv/dovecot.log" >&2 2>/dev/null; exit 1; }
  {
    echo "MAILTEST_DIR=$dir"
    echo "SMTP_HOST=127.0.0.1"
    echo "SMTP_PORT=$smtp_port"
    echo "POP3_HOST=127.0.0.1"
    echo "POP3_PORT=$pop3_port"
    echo "MAIL_DOMAIN=localhost"
    echo "MAILDIR_ROOT=$dir/mail"
    echo "USER1=zpatest"
    echo "USER1_PASSWORD_FILE=$dir/zpatest.password"
    echo "USER2=zpaother"
    echo "USER2_PASSWORD_FILE=$dir/zpaother.password"
    echo "POSTFIX_LOG=$dir/pf/maillog"
    echo "DOVECOT_LOG=$dir/dv/dovecot.log"
    echo "POSTFIX_CONFIG=$dir/pf"
  } >"$state.tmp"
  mv "$state.tmp" "$state"
  trap - EXIT
  echo "Postfix on 127.0.0.1:$smtp_port, Dovecot on 127.0.0.1:$pop3_port, in $dir"
}

case "$action" in
  start) start_servers ;;
  stop) stop_servers ;;
  *) echo "usage: $0 start|stop <state file>" >&2; exit 2 ;;
esac
