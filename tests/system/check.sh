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
snapshot() { # the files a package may touch, less the package managers' own records
  find /etc /lib /usr /var/lib /var/spool -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/systemd -o \
       -path /var/lib/logrotate -o -path /var/spool/dma -o -path /etc/ld.so.cache \) -prune -o \
    -print | sort
}

# --- Installation --------------------------------------------------------
snapshot >/tmp/before
check "the package installs" apt-get install -y -q "$deb"
check "orvex.service is enabled" systemctl is-enabled orvex
# Installed before the node is wired and before the address is set: it
# fails once, says why, and does not loop.
wait_for 20 systemctl is-failed orvex && ok "without its device, the unit ends failed" ||
  bad "without its device, the unit ends failed (it is $(prop orvex ActiveState))"
sleep 6 # past RestartSec: no restart may follow
[ "$(prop orvex NRestarts)" = 0 ] && ok "no restart loop" || bad "no restart loop"
journalctl -u orvex --no-pager | grep -q "serial: cannot open /dev/serial0: No such file or directory" &&
  ok "the journal says the device is missing" || bad "the journal says the device is missing"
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
# What the guard itself said (dma logs under the unit too): only the
# refusals above and the link that went with the simulators.
journalctl _SYSTEMD_UNIT=orvex.service _COMM=orvex --no-pager -o cat | grep -v \
  -e '^serial: cannot open /dev/serial0: No such file or directory$' -e '^Unable to open device$' \
  -e '^orvex.conf: MAIL must be an address' -e '^serial: lost /dev/serial0: ' \
  -e '^serial: /dev/serial0 back after ' >/tmp/unexpected
[ ! -s /tmp/unexpected ] && ok "the journal holds nothing unexpected" ||
  bad "the journal holds nothing unexpected: $(head -5 /tmp/unexpected)"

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
kill -STOP "$old"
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

# How exposed the unit is, as systemd rates it on the live system.
systemd-analyze security orvex --no-pager | tail -1
exposure=$(systemd-analyze security orvex --no-pager | sed -n 's/.*Overall exposure level for orvex.service: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.7) }' && ok "exposure $exposure" ||
  bad "exposure $exposure above 1.7"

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

# --- A second kitchen: the template unit -------------------------------------
orvex-node-sim --link /dev/ttyKITCHEN2 --scenario calm --duration 600 >/tmp/sim2.log 2>&1 &
sim2=$!
wait_for 10 test -L /dev/ttyKITCHEN2
sed 's|^\( *MAIL = \).*|\1"cook@example.org";\n    DEVICE = "/dev/ttyKITCHEN2";|' $conf >/etc/orvex/ttyKITCHEN2.conf
check "orvex@ttyKITCHEN2 starts" systemctl start orvex@ttyKITCHEN2
wait_for 20 sh -c 'grep -q "Onboard temperature" /var/lib/orvex-ttyKITCHEN2/orvex.log' &&
  ok "the second guard logs its own link" || bad "the second guard logs its own link"
check "both guards run side by side (their own window flags)" \
  sh -c 'systemctl is-active orvex && systemctl is-active orvex@ttyKITCHEN2'
systemctl stop orvex@ttyKITCHEN2
kill $sim2
rm /etc/orvex/ttyKITCHEN2.conf

# --- Upgrade, removal, purge -----------------------------------------------
check "the package installs over itself" apt-get install -y -q --reinstall "$deb"
check "... and the guard runs again" systemctl is-active orvex
grep -q 'MAIL = "cook@example.org"' $conf && ok "... with the owner's configuration" ||
  bad "... with the owner's configuration"
check "the package removes" apt-get remove -y -q orvex
check "... the guard stopped" sh -c '! pgrep -x orvex && ! pgrep -x orvex-timer'
check "... the configuration stays" test -f $conf
stop_sim
check "the package purges" apt-get purge -y -q orvex
snapshot >/tmp/after
diff /tmp/before /tmp/after >/tmp/left && ok "purged, the machine is as before" ||
  bad "purged, the machine is as before: $(head -5 /tmp/left)"

echo "$failed failed"
exit $failed
