#!/usr/bin/env bash
# The guard as users run it, checked inside a container whose PID 1 is a real
# systemd: the package installed, the README's dry run, the unit's promises,
# a second guard through the template unit, an upgrade, removal and purge.
#   check.sh DEB      (run by system_test.sh as root inside the container)
# Each check prints "ok: ..." or "FAILED: ..."; the exit status is the number
# of failed checks (0: all held).
set -u
deb=$1
failed=0
ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() { # check WHAT CMD...: CMD must succeed
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi
}
wait_for() { # wait_for SECONDS CMD...: poll CMD until it succeeds
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
prop() { systemctl show -p "$2" --value "$1"; }
main_pid() { prop "${1:-orvex}" MainPID; }
log=/var/lib/orvex/orvex.log
conf=/etc/orvex/orvex.conf
logs_after() { # logs_after N: the log grows past N bytes
  [ "$(stat -c %s $log 2>/dev/null || echo 0)" -gt "$1" ]
}
log_size() { stat -c %s $log 2>/dev/null || echo 0; }
guard_logs() { # a (new) guard reads the link: the log grows
  local before
  before=$(log_size)
  wait_for 20 logs_after "$before"
}
sim=
start_sim() { # start_sim ARGS...: the node on /dev/serial0, in the background
  orvex-node-sim --link /dev/serial0 "$@" >/tmp/sim.log 2>&1 &
  sim=$!
  wait_for 10 test -L /dev/serial0
}
stop_sim() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  sim=
}
queued_texts() { # the texts of the mails in dma's queue (pigeon sends them in base64)
  local f
  for f in /var/spool/dma/M*; do
    [ -f "$f" ] && awk 'body { print } /^\r?$/ { body = 1 }' "$f" | tr -d '\r' | base64 -d 2>/dev/null
  done
}
export -f queued_texts
snapshot() { # the files a package may touch, less the package managers' own records
  find /etc /lib /usr /var/lib /var/spool -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/systemd -o \
       -path /var/lib/logrotate -o -path /var/spool/dma -o -path /etc/ld.so.cache \) -prune -o \
    -print | sort
}

# The provider's certificate is signed by a CA of the test's own, which the
# container's system store trusts, as a board's trusts a real provider's.
mkdir -p /root/smtp-tls
(cd /root/smtp-tls &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=orvex test CA" &&
  openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >ext &&
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext) \
  >/tmp/smtp-tls.log 2>&1 || bad "the provider's certificate is made: $(tail -3 /tmp/smtp-tls.log)"
cp /root/smtp-tls/ca.pem /usr/local/share/ca-certificates/orvex-test-ca.crt
update-ca-certificates >/dev/null 2>&1 || bad "the test CA is trusted"

# --- Installation --------------------------------------------------------
# The layout a bookworm board boots: unit limits and device rules act here
# as they do for users.
[ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] && ok "the unified cgroup layout" ||
  bad "the unified cgroup layout (got $(stat -fc %T /sys/fs/cgroup))"
snapshot >/tmp/before
check "the package installs" apt-get install -y -q "$deb"
check "orvex.service is enabled" systemctl is-enabled orvex
# Installed before the node is wired and before the address is set: it
# fails once (the address; the missing device alone would not stop it),
# says why, and does not loop.
wait_for 20 systemctl is-failed orvex && ok "without its device and address, the unit ends failed" ||
  bad "without its device and address, the unit ends failed (it is $(prop orvex ActiveState))"
sleep 6 # past RestartSec: no restart may follow
[ "$(prop orvex NRestarts)" = 0 ] && ok "no restart loop" || bad "no restart loop"
journalctl -u orvex --no-pager | grep -q "serial: cannot open /dev/serial0: No such file or directory" &&
  ok "the journal says the device is missing" || bad "the journal says the device is missing"
# The failed unit would be mailed, but the address is what is missing.
wait_for 20 sh -c 'journalctl -u orvex-failed@orvex.service --no-pager -o cat | grep -q "orvex-failed: orvex.service failed and nobody can be told by mail: /etc/orvex/orvex.conf: MAIL: the address is empty"' &&
  ok "the failure cannot be mailed, and the journal says so" ||
  bad "the failure cannot be mailed, and the journal says so: $(journalctl -u 'orvex-failed@*' --no-pager -o cat | tail -3)"
start_sim --scenario calm --duration 60
systemctl restart orvex
wait_for 20 systemctl is-failed orvex && ok "without an address, the unit ends failed" ||
  bad "without an address, the unit ends failed (it is $(prop orvex ActiveState))"
journalctl -u orvex --no-pager | grep -q "orvex.conf: MAIL must be an address or a list of them: the address is empty" &&
  ok "the journal says the address is missing" || bad "the journal says the address is missing"
stop_sim

# --- The README's dry run, exactly as written ------------------------------
sed -i 's/^\( *MAIL = \).*/\1"cook@example.org";/' $conf
systemctl reset-failed orvex
systemctl stop orvex
orvex-node-sim --link /dev/serial0 --scenario fire --duration 90 >/tmp/sim.log 2>&1 &
sim=$!
wait_for 10 test -L /dev/serial0
systemctl start orvex
check "the dry run starts the guard" systemctl is-active orvex
wait_for 30 grep -q "请注意室内温度" $log && ok "the temperature warnings come" ||
  bad "the temperature warnings come"
wait_for 30 grep -q 'pigeon -r "cook@example.org" -s "厨房危险(火灾)报警!!!" -t "Temperature: ' $log &&
  ok "the first alert's command line is logged" || bad "the first alert's command line is logged"
wait_for 30 sh -c 'mailq 2>/dev/null | grep -q cook@example.org' &&
  ok "the alert waits in the transport's queue (no network here)" ||
  bad "the alert waits in the transport's queue: $(mailq 2>&1 | head -3)"
stop_sim

# --- The running unit --------------------------------------------------------
start_sim --scenario calm --duration 600
systemctl restart orvex
check "active after a restart" systemctl is-active orvex
check "Type=notify: READY=1 came" test "$(prop orvex Type)/$(prop orvex SubState)" = notify/running
pid=$(main_pid)
procs=$(cat /sys/fs/cgroup/system.slice/orvex.service/cgroup.procs 2>/dev/null |
  while read -r p; do cat /proc/"$p"/comm; done | sort | tr '\n' ' ')
[ "$procs" = "orvex orvex-timer " ] && ok "two processes: the monitor and the timer" ||
  bad "two processes: the monitor and the timer (got: $procs)"
uid=$(stat -c %u /proc/"$pid")
[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] && ok "a dynamic user ($uid)" || bad "a dynamic user ($uid)"
grep -q '^CapEff:	0000000000800000$' /proc/"$pid"/status && ok "CAP_SYS_NICE and nothing else" ||
  bad "CAP_SYS_NICE and nothing else: $(grep CapEff /proc/"$pid"/status)"
[ "$(ps -o ni= -p "$pid" | tr -d ' ')" = -20 ] && ok "nice -20" || bad "nice -20"
check "the guard logs" guard_logs
orvexctl status >/tmp/status; code=$?
[ $code = 0 ] && grep -q "watching the kitchen" /tmp/status && ok "orvexctl status: watched" ||
  bad "orvexctl status: watched (exit $code: $(head -3 /tmp/status))"

# --- orvexctl test: the test alert through the guard's own path ----------------
orvexctl test >/tmp/test.out 2>&1; code=$?
[ $code = 0 ] && grep -qx "mail: handed to sendmail (delivery not confirmed)" /tmp/test.out &&
  ok "orvexctl test: the mail is handed to sendmail, delivery not confirmed" ||
  bad "orvexctl test: the mail is handed to sendmail, delivery not confirmed (exit $code: $(head -3 /tmp/test.out))"
grep -q 'pigeon -r "cook@example.org" -s "厨房报警测试" -t "This is a test of the kitchen alarm on ' $log &&
  ok "the log shows the test's command line" || bad "the log shows the test's command line"
wait_for 30 bash -c 'queued_texts | grep -q "This is a test of the kitchen alarm"' &&
  ok "the test mail waits in dma's queue" ||
  bad "the test mail waits in dma's queue: $(queued_texts | head -5)"
# pigeon failing (its sendmail refuses): orvexctl says why and exits 1.
mkdir -p /run/systemd/system/orvex.service.d
printf '[Service]\nEnvironment=PIGEON_SENDMAIL=/bin/false\n' >/run/systemd/system/orvex.service.d/fail.conf
systemctl daemon-reload
systemctl restart orvex
wait_for 20 systemctl is-active orvex
orvexctl test >/tmp/test.out 2>&1; code=$?
[ $code = 1 ] && grep -q "^mail: not sent: pigeon exited with status " /tmp/test.out &&
  ok "orvexctl test with pigeon failing: exit 1 and why" ||
  bad "orvexctl test with pigeon failing: exit 1 and why (exit $code: $(head -3 /tmp/test.out))"
rm -r /run/systemd/system/orvex.service.d
systemctl daemon-reload
systemctl restart orvex
wait_for 20 systemctl is-active orvex
# What the guard itself said (dma logs under the unit too): only the
# refusals above and the link that went with the simulators.
journalctl _SYSTEMD_UNIT=orvex.service _COMM=orvex --no-pager -o cat | grep -v \
  -e '^serial: cannot open /dev/serial0: No such file or directory$' -e '^Unable to open device$' \
  -e '^orvex.conf: MAIL must be an address' -e '^serial: lost /dev/serial0: ' \
  -e '^serial: cannot reopen /dev/serial0: No such file or directory$' \
  -e '^serial: /dev/serial0 back after ' >/tmp/unexpected
[ ! -s /tmp/unexpected ] && ok "the journal holds nothing unexpected" ||
  bad "the journal holds nothing unexpected: $(head -5 /tmp/unexpected)"

# --- Mail through pigeon's own SMTP: the README's step 3 ---------------------
# The provider: a real SMTP server (aiosmtpd) on the container's loopback,
# STARTTLS and a login required, its certificate signed by the CA above.
mkdir -p /tmp/smtp
printf 'secret-1\n' >/tmp/smtp/password
/usr/bin/python3 /root/smtp_server.py /tmp/smtp --port 2587 --cert /root/smtp-tls/srv.pem \
  --key /root/smtp-tls/srv.key --user kitchen@example.org >/tmp/smtp.out 2>&1 &
smtp=$!
wait_for 20 test -f /tmp/smtp/port || bad "the SMTP server starts: $(tail -3 /tmp/smtp.out)"
# A heartbeat watcher of its own, to see /fail while mail is held.
: >/tmp/mail-pings
sed 's|/tmp/pings|/tmp/mail-pings|' >/tmp/mail-watcher.sh <<'WATCHER'
#!/bin/bash
read -r first && echo "$first" >>/tmp/pings
while read -r line && [ -n "${line%$'\r'}" ]; do :; done
printf 'HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
WATCHER
chmod +x /tmp/mail-watcher.sh
socat TCP-LISTEN:8098,bind=127.0.0.1,fork,reuseaddr EXEC:/tmp/mail-watcher.sh >/dev/null 2>&1 &
mail_watcher=$!
cp $conf /tmp/orvex.conf.before-mail
# The step as the README gives it: the password typed on standard input,
# the credential's drop-in, the module.
printf 'secret-1\n' | install -m 0600 /dev/stdin /etc/orvex/mail-password
mkdir -p /etc/systemd/system/orvex.service.d
printf '[Service]\nLoadCredential=mail-password:/etc/orvex/mail-password\n' |
  tee -a /etc/systemd/system/orvex.service.d/credentials.conf >/dev/null
systemctl daemon-reload
# The heartbeat's URL as a credential in the same drop-in (a HEARTBEAT in
# the shipped orvex.conf, which others may read, is off).
printf 'http://127.0.0.1:8098/check\n' | install -m 0600 /dev/stdin /etc/orvex/heartbeat-url
printf '[Service]\nLoadCredential=heartbeat-url:/etc/orvex/heartbeat-url\n' |
  tee -a /etc/systemd/system/orvex.service.d/credentials.conf >/dev/null
systemctl daemon-reload
sed -i 's|^\( *MAIL = .*\)$|\1\n    FROM = "kitchen@example.org";|' $conf
printf 'mail {\n    SERVER = "localhost:2587";\n    USER = "kitchen@example.org";\n}\n' >>$conf
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart orvex
check "with module mail the guard runs" systemctl is-active orvex
received() { wc -l </tmp/smtp/received.log 2>/dev/null || echo 0; }
dma_queued() { ls /var/spool/dma | grep -c '^Q'; }
dma_before=$(dma_queued)
first_test=$(date +%s)
orvexctl test >/tmp/test.out 2>&1; code=$?
[ $code = 0 ] && grep -qx "mail: accepted by localhost: 250 2.0.0 Ok: queued as T0001" /tmp/test.out &&
  ok "orvexctl test: the server took the test mail, its answer shown" ||
  bad "orvexctl test: the server took the test mail (exit $code: $(head -5 /tmp/test.out); $(journalctl -u orvex --since "$since" --no-pager -o cat | tail -3))"
grep -q '"subject": "\\u53a8\\u623f\\u62a5\\u8b66\\u6d4b\\u8bd5"' /tmp/smtp/received.log 2>/dev/null &&
  ok "... and it is the test mail" || bad "... and it is the test mail: $(cat /tmp/smtp/received.log 2>/dev/null)"
grep -q secret-1 /proc/"$(main_pid)"/environ /proc/"$(main_pid)"/cmdline 2>/dev/null &&
  bad "the password is in no environment or command line" || ok "the password is in no environment or command line"
# The account's password changed at the provider: a heat alert is held,
# status says it and exits 2, the watcher hears /fail, the test says why.
printf 'secret-2\n' >/tmp/smtp/password
before=$(received)
stop_sim
start_sim --scenario fire --duration 25
wait_for 60 sh -c "orvexctl status | grep -q '^mail:        HELD: localhost refused the login: 535 5.7.8 Authentication credentials invalid; [0-9]* mails\\? waits\\?\$'" &&
  ok "status says the provider's refusal" || bad "status says the provider's refusal: $(orvexctl status | grep '^mail:')"
wait_for 20 sh -c 'orvexctl status | grep -q "^link: .* up since"'
orvexctl status >/dev/null; code=$?
[ $code = 2 ] && orvexctl status | grep -q '^orvex:       watching the kitchen, but its mail is HELD' &&
  ok "... and exits 2 while mail is held, the link up" ||
  bad "... and exits 2 while mail is held, the link up (exit $code: $(orvexctl status | grep -e '^orvex:' -e '^link:'))"
grep -q 'pigeon -r "cook@example.org" -s "厨房危险(火灾)报警!!!" -t "Temperature: ' $log &&
  ok "a heat alert went to pigeon" || bad "a heat alert went to pigeon"
wait_for 30 grep -q '^GET /check/fail HTTP' /tmp/mail-pings && ok "the heartbeat watcher hears /fail" ||
  bad "the heartbeat watcher hears /fail: $(tail -3 /tmp/mail-pings)"
journalctl -u orvex --since "$since" --no-pager -o cat -p warning | grep -c '^mail: HELD: ' >/tmp/held-said
[ "$(cat /tmp/held-said)" = 1 ] && ok "journalctl -p warning: the refusal, once" ||
  bad "journalctl -p warning: the refusal, once (said $(cat /tmp/held-said) times)"
wait_for 15 sh -c "[ \$((\$(date +%s) - $first_test)) -gt 10 ]" # one test per 10 s
orvexctl test >/tmp/test.out 2>&1; code=$?
[ $code = 1 ] && grep -q "^mail: HELD: localhost refused the login: 535 5.7.8 Authentication credentials invalid" /tmp/test.out &&
  ok "orvexctl test: exit 1, naming the refusal" ||
  bad "orvexctl test: exit 1, naming the refusal (exit $code: $(head -5 /tmp/test.out))"
stop_sim
start_sim --scenario calm --duration 600
[ "$(received)" = "$before" ] && ok "nothing reached the provider while it refused" ||
  bad "nothing reached the provider while it refused"
# Mended as a user does: the new password into the credential's file, then
# the restart (systemd gives the credential anew only to a new start; a
# reload keeps the old one): every held mail goes at the start, once.
held=$(orvexctl status --json | sed -n 's/.*"mail":{[^}]*"waiting":\([0-9]*\).*/\1/p')
printf 'secret-2\n' | install -m 0600 /dev/stdin /etc/orvex/mail-password
systemctl restart orvex
wait_for 60 sh -c 'orvexctl status | grep -q "^mail:        [0-9]* delivered, last .* to localhost; 0 waiting$"' &&
  ok "mended in /etc/orvex/mail-password and restarted, the held mails go ($held)" ||
  bad "mended in /etc/orvex/mail-password and restarted, the held mails go ($held): $(orvexctl status | grep '^mail:')"
sent=$(( $(received) - before ))
ids=$(sed -n 's/.*"message_id": "\([^"]*\)".*/\1/p' /tmp/smtp/received.log | sort | uniq -d | wc -l)
[ "$sent" -ge 1 ] && [ "$sent" -ge "${held:-1}" ] && [ "$ids" = 0 ] && ok "... each once ($sent)" ||
  bad "... each once ($sent sent, $held held, $ids twice)"
grep -q '"to": \["kitchen@example.org"\]' /tmp/smtp/received.log ||
  [ "$(dma_queued)" != "$dma_before" ] && bad "no bounce anywhere, nothing through dma" ||
  ok "no bounce anywhere, nothing through dma"
ls /var/lib/orvex/orvex.spool | grep -q '\.mail$' && bad "the spool is empty: $(ls /var/lib/orvex/orvex.spool)" ||
  ok "the spool is empty"
# A failed unit's mail goes the guard's way, with the credential its unit loads.
failed_before=$(received)
sed -i 's/^\( *TEMPERATURE = \).*/\1forty;/' $conf
systemctl restart orvex
wait_for 30 sh -c "[ \$(wc -l </tmp/smtp/received.log) -gt $failed_before ]" &&
  grep -q '"subject": "orvex.service failed: the kitchen is not watched"' /tmp/smtp/received.log &&
  ok "orvex-failed mails through module mail, the guard's credential lent" ||
  bad "orvex-failed mails through module mail: $(journalctl -u 'orvex-failed@*' --no-pager -o cat | tail -3)"
# (one still waiting would take the next failure's start into its own job)
systemctl stop 'orvex-failed@*' 2>/dev/null
sed -i 's/^\( *TEMPERATURE = \).*/\140;/' $conf
systemctl reset-failed orvex
cp /tmp/orvex.conf.before-mail $conf
rm -r /etc/systemd/system/orvex.service.d /etc/orvex/mail-password /etc/orvex/heartbeat-url
systemctl daemon-reload
systemctl restart orvex
check "without module mail again, the guard runs" systemctl is-active orvex
kill $smtp $mail_watcher 2>/dev/null
wait $smtp $mail_watcher 2>/dev/null

# --- The heartbeat: the bridge's, never libcurl in the guard ------------------
# Without HEARTBEAT and PUSH neither process maps libcurl (nor the libraries
# it needs), and the bridge, enabled with the guard, idles; with HEARTBEAT,
# pointing at a watcher of the test's own on loopback, the bridge pings
# under its own sandbox, and the guard still maps no libcurl.
check "orvex-bridge.service is enabled with the guard" systemctl is-enabled orvex-bridge
wait_for 20 systemctl is-active orvex-bridge && ok "... and runs beside it" ||
  bad "... and runs beside it: $(journalctl -u orvex-bridge --no-pager -o cat | tail -3)"
guard_procs=$(cat /sys/fs/cgroup/system.slice/orvex.service/cgroup.procs 2>/dev/null)
mapped=$(for p in $guard_procs; do grep -l '/libcurl\.so' /proc/"$p"/maps; done 2>/dev/null)
[ "$(echo $guard_procs | wc -w)" = 2 ] && [ -z "$mapped" ] &&
  ok "without a channel, neither the monitor nor the timer maps libcurl" ||
  bad "without a channel, neither the monitor nor the timer maps libcurl (processes: $guard_procs; mapped: $mapped)"
: >/tmp/pings
# The watcher: a script, as socat's own parsing would take a \n in its
# address for a line of the command.
cat >/tmp/watcher.sh <<'WATCHER'
#!/bin/bash
read -r first && echo "$first" >>/tmp/pings
while read -r line && [ -n "${line%$'\r'}" ]; do
  case $line in Authorization:*) echo "${line%$'\r'}" >>/tmp/pings ;; esac
done
printf 'HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
WATCHER
chmod +x /tmp/watcher.sh
socat TCP-LISTEN:8097,bind=127.0.0.1,fork,reuseaddr EXEC:/tmp/watcher.sh >/dev/null 2>&1 &
watcher=$!
cp $conf /tmp/orvex.conf.saved
said_since() { journalctl -u orvex -u orvex-bridge --since "$1" --no-pager -o cat; }
# The check's URL is a secret: in the shipped orvex.conf (0644) the heartbeat
# is off, never the guard (an earlier README put it there). The start says
# so as an error naming the credential alone (the unit's user reads no file
# of root's), and orvexctl status shows the channel off, exit 2.
sed -i 's|^\( *MAIL = .*\)$|\1\n    HEARTBEAT = "http://127.0.0.1:8097/ping-check";|' $conf
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart orvex
exposed="^orvex.conf: HEARTBEAT stands in a file that group or others may read (mode 0644): .* as the credential heartbeat-url, .*LoadCredential=heartbeat-url:/etc/orvex/heartbeat-url, then systemctl daemon-reload and systemctl restart orvex.service, and HEARTBEAT taken out of orvex.conf$"
wait_for 20 sh -c "systemctl is-active orvex && journalctl -u orvex --since '$since' --no-pager -o cat -p err | grep -q '$exposed'" &&
  ok "a HEARTBEAT in the shipped orvex.conf: the guard runs, and says at error priority why the heartbeat is off" ||
  bad "a HEARTBEAT in the shipped orvex.conf: the guard runs, and says at error priority why the heartbeat is off: $(prop orvex ActiveState); $(said_since "$since" | tail -2)"
said_since "$since" | grep -q -e ping-check -e HEARTBEAT_FILE -e 'readable by its owner' &&
  bad "... naming the URL, or a way that fails under the unit: $(said_since "$since" | grep -e ping-check -e HEARTBEAT_FILE | head -2)" ||
  ok "... never the URL, nor a way that fails under the unit"
orvexctl status >/tmp/status.out 2>&1
status=$?
[ $status = 2 ] && grep -qx 'heartbeat:   OFF, to 127.0.0.1:8097: HEARTBEAT stands in a file that group or others may read (mode 0644); give it as the credential heartbeat-url' /tmp/status.out &&
  ok "... orvexctl status shows the heartbeat off, exit 2" ||
  bad "... orvexctl status shows the heartbeat off, exit 2 (exit $status): $(cat /tmp/status.out)"
[ ! -s /tmp/pings ] && ok "... and the watcher hears no ping with the exposed URL" ||
  bad "... and the watcher hears no ping with the exposed URL: $(head -3 /tmp/pings)"
# A secret file of root's, as the README had it: the unit's user cannot read
# it, and the start says the credential's two lines.
cp /tmp/orvex.conf.saved $conf
install -m 0600 /dev/null /etc/orvex/heartbeat-url
echo "http://127.0.0.1:8097/ping-check" >/etc/orvex/heartbeat-url
sed -i 's|^\( *MAIL = .*\)$|\1\n    HEARTBEAT_FILE = "/etc/orvex/heartbeat-url";|' $conf
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart orvex
wait_for 20 systemctl is-failed orvex && said_since "$since" | grep -qF "orvex.conf: HEARTBEAT_FILE /etc/orvex/heartbeat-url: Permission denied; a file only root may read is given to the guard's unit as the credential heartbeat-url: the drop-in /etc/systemd/system/orvex.service.d/credentials.conf with the two lines [Service] and LoadCredential=heartbeat-url:/etc/orvex/heartbeat-url" &&
  ok "a secret file the unit cannot read says the credential's lines" ||
  bad "a secret file the unit cannot read says the credential's lines: $(said_since "$since" | tail -2)"
cp /tmp/orvex.conf.saved $conf
systemctl reset-failed orvex
# The README's lines, as written.
since=$(date '+%Y-%m-%d %H:%M:%S')
mkdir -p /etc/systemd/system/orvex.service.d
printf '[Service]\nLoadCredential=heartbeat-url:/etc/orvex/heartbeat-url\n' |
  tee -a /etc/systemd/system/orvex.service.d/credentials.conf >/dev/null
systemctl daemon-reload && systemctl restart orvex
wait_for 30 grep -q '^GET /ping-check HTTP' /tmp/pings && ok "with HEARTBEAT, the watcher hears the guard" ||
  bad "with HEARTBEAT, the watcher hears the guard: $(journalctl -u orvex --since "$since" --no-pager -o cat | tail -3)"
wait_for 20 sh -c "journalctl -u orvex-bridge --since '$since' --no-pager -o cat | grep -qx 'heartbeat: 127.0.0.1:8097 answers'" &&
  ok "... and the bridge says it answers" || bad "... and the bridge says it answers: $(journalctl -u orvex-bridge --since "$since" --no-pager -o cat | tail -3)"
guard_procs=$(cat /sys/fs/cgroup/system.slice/orvex.service/cgroup.procs 2>/dev/null)
mapped=$(for p in $guard_procs; do grep -l -e '/libcurl\.so' -e '/libssl\.so' -e '/libmosquitto' /proc/"$p"/maps; done 2>/dev/null)
threads=$(ls /proc/"$(main_pid)"/task 2>/dev/null | wc -l)
[ -n "$guard_procs" ] && [ -z "$mapped" ] && [ "$threads" = 1 ] &&
  ok "... the guard one thread, mapping neither libcurl, OpenSSL nor libmosquitto" ||
  bad "... the guard one thread, mapping neither libcurl, OpenSSL nor libmosquitto (threads: $threads; mapped: $mapped)"
grep -q '/libcurl\.so' /proc/"$(main_pid orvex-bridge)"/maps 2>/dev/null && ok "... libcurl in the bridge" ||
  bad "... libcurl in the bridge"
bridge_pid=$(main_pid orvex-bridge)
systemctl restart orvex
wait_for 20 sh -c "journalctl -u orvex-bridge --since '$since' --no-pager -o cat | grep -qx 'orvex-bridge: serving the guard on /run/orvex-bridge/guard/orvex.sock'" &&
  [ "$(main_pid orvex-bridge)" = "$bridge_pid" ] && ok "the bridge outlives a restart of the guard and serves it again" ||
  bad "the bridge outlives a restart of the guard and serves it again ($bridge_pid, now $(main_pid orvex-bridge)): $(journalctl -u orvex-bridge --since "$since" --no-pager -o cat | tail -3)"
bridge_exposure=$(systemd-analyze security orvex-bridge --no-pager | sed -n 's/.*Overall exposure level for orvex-bridge.service: \([0-9.]*\).*/\1/p')
awk -v e="$bridge_exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' && ok "the bridge's exposure $bridge_exposure" ||
  bad "the bridge's exposure $bridge_exposure above 2.0"
# The push token, as the README gives it: a credential in the same drop-in.
install -m 0600 /dev/null /etc/orvex/push-token
echo "tk_readme_example" >/etc/orvex/push-token
printf '[Service]\nLoadCredential=push-token:/etc/orvex/push-token\n' |
  tee -a /etc/systemd/system/orvex.service.d/credentials.conf >/dev/null
sed -i 's|^\( *MAIL = .*\)$|\1\n    PUSH = "http://127.0.0.1:8097/kitchen-alerts";|' $conf
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl daemon-reload && systemctl restart orvex
orvexctl test >/tmp/push-test.out 2>&1
wait_for 20 grep -qx 'Authorization: Bearer tk_readme_example' /tmp/pings &&
  ok "the README's push token reaches the server as a credential" ||
  bad "the README's push token reaches the server as a credential: $(cat /tmp/push-test.out; said_since "$since" | tail -3)"
said_since "$since" | grep -q "without a token" &&
  bad "... yet the start said there is none" || ok "... and the start says no word of a missing token"
rm /etc/orvex/push-token
cp /tmp/orvex.conf.saved $conf
kill $watcher
wait $watcher 2>/dev/null
rm -r /etc/systemd/system/orvex.service.d /etc/orvex/heartbeat-url
systemctl daemon-reload
systemctl restart orvex
check "without HEARTBEAT again, the guard logs" guard_logs

# --- What journalctl -p warning shows ----------------------------------------
# The failures and not the routine lines: a link lost shows at warning and
# above, its return does not; nor does the plain line the failed start wrote
# on standard output. The link is hung up (TIOCVHANGUP, as a modem's carrier
# drops) while the node goes on: the unit's private /dev holds this very pty,
# which a restarted simulator would not get again.
said() { journalctl -u orvex --no-pager -o cat "$@"; }
lost_before=$(said -p warning | grep -c '^serial: lost /dev/serial0: ')
back_before=$(said | grep -c '^serial: /dev/serial0 back after ')
perl -e 'sysopen(my $tty, "/dev/serial0", 2 | 0400) or die "$!\n"; ioctl($tty, 0x5437, 0) or die "$!\n"' ||
  bad "the link hung up"
wait_for 20 sh -c "[ \$(journalctl -u orvex --no-pager -o cat -p warning | grep -c '^serial: lost /dev/serial0: ') -gt $lost_before ]" &&
  ok "journalctl -p warning: the lost link" ||
  bad "journalctl -p warning: the lost link ($(said | grep '^serial: ' | tail -n 3 | tr '\n' '|'))"
wait_for 40 sh -c "[ \$(journalctl -u orvex --no-pager -o cat | grep -c '^serial: /dev/serial0 back after ') -gt $back_before ]" &&
  ok "the link comes back" || bad "the link comes back ($(said | grep '^serial: ' | tail -n 3 | tr '\n' '|'))"
said -p warning | grep -q '^serial: cannot open /dev/serial0: No such file or directory$' &&
  ok "journalctl -p warning: the start without its device" ||
  bad "journalctl -p warning: the start without its device"
said -p warning | grep -e ' back after ' -e '^Unable to open device$' >/tmp/routine
[ ! -s /tmp/routine ] && ok "journalctl -p warning: no routine line" ||
  bad "journalctl -p warning: no routine line: $(head -3 /tmp/routine)"

# The device policy is enforced: in the service's cgroup the link opens and
# a device that root opens outside it (the container's /dev/net/tun) does not.
# (Any pseudo-terminal is allowed to every unit: systemd adds them to a
# closed policy, so a simulated link shows nothing of the policy itself.)
cg=/sys/fs/cgroup/system.slice/orvex.service/cgroup.procs
check "outside the unit, /dev/net/tun opens" sh -c 'exec 3<>/dev/net/tun'
sh -c "echo \$\$ >$cg && exec 3<>/dev/net/tun" 2>/tmp/denied &&
  bad "DeviceAllow=: another device must be refused in the unit" ||
  { grep -q "Operation not permitted" /tmp/denied && ok "DeviceAllow=: another device refused" ||
    bad "DeviceAllow=: another device refused ($(cat /tmp/denied))"; }
sh -c "echo \$\$ >$cg && exec 3</dev/serial0" 2>/tmp/allowed && ok "DeviceAllow=: the link allowed" ||
  bad "DeviceAllow=: the link allowed ($(cat /tmp/allowed))"
# A serial port by its class: the container's ttyS0 (root's alone, mode
# 0600: opened as root here) opens in the unit's cgroup.
if [ -c /dev/ttyS0 ]; then
  sh -c "echo \$\$ >$cg && exec 3<>/dev/ttyS0" 2>/tmp/allowed && ok "DeviceAllow=: a UART (ttyS) allowed" ||
    bad "DeviceAllow=: a UART (ttyS) allowed ($(cat /tmp/allowed))"
fi
# No device node is bound into the service: a link made anew is the one it opens.
! grep -q ' /dev/serial0 ' /proc/"$(main_pid)"/mountinfo && ok "no device node bound into the unit" ||
  bad "no device node bound into the unit: $(grep ' /dev/serial0 ' /proc/"$(main_pid)"/mountinfo)"

# logrotate and the reload: nothing lost, the old file released.
before=$(log_size)
logrotate -f /etc/logrotate.d/orvex
check "rotated" test -f $log.1
wait_for 10 test -f $log && ok "the guard makes the new log" || bad "the guard makes the new log"
check "the new log grows" guard_logs
held=$(ls -l /proc/"$(main_pid)"/fd /proc/"$(pgrep -x orvex-timer)"/fd 2>/dev/null | grep -c 'orvex.log.1')
[ "$held" = 0 ] && ok "no process holds the old log" || bad "no process holds the old log"
# Every second the node sends onboard, room, CO, CO2 (and the log adds an
# empty line): across the two files that order never breaks.
{ tail -n 40 $log.1; head -n 40 $log; } | grep -v '^$' | cut -c1-9 | awk '
  { kind = $0 ~ /^Onboard/ ? 0 : $0 ~ /^Temperat/ ? 1 : $0 ~ /^CO2 Conce/ ? 3 : $0 ~ /^CO Concen/ ? 2 : -1 }
  kind < 0 { next }
  NR > 1 && kind != (last + 1) % 4 { broken++ }
  { last = kind }
  END { exit broken > 0 }' && ok "no line lost across the rotation" || bad "no line lost across the rotation"

# The watchdog restarts a stopped monitor (a short watchdog for the test);
# SIGKILL restarts; restart works. Each new guard opens the link and logs.
mkdir -p /run/systemd/system/orvex.service.d
printf '[Service]\nWatchdogSec=3\nRestartSec=1\n' >/run/systemd/system/orvex.service.d/test.conf
systemctl daemon-reload
systemctl restart orvex
old=$(main_pid)
# Never "kill -STOP 0": a unit that is not running has MainPID 0, and that
# would stop this script's own process group.
[ "${old:-0}" -gt 1 ] && kill -STOP "$old"
wait_for 30 sh -c "[ \"\$(systemctl show -p MainPID --value orvex)\" != $old ] && systemctl is-active orvex" &&
  ok "the watchdog restarts a stopped monitor" || bad "the watchdog restarts a stopped monitor"
check "the restarted guard opens the link and logs" guard_logs
old=$(main_pid)
systemctl kill -s KILL --kill-who=main orvex
wait_for 30 sh -c "[ \"\$(systemctl show -p MainPID --value orvex)\" != $old ] && systemctl is-active orvex" &&
  ok "SIGKILL restarts" || bad "SIGKILL restarts"
check "after SIGKILL the guard logs" guard_logs
check "systemctl restart" systemctl restart orvex
check "after a restart the guard logs" guard_logs
rm -r /run/systemd/system/orvex.service.d
systemctl daemon-reload

# A configuration error ends failed, once, with the reason in the journal.
sed -i 's/^\( *TEMPERATURE = \).*/\1forty;/' $conf
systemctl restart orvex
wait_for 10 systemctl is-failed orvex && ok "a bad value ends failed" || bad "a bad value ends failed"
restarts=$(prop orvex NRestarts)
sleep 7
[ "$(prop orvex NRestarts)" = "$restarts" ] && ok "... and stays so" || bad "... and stays so"
journalctl -u orvex --no-pager | grep -q "orvex.conf: TEMPERATURE must be a number, got 'forty'" &&
  ok "... saying why" || bad "... saying why"
sed -i 's/^\( *TEMPERATURE = \).*/\140;/' $conf
systemctl reset-failed orvex
systemctl start orvex
check "fixed, it runs" systemctl is-active orvex

# A guard whose unit failed is told by mail, to the address the
# configuration names (it was valid; the threshold was not).
wait_for 20 sh -c 'journalctl -u orvex-failed@orvex.service --no-pager -o cat | grep -q "orvex-failed: told cook@example.org that orvex.service failed"' &&
  ok "the failed unit is mailed" ||
  bad "the failed unit is mailed: $(journalctl -u 'orvex-failed@*' --no-pager -o cat | tail -3)"
wait_for 20 bash -c 'queued_texts | grep -q "TEMPERATURE must be a number, got .forty."' &&
  ok "... with the reason, into the transport's queue" ||
  bad "... with the reason, into the transport's queue: $(queued_texts | head -5)"

# --- The link under the unit: lost, missing, restarted -----------------------
# A short restart delay for the test.
mkdir -p /run/systemd/system/orvex.service.d
printf '[Service]\nRestartSec=1\n' >/run/systemd/system/orvex.service.d/test.conf
systemctl daemon-reload
systemctl restart orvex
check "the guard logs" guard_logs
# The link lost (the simulator ended) and a new one at the same path: read
# again within the back-off, with no restart.
restarts=$(prop orvex NRestarts)
pid=$(main_pid)
since=$(date '+%Y-%m-%d %H:%M:%S')
stop_sim
wait_for 20 sh -c "journalctl -u orvex --since '$since' --no-pager -o cat | grep -q '^serial: lost /dev/serial0: '" &&
  ok "the lost link is said" || bad "the lost link is said"
start_sim --scenario calm --duration 600
wait_for 40 sh -c "journalctl -u orvex --since '$since' --no-pager -o cat | grep -q '^serial: /dev/serial0 back after '" &&
  ok "a new link at the same path is opened within the back-off" ||
  bad "a new link at the same path is opened within the back-off: $(journalctl -u orvex --since "$since" --no-pager -o cat | tail -3)"
check "... and read" guard_logs
[ "$(main_pid)" = "$pid" ] && [ "$(prop orvex NRestarts)" = "$restarts" ] &&
  ok "... by the same guard" || bad "... by the same guard"

# Killed while its device is away: restarted, it runs without the device,
# says so, and reads it when it comes back.
stop_sim
since=$(date '+%Y-%m-%d %H:%M:%S')
old=$(main_pid)
systemctl kill -s KILL --kill-who=main orvex
wait_for 30 sh -c "[ \"\$(systemctl show -p MainPID --value orvex)\" != $old ] && systemctl is-active orvex" &&
  ok "killed with the device away, it is restarted and runs" ||
  bad "killed with the device away, it is restarted and runs (it is $(prop orvex ActiveState))"
wait_for 20 sh -c "journalctl -u orvex --since '$since' --no-pager -o cat | grep -q '^serial: cannot open /dev/serial0: No such file or directory'" &&
  ok "... saying the device is missing" || bad "... saying the device is missing"
sleep 3 # past a few tries of the back-off: it must not end
check "... and stays running without it" systemctl is-active orvex
orvexctl status >/tmp/status; code=$?
[ $code = 2 ] && ok "orvexctl status: blind while the device is away" ||
  bad "orvexctl status: blind while the device is away (exit $code: $(head -3 /tmp/status))"
start_sim --scenario calm --duration 600
wait_for 40 sh -c "journalctl -u orvex --since '$since' --no-pager -o cat | grep -q '^serial: /dev/serial0 back after '" &&
  ok "... and the device's return is read" || bad "... and the device's return is read"
check "... the guard logs" guard_logs

# A user restarting it again and again (mending the configuration), then a
# crash: no start limit leaves the kitchen unwatched.
for i in 1 2 3 4 5 6; do systemctl restart orvex; done
old=$(main_pid)
systemctl kill -s KILL --kill-who=main orvex
wait_for 30 sh -c "[ \"\$(systemctl show -p MainPID --value orvex)\" != $old ] && systemctl is-active orvex" &&
  ok "six restarts in a row, then a crash: the guard comes back" ||
  bad "six restarts in a row, then a crash: the guard comes back (it is $(prop orvex ActiveState)/$(prop orvex Result))"
check "... and logs" guard_logs

# A second kitchen on a USB adapter that is away when its guard starts, then
# plugged, pulled and plugged again (the adapter's name is a link here).
sed 's|^\( *MAIL = \).*|\1"cook@example.org";\n    DEVICE = "/dev/ttyUSB7";|' $conf >/etc/orvex/ttyUSB7.conf
check "orvex@ttyUSB7 starts with its adapter away" systemctl start orvex@ttyUSB7
sleep 2
check "... and runs" systemctl is-active orvex@ttyUSB7
usb_log=/var/lib/orvex-ttyUSB7/orvex.log
usb_logs() {
  local before
  before=$(stat -c %s $usb_log 2>/dev/null || echo 0)
  wait_for 40 sh -c "[ \"\$(stat -c %s $usb_log 2>/dev/null || echo 0)\" -gt $before ]"
}
orvex-node-sim --link /dev/ttyUSB7 --scenario calm --duration 600 >/tmp/usb.log 2>&1 &
usb=$!
check "the adapter plugged in: read" usb_logs
kill $usb; wait $usb 2>/dev/null
wait_for 20 sh -c "journalctl -u orvex@ttyUSB7 --no-pager -o cat | grep -q '^serial: lost /dev/ttyUSB7: '" &&
  ok "pulled: said" || bad "pulled: said"
orvex-node-sim --link /dev/ttyUSB7 --scenario calm --duration 600 >/tmp/usb.log 2>&1 &
usb=$!
check "plugged again: read again" usb_logs
systemctl stop orvex@ttyUSB7
kill $usb; wait $usb 2>/dev/null
rm /etc/orvex/ttyUSB7.conf
rm -r /run/systemd/system/orvex.service.d
systemctl daemon-reload

# --- Mail while the provider is away ---------------------------------------
# The README's recipe (dma only queues, orvex-mail-flush relays), towards a
# provider of the test's own on loopback that refuses everything (421) while
# a fire goes on at ten times the node's speed, then accepts.
dma_retriers() { # each dma still running: pid (name, unit) and the queue files it holds open
  local p
  for p in $(pgrep -x 'dma|sendmail'); do
    echo "$p ($(cat /proc/$p/comm 2>/dev/null), $(sed -n 's|^0::.*/||p' /proc/$p/cgroup 2>/dev/null))" \
      "$(ls -l /proc/$p/fd 2>/dev/null | grep -o '/var/spool/dma/Q[0-9a-f.]*' | sed 's|.*/||' | tr '\n' ' ')"
  done
}
# A mail dma was already retrying before the recipe, as cron's own "dma -q"
# leaves one every five minutes (cron keeps its children): that dma keeps its
# old settings and holds its mail open, out of reach of every pass.
systemd-run --quiet --wait --unit=orvex-test-cron -p KillMode=process sh -c \
  'printf "Subject: before the recipe\n\nqueued before DEFER\n" | /usr/sbin/sendmail cook@example.org'
export -f dma_retriers
wait_for 20 bash -c "dma_retriers | grep -q 'orvex-test-cron.service) Q'"
old_retrier=$(dma_retriers | grep 'orvex-test-cron.service) Q')
install -m 0640 -g mail /usr/share/doc/orvex/dma.conf.example /etc/dma/dma.conf
sed -i -e 's/^SMARTHOST .*/SMARTHOST 127.0.0.1/' -e 's/^PORT .*/PORT 2525/' \
  -e '/^AUTHPATH/d' -e '/^SECURETRANSFER/d' -e '/^STARTTLS/d' /etc/dma/dma.conf
sed -i 's|^[^#].*/usr/sbin/dma -q|#&|' /etc/cron.d/dma
check "dma only queues (DEFER)" grep -qx DEFER /etc/dma/dma.conf
check "the queue's relay waits for mails" systemctl is-active orvex-mail-flush.path orvex-mail-flush.timer
held_pid=${old_retrier%% *}
held_q=$(echo "$old_retrier" | grep -o 'Q[0-9a-f.]*' | head -n 1)
systemctl start orvex-mail-flush
held_said="orvex-mail-flush: mail ${held_q#Q} is held by sendmail (pid $held_pid, orvex-test-cron.service), which retries"
wait_for 10 sh -c 'journalctl -q --no-pager -u orvex-mail-flush -o cat | grep -qF "$1"' - "$held_said" &&
  ok "a pass names the mail that a dma from before holds" ||
  bad "a pass names the mail that a dma from before holds ($old_retrier): $(journalctl -q --no-pager -u orvex-mail-flush -o cat | tail -3)"
# The README's step spares a dma younger than 10 s (it may be queueing a
# mail); one retrying from before is older.
wait_for 20 sh -c "[ \$(ps -o etimes= -p $held_pid) -gt 10 ]"
pkill -O 10 -x 'dma|sendmail'
# (a pass may have started meanwhile: its own dma ends with it)
wait_for 10 bash -c "! dma_retriers | grep -qv 'orvex-mail-flush.service)'" && ok "... and the recipe ends it" ||
  bad "... and the recipe ends it: $(dma_retriers)"
socat TCP-LISTEN:2525,bind=127.0.0.1,fork,reuseaddr,backlog=256 \
  SYSTEM:'printf "421 4.3.2 try again later\r\n"' >/dev/null 2>&1 &
relay=$!
stop_sim
# The shipped limit on danger mails spares a mail account in the dry run;
# this fire is to load the transport, every mail of it.
sed -i '/^ *DANGER_MAILS_PER_HOUR/d' $conf
systemctl restart orvex
mails_before=$(grep -c '^pigeon ' $log)
start_sim --scenario fire --speed 10 --duration 600
guard_cg=/sys/fs/cgroup/system.slice/orvex.service/cgroup.procs
flush_cg=/sys/fs/cgroup/system.slice/orvex-mail-flush.service/cgroup.procs
outage_from=$(date '+%F %T')
most=0
niceness=
lowered=no
for _ in $(seq 1 60); do
  sleep 1
  n=$(cat $guard_cg 2>/dev/null | wc -l)
  [ "$n" -gt "$most" ] && most=$n
  for p in $(cat $flush_cg 2>/dev/null); do
    ni=$(ps -o ni= -p "$p" | tr -d ' ') # (nothing if it has just ended)
    [ -n "$ni" ] && niceness="$niceness $ni"
    grep -qs ' nice 19$' /proc/"$p"/autogroup && [ "$(cat /proc/"$p"/comm 2>/dev/null)" = dma ] && lowered=yes
  done
done
check "the guard watched through the fire" systemctl is-active orvex
# dma 0.13 keeps a CPU busy for each mail a 421 greeting refuses: the passes
# end each such dma instead of letting it burn their 30 s, at the lowest
# priority meanwhile (dma's deliveries run in a session of their own, whose
# priority the pass lowers too).
flush_said() { journalctl -q --no-pager -u orvex-mail-flush -o cat --since "$outage_from"; }
cpu_used=$(flush_said | awk '/Consumed .* CPU time/ {
    for (i = 1; i <= NF; i++) {
      v = $i + 0
      if ($i ~ /^[0-9.]+h$/) t += v * 3600; else if ($i ~ /^[0-9.]+min$/) t += v * 60
      else if ($i ~ /^[0-9.]+ms$/) t += v / 1000; else if ($i ~ /^[0-9.]+us$/) t += v / 1e6
      else if ($i ~ /^[0-9.]+s$/) t += v
    } } END { printf "%.0f", t }')
passes=$(flush_said | grep -c "orvex-mail-flush: ended [0-9]* dma that kept a CPU busy and got no mail out")
[ "$passes" -ge 1 ] && ok "the passes ended the dma that spun on the 421 ($passes passes; $cpu_used s of CPU in the minute)" ||
  bad "the passes ended the dma that spun on the 421 ($cpu_used s of CPU in the minute): $(flush_said | tail -3)"
[ -n "$niceness" ] && [ -z "$(echo $niceness | tr ' ' '\n' | grep -vx 19)" ] && [ $lowered = yes ] &&
  ok "... their processes at nice 19, dma's session too" ||
  bad "... their processes at nice 19 (seen:$niceness), dma's session too ($lowered)"
stop_sim
mails=$(($(grep -c '^pigeon ' $log) - mails_before))
queued=$(ls /var/spool/dma | grep -c '^Q')
[ "$mails" -ge 20 ] && [ "$queued" -ge "$mails" ] && ok "$mails alerts in a minute, all queued ($queued in the queue)" ||
  bad "$mails alerts in a minute, all queued ($queued in the queue)"
[ "$most" -le 12 ] && ok "the guard's unit held at most $most processes" ||
  bad "the guard's unit held at most 12 processes (it held $most: $(for p in $(cat $guard_cg); do cat /proc/$p/comm; done | sort | uniq -c | tr '\n' ' '))"
kill $relay
wait $relay 2>/dev/null
mkdir -p /tmp/relay
socat TCP-LISTEN:2525,bind=127.0.0.1,fork,reuseaddr,backlog=256 EXEC:"/root/smtp_relay.sh /tmp/relay" >/dev/null 2>&1 &
relay=$!
# The mails of the outage must go; a mail queued since (the silence mail of
# the stopped simulator) is not one of them and may still be on its way.
ls /var/spool/dma | grep '^Q' >/tmp/outage-queue
outage_left() { ls /var/spool/dma | grep -F -x -f /tmp/outage-queue | wc -l; }
# What is left, if anything: each entry with its data file (dma writes the Q
# file before the M file and removes the M file first) and what dma said of it.
outage_said() {
  for q in $(ls /var/spool/dma | grep -F -x -f /tmp/outage-queue); do
    id=${q#Q}
    echo "$q: data $([ -e /var/spool/dma/M$id ] && echo present || echo missing)," \
      "$(journalctl -q --no-pager -o cat | grep -F "$id" | tail -3 | tr '\n' ' ')"
    echo "held by: $(dma_retriers | grep -F "$q" | tr '\n' ' ')"
  done
}
wait_for 300 sh -c "[ \$(ls /var/spool/dma | grep -F -x -f /tmp/outage-queue | wc -l) = 0 ]" &&
  ok "the provider back, the queue of the outage empties" ||
  bad "the provider back, the queue of the outage empties ($(outage_left) left: $(outage_said))"
relayed=$(ls /tmp/relay | wc -l)
[ "$relayed" -ge "$queued" ] && ok "... every queued mail went out ($relayed)" ||
  bad "... every queued mail went out ($relayed of $queued)"
kill $relay
wait $relay 2>/dev/null
start_sim --scenario calm --duration 600
# Undoing the recipe as pigeon(1) says: dma.conf names auth.conf, so the
# password is taken out by emptying the file; removed (as the README once
# said), dma refuses every mail.
cp /etc/dma/dma.conf /tmp/dma.conf.saved
cp -p /etc/dma/auth.conf /tmp/auth.conf.saved
echo 'AUTHPATH /etc/dma/auth.conf' >>/etc/dma/dma.conf
rm /etc/dma/auth.conf
printf 'Subject: undo\n\nremoved\n' | /usr/sbin/sendmail cook@example.org >/tmp/dma-undo.out 2>&1 &&
  bad "with auth.conf removed, dma refuses mail (the old undo)" ||
  { grep -q "can not open auth file" /tmp/dma-undo.out && ok "with auth.conf removed, dma refuses mail (the old undo)" ||
    bad "with auth.conf removed, dma refuses mail: $(cat /tmp/dma-undo.out)"; }
install -m 0640 -g mail /dev/null /etc/dma/auth.conf # (truncate -s 0 on the file left in place)
printf 'Subject: undo\n\nemptied\n' | /usr/sbin/sendmail cook@example.org >/tmp/dma-undo.out 2>&1 &&
  ok "with auth.conf emptied, dma takes mail (pigeon(1)'s undo)" ||
  bad "with auth.conf emptied, dma takes mail: $(cat /tmp/dma-undo.out)"
cp /tmp/dma.conf.saved /etc/dma/dma.conf
cp -p /tmp/auth.conf.saved /etc/dma/auth.conf

# How exposed the unit is, as systemd rates it on the live system: 1.9. The
# host's /dev, for the serial classes only, costs 0.1 against a /dev of the
# unit's own, which pinned a dead node; chown(2), which hands orvex.sock to
# the group orvex-watch for orvex-web, lets one call of @privileged through.
systemd-analyze security orvex --no-pager | tail -1
exposure=$(systemd-analyze security orvex --no-pager | sed -n 's/.*Overall exposure level for orvex.service: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.9) }' && ok "exposure $exposure" ||
  bad "exposure $exposure above 1.9"

# --- orvex-web: the page, off until enabled -----------------------------------
http_get() { # http_get PATH: orvex-web's answer on the loopback
  exec 3<>/dev/tcp/127.0.0.1/8089 || return 1
  printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}
check "orvex-web.service is installed but not enabled" sh -c \
  'test -f /lib/systemd/system/orvex-web.service && ! systemctl is-enabled orvex-web'
check "... nor running" sh -c '! systemctl is-active orvex-web'
check "the group orvex-watch exists" getent group orvex-watch
check "the guard gave orvex.sock to orvex-watch, mode 0660" \
  test "$(stat -L -c %a/%G /var/lib/orvex/orvex.sock)" = 660/orvex-watch
check "the guard's log stays its own" test "$(stat -L -c %a $log)" = 600
check "orvex-web starts when enabled" systemctl enable --now orvex-web
wait_for 30 bash -c "$(declare -f http_get); http_get /metrics | grep -q '^orvex_onboard_temperature_celsius '" &&
  ok "its metrics show the guard's readings" || bad "its metrics show the guard's readings: $(journalctl -u orvex-web --no-pager | tail -5)"
http_get /metrics | grep -q '^orvex_up 1' && ok "... watching the guard" || bad "... watching the guard"
http_get / | grep -q '<svg class="plot"' && ok "its page draws the plots" || bad "its page draws the plots"
check "its history is its own" test -f /var/lib/orvex-web/orvex-web.db
check "the guard runs on beside it" systemctl is-active orvex
web_exposure=$(systemd-analyze security orvex-web --no-pager | sed -n 's/.*Overall exposure level for orvex-web.service: \([0-9.]*\).*/\1/p')
awk -v e="$web_exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' && ok "orvex-web's exposure $web_exposure" ||
  bad "orvex-web's exposure $web_exposure above 2.0"
systemctl restart orvex
wait_for 30 sh -c "journalctl -u orvex-web --no-pager | grep -c 'watching the guard' | grep -qx 2" &&
  ok "orvex-web finds a restarted guard again" || bad "orvex-web finds a restarted guard again: $(journalctl -u orvex-web --no-pager | tail -5)"
check "orvex-web stops when disabled" systemctl disable --now orvex-web
# Enabled and running into the removal below, which must stop it.
check "orvex-web enabled again" systemctl enable --now orvex-web

# --- A second kitchen: the template unit -------------------------------------
orvex-node-sim --link /dev/ttyKITCHEN2 --scenario calm --duration 600 >/tmp/sim2.log 2>&1 &
sim2=$!
wait_for 10 test -L /dev/ttyKITCHEN2
sed 's|^\( *MAIL = \).*|\1"cook@example.org";\n    DEVICE = "/dev/ttyKITCHEN2";|' $conf >/etc/orvex/ttyKITCHEN2.conf
# One heartbeat check for both kitchens, as a credential of every guard's
# unit: the README's drop-ins, for orvex.service and for every instance.
install -m 0600 /dev/null /etc/orvex/heartbeat-url
echo "http://127.0.0.1:9/ping-one-check" >/etc/orvex/heartbeat-url
for unit in orvex.service orvex@.service; do
  mkdir -p /etc/systemd/system/$unit.d
  printf '[Service]\nLoadCredential=heartbeat-url:/etc/orvex/heartbeat-url\n' |
    tee -a /etc/systemd/system/$unit.d/credentials.conf >/dev/null
done
systemctl daemon-reload
systemctl restart orvex
since=$(date '+%Y-%m-%d %H:%M:%S')
check "orvex@ttyKITCHEN2 starts" systemctl start orvex@ttyKITCHEN2
wait_for 20 sh -c 'grep -q "Onboard temperature" /var/lib/orvex-ttyKITCHEN2/orvex.log' &&
  ok "the second guard logs its own link" || bad "the second guard logs its own link"
check "both guards run side by side (their own window flags)" \
  sh -c 'systemctl is-active orvex && systemctl is-active orvex@ttyKITCHEN2'
journalctl -u orvex@ttyKITCHEN2 --since "$since" --no-pager -o cat |
  grep -qxF "heartbeat: the guard of /etc/orvex/orvex.conf pings the same check: a kitchen that goes blind stays green at the watcher while the other pings; give each kitchen a check of its own" &&
  ok "the second guard says the check it shares, naming the first's configuration" ||
  bad "the second guard says the check it shares: $(journalctl -u orvex@ttyKITCHEN2 --since "$since" --no-pager -o cat | tail -3; ls -la /run/orvex)"
systemctl stop orvex@ttyKITCHEN2
kill $sim2
rm -r /etc/orvex/ttyKITCHEN2.conf /etc/orvex/heartbeat-url /etc/systemd/system/orvex.service.d \
  /etc/systemd/system/orvex@.service.d
systemctl daemon-reload
systemctl restart orvex

# --- Every guard's log rotated: an instance's too ---------------------------
# This instance stays running and enabled into the removal below.
orvex-node-sim --link /dev/ttyKITCHEN3 --scenario calm --duration 900 >/tmp/sim3.log 2>&1 &
sim3=$!
wait_for 10 test -L /dev/ttyKITCHEN3
sed 's|^\( *MAIL = \).*|\1"cook@example.org";\n    DEVICE = "/dev/ttyKITCHEN3";|' $conf >/etc/orvex/ttyKITCHEN3.conf
check "orvex@ttyKITCHEN3 enabled and started" systemctl enable --now orvex@ttyKITCHEN3
ilog=/var/lib/orvex-ttyKITCHEN3/orvex.log
instance_logs() { # the instance's (new) log grows
  local before
  before=$(stat -c %s $ilog 2>/dev/null || echo 0)
  wait_for 20 sh -c "[ \"\$(stat -c %s $ilog 2>/dev/null || echo 0)\" -gt $before ]"
}
check "the instance logs" instance_logs
logrotate -f /etc/logrotate.d/orvex
check "logrotate rotates the instance's log" test -f $ilog.1
wait_for 10 test -f $ilog && ok "... its own unit reloaded: the instance makes its new log" ||
  bad "... its own unit reloaded: the instance makes its new log"
check "... which grows" instance_logs
iprocs=$(cat /sys/fs/cgroup/system.slice/system-orvex.slice/orvex@ttyKITCHEN3.service/cgroup.procs 2>/dev/null)
held=$(for p in $iprocs; do ls -l /proc/"$p"/fd; done 2>/dev/null | grep -c 'orvex.log.1')
[ -n "$iprocs" ] && [ "$held" = 0 ] && ok "... and no process of it holds the old log" ||
  bad "... and no process of it holds the old log (processes: $iprocs; held: $held)"
check "orvex.service's log rotated with it" test -f $log.1
wait_for 10 test -f $log && ok "... and orvex.service made its new log" ||
  bad "... and orvex.service made its new log"

# --- Upgrade, removal, purge -----------------------------------------------
ipid=$(main_pid orvex@ttyKITCHEN3)
check "the package installs over itself" apt-get install -y -q --reinstall "$deb"
check "... and the guard runs again" systemctl is-active orvex
grep -q 'MAIL = "cook@example.org"' $conf && ok "... with the owner's configuration" ||
  bad "... with the owner's configuration"
wait_for 20 sh -c "systemctl is-active orvex@ttyKITCHEN3 && [ \"\$(systemctl show -p MainPID --value orvex@ttyKITCHEN3)\" != $ipid ]" &&
  ok "... and the running instance restarted on the new programs" ||
  bad "... and the running instance restarted on the new programs"
apt-get remove -y -q orvex >/tmp/remove.log 2>&1 && ok "the package removes" ||
  bad "the package removes: $(tail -3 /tmp/remove.log)"
check "... every guard stopped, the instance's too" sh -c '! pgrep -x orvex && ! pgrep -x orvex-timer'
check "... the instance is stopped" sh -c '! systemctl is-active orvex@ttyKITCHEN3'
check "... orvex-web is stopped" sh -c '! systemctl is-active orvex-web && ! pgrep -x orvex-web'
check "... the bridge is stopped" sh -c '! systemctl is-active orvex-bridge && ! pgrep -x orvex-bridge'
links=$(find /etc/systemd/system \( -path '*.wants/orvex@*' -o -path '*.requires/orvex@*' \) 2>/dev/null)
[ -z "$links" ] && ok "... and disabled: no link of it left" || bad "... and disabled: no link of it left: $links"
grep -q "orvex: stopped and disabled orvex@ttyKITCHEN3.service" /tmp/remove.log &&
  ok "... which removal says" || bad "... which removal says: $(tail -3 /tmp/remove.log)"
check "... the configuration stays" test -f $conf
check "... the instance's configuration stays" test -f /etc/orvex/ttyKITCHEN3.conf
stop_sim
kill $sim3 2>/dev/null
wait $sim3 2>/dev/null
apt-get purge -y -q orvex >/tmp/purge.log 2>&1 && ok "the package purges" ||
  bad "the package purges: $(tail -3 /tmp/purge.log)"
grep -q "orvex: purged; kept what you made yourself: /etc/orvex/ttyKITCHEN3.conf" /tmp/purge.log &&
  ok "... saying what it keeps of the owner's" || bad "... saying what it keeps: $(tail -3 /tmp/purge.log)"
check "... nothing of it runs" sh -c '! pgrep -x orvex && ! pgrep -x orvex-timer && ! pgrep -x orvex-web'
check "... the group orvex-watch is gone" sh -c '! getent group orvex-watch'
check "... the user orvex-bridge is gone" sh -c '! getent passwd orvex-bridge'
dangling=$(find /etc/systemd /lib/systemd -xtype l -name 'orvex*' 2>/dev/null)
[ -z "$dangling" ] && ok "... no dangling unit link" || bad "... no dangling unit link: $dangling"
snapshot >/tmp/after
# What the README says purge keeps: the owner's own files in /etc/orvex.
diff /tmp/before /tmp/after | grep '^[<>]' >/tmp/left
printf '> /etc/orvex\n> /etc/orvex/ttyKITCHEN3.conf\n' | diff - /tmp/left >/dev/null &&
  ok "purged, the machine is as before but for the instance's configuration" ||
  bad "purged, the machine is as before but for the instance's configuration: $(head -5 /tmp/left)"
rm -r /etc/orvex

# A new installation, once more: its first start fails (no address), and
# apt says so in orvex's words, not deb-systemd-invoke's.
apt-get install -y -q "$deb" >/tmp/install.log 2>&1 && ok "installed anew" ||
  bad "installed anew: $(tail -3 /tmp/install.log)"
! grep -q "Could not execute systemctl" /tmp/install.log &&
  grep -q "orvex: orvex.service is not running; 'systemctl status orvex' says why (after a new installation: set the address for the alerts, MAIL, in /etc/orvex/orvex.conf, then systemctl restart orvex)" \
    /tmp/install.log && ok "... the failed first start said plainly" ||
  bad "... the failed first start said plainly: $(grep -i -e systemctl -e orvex: /tmp/install.log | head -3)"
check "... and purged again" apt-get purge -y -q orvex
snapshot >/tmp/after
diff /tmp/before /tmp/after >/tmp/left && ok "purged, the machine is as before" ||
  bad "purged, the machine is as before: $(head -5 /tmp/left)"

echo "$failed failed"
exit $failed
