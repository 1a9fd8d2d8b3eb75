#!/usr/bin/env bash
# An upgrade under a real systemd, from a package of before to this one, of a
# board set up as an earlier README said: HEARTBEAT in the shipped
# orvex.conf (0644). The guard of before pings with it; after the upgrade
# the guard still watches the kitchen, its heartbeat off, and the journal
# and orvexctl status say why. Its PUSH, with the README's token as the
# guard unit's credential, goes on with no edit: after the upgrade through
# orvex-bridge, which the guard gives its channels.
#   upgrade.sh OLD_DEB NEW_DEB   (run by upgrade_test.sh as root inside the container)
# Each check prints "ok: ..." or "FAILED: ..."; the exit status is the number
# of failed checks (0: all held).
set -u
old=$1 new=$2
failed=0
ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
wait_for() { # wait_for SECONDS CMD...: poll CMD until it succeeds
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
main_pid() { systemctl show -p MainPID --value orvex; }
conf=/etc/orvex/orvex.conf
log=/var/lib/orvex/orvex.log

apt-get install -y -q "$old" >/tmp/install.log 2>&1 && ok "the package of before installs" ||
  bad "the package of before installs: $(tail -3 /tmp/install.log)"
# The watcher: a script, as socat's own parsing would take a \n in its
# address for a line of the command.
: >/tmp/pings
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
# As that README had it, in the shipped file; a ping an hour, so that every
# ping after the first is the new guard's.
sed -i 's/^\( *MAIL = \).*/\1"cook@example.org";/' $conf
sed -i 's|^\( *MAIL = .*\)$|\1\n    HEARTBEAT = "http://127.0.0.1:8097/ping-check";\n    HEARTBEAT_SECONDS = 3600;\n    PUSH = "http://127.0.0.1:8097/kitchen-alerts";|' $conf
install -m 0600 /dev/null /etc/orvex/push-token
echo "tk_before_the_bridge" >/etc/orvex/push-token
mkdir -p /etc/systemd/system/orvex.service.d
printf '[Service]\nLoadCredential=push-token:/etc/orvex/push-token\n' \
  >/etc/systemd/system/orvex.service.d/credentials.conf
systemctl daemon-reload
[ "$(stat -c %a $conf)" = 644 ] && ok "orvex.conf is the shipped 0644" || bad "orvex.conf is the shipped 0644"
orvex-node-sim --link /dev/serial0 --scenario calm --duration 900 >/tmp/sim.log 2>&1 &
wait_for 10 test -L /dev/serial0
systemctl reset-failed orvex 2>/dev/null
systemctl restart orvex
wait_for 30 grep -q '^GET /ping-check HTTP' /tmp/pings &&
  ok "the guard of before runs and pings with the HEARTBEAT of the shipped orvex.conf" ||
  bad "the guard of before runs and pings: $(systemctl is-active orvex); $(journalctl -u orvex --no-pager -o cat | tail -3)"
before=$(main_pid)
: >/tmp/pings
since=$(date '+%Y-%m-%d %H:%M:%S')
# The owner keeps the orvex.conf they changed, as dpkg asks.
dpkg --force-confold -i "$new" >/tmp/upgrade.log 2>&1 && ok "the new package installs over it" ||
  bad "the new package installs over it: $(tail -3 /tmp/upgrade.log)"
grep -q 'orvex: ' /tmp/upgrade.log && bad "... and says a failure: $(grep 'orvex: ' /tmp/upgrade.log)" ||
  ok "... and says no failure"
wait_for 20 sh -c "systemctl is-active orvex && [ \"\$(systemctl show -p MainPID --value orvex)\" != $before ]" &&
  ok "the guard runs after the upgrade, on the new programs" ||
  bad "the guard runs after the upgrade, on the new programs: $(systemctl is-active orvex); $(journalctl -u orvex --since "$since" --no-pager -o cat | tail -3)"
size=$(stat -c %s $log)
wait_for 20 sh -c "[ \$(stat -c %s $log) -gt $size ]" && ok "... and logs the node's readings" ||
  bad "... and logs the node's readings"
exposed="^orvex.conf: HEARTBEAT stands in a file that group or others may read (mode 0644): .* as the credential heartbeat-url, .*LoadCredential=heartbeat-url:/etc/orvex/heartbeat-url"
journalctl -u orvex --since "$since" --no-pager -o cat -p err | grep -q "$exposed" &&
  ok "the journal says at error priority why the heartbeat is off, and the credential's way" ||
  bad "the journal says at error priority why the heartbeat is off: $(journalctl -u orvex --since "$since" --no-pager -o cat | tail -3)"
journalctl -u orvex --since "$since" --no-pager -o cat | grep -q ping-check &&
  bad "... never the URL" || ok "... never the URL"
orvexctl status >/tmp/status.out 2>&1
status=$?
[ $status = 2 ] && grep -q '^heartbeat:   OFF, to 127.0.0.1:8097: HEARTBEAT stands in a file that group or others may read (mode 0644)' /tmp/status.out &&
  ok "orvexctl status shows the heartbeat off, exit 2" ||
  bad "orvexctl status shows the heartbeat off, exit 2 (exit $status): $(cat /tmp/status.out)"
[ ! -s /tmp/pings ] && ok "the new guard sends no ping with the exposed URL" ||
  bad "the new guard sends no ping with the exposed URL: $(cat /tmp/pings)"
[ -z "$(journalctl -u 'orvex-failed@*' --since "$since" --no-pager -o cat)" ] &&
  ok "no mail that the unit failed" ||
  bad "no mail that the unit failed: $(journalctl -u 'orvex-failed@*' --since "$since" --no-pager -o cat | tail -2)"
# The push as configured before: through the bridge now, its token the
# guard unit's credential still, nothing edited.
wait_for 20 systemctl is-active orvex-bridge && ok "orvex-bridge runs beside the upgraded guard" ||
  bad "orvex-bridge runs beside the upgraded guard: $(journalctl -u orvex-bridge --no-pager -o cat | tail -3)"
: >/tmp/pings
orvexctl test >/tmp/test.out 2>&1
grep -q '^POST /kitchen-alerts HTTP' /tmp/pings && grep -qx 'Authorization: Bearer tk_before_the_bridge' /tmp/pings &&
  ok "the push of before goes on, with its credential's token, through the bridge" ||
  bad "the push of before goes on through the bridge: $(cat /tmp/test.out /tmp/pings | tail -5)"
grep -q '^push: handed to the push server' /tmp/test.out && ok "... and orvexctl test says so" ||
  bad "... and orvexctl test says so: $(cat /tmp/test.out)"
echo "$failed failed"
exit $failed
