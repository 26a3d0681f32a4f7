#!/usr/bin/env bash
# deb_installed.sh DEB   (inside tests/system/sandbox-run, which deb_test.sh uses)
#
# Installs the package with dpkg as an administrator would and checks what its maintainer scripts do: the
# default TLS pair made at install and never replaced, the log folder, a service installed from the package
# (and one that authenticates through the packaged PAM stack) left alone (same process, no init tool called) when the package is upgraded, the packaged logrotate file
# rotating that service's log while it runs, and what removal and purge keep. The sandbox's overlays take
# every file dpkg writes, its database included.
set -euo pipefail
[[ -n "${UKESU_SANDBOX:-}" ]] || { echo "run through tests/system/sandbox-run" >&2; exit 2; }
deb=$1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cert=$UKESUD_CERT_DIR/server-cert.pem
key=$UKESUD_CERT_DIR/server-key.pem
logs=/var/log/ukesud
# The services' directories: in the sandbox's own staging area, never the host's /srv.
srv=/mnt/sbx/srv

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
fingerprint() { openssl x509 -noout -fingerprint -sha256 -in "$cert" 2>/dev/null || true; }
dpkg_do() { # what args...
    local what=$1
    shift
    dpkg --no-triggers "$@" >"/tmp/dpkg.out" 2>&1 || { fail "dpkg $what: $(cat /tmp/dpkg.out)"; return 1; }
}

# A host without a pair gets one at install, made by the program: the host's names, not an authority.
rm -rf -- "$UKESUD_CERT_DIR"
dpkg_do install -i "$deb"
[[ -x /usr/sbin/ukesud && -L /usr/bin/ukesud ]] || fail "ukesud is not installed in /usr/sbin with its /usr/bin link"
[[ $(stat -c '%a %U' "$key" 2>/dev/null) == "600 root" ]] || fail "the key is not root's with mode 0600: $(ls -l "$key" 2>&1)"
ext=$(openssl x509 -noout -ext basicConstraints,subjectAltName -in "$cert" 2>&1) || true
for part in CA:FALSE DNS:localhost "IP Address:127.0.0.1"; do
    [[ $ext == *"$part"* ]] || fail "the installed certificate lacks $part: $ext"
done
host=$(hostname)
[[ $host == localhost || $ext == *"DNS:$host"* ]] || fail "the installed certificate does not name the host $host: $ext"
[[ $(stat -c '%a %U %G' "$logs" 2>/dev/null) == "750 root adm" ]] || fail "$logs: $(ls -ld "$logs" 2>&1)"
first=$(fingerprint)

# A service installed from the package logs where the logrotate file looks, by default, to a log only root reads.
port=24100
while [[ -n $(ss -Hltn "sport = :$port") ]]; do port=$((port + 1)); done
mkdir -p "$srv/pkgsvc"
(cd "$srv/pkgsvc" && ukesud -install -name=pkgsvc -port=$port -engine=/usr/bin/ukesu-demo-engine -AM=Kesu-User \
    "-ImpersonateUser=NamedUser(nobody)" DB_PASSWORD=pa55word) >/tmp/install.out 2>&1 ||
    fail "ukesud -install: $(cat /tmp/install.out)"
login() { UKESU_PASSWORD=secret timeout 20 ukesu-login 127.0.0.1 "$port" "$1" </dev/null 2>&1; }
for _ in $(seq 50); do [[ -n $(ss -Hltn "sport = :$port") ]] && break; sleep 0.1; done
[[ $(login alice) == *"Hello alice, this is the ukesud demo engine"* ]] || fail "no login through the installed service"
for f in "$logs/pkgsvc.log" "$srv/pkgsvc/pkgsvc.env"; do
    [[ $(stat -c '%a %U' "$f" 2>/dev/null) == "600 root" ]] || fail "$f is not root's alone: $(ls -l "$f" 2>&1)"
done
grep -q 'DB_PASSWORD=\*\*\*\*\*\*\*\*' "$logs/pkgsvc.log" && ! grep -q pa55word "$logs/pkgsvc.log" ||
    fail "the service log shows the engine environment's values"
pid=$(cat /var/run/pkgsvc.pid 2>/dev/null || true)
[[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || fail "the installed service does not run"

# A service of the PAM method, through the packaged stack and the host's own common-* files: the engine runs
# as the account that logged in.
[[ -f /etc/pam.d/ukesud ]] || fail "no PAM stack /etc/pam.d/ukesud"
pamport=$((port + 1))
while [[ -n $(ss -Hltn "sport = :$pamport") ]]; do pamport=$((pamport + 1)); done
mkdir -p "$srv/pamsvc"
(cd "$srv/pamsvc" && ukesud -install -name=pamsvc -port=$pamport -engine=/usr/bin/ukesu-demo-engine -AM=PAM \
    -LogDirectory=$logs) >/tmp/install.out 2>&1 || fail "ukesud -install -AM=PAM: $(cat /tmp/install.out)"
for _ in $(seq 50); do [[ -n $(ss -Hltn "sport = :$pamport") ]] && break; sleep 0.1; done
pamlogin() { UKESU_PASSWORD=$2 timeout 20 ukesu-login 127.0.0.1 "$pamport" "$1" </dev/null 2>&1; }
out=$(pamlogin alice alice-secret)
[[ $out == *"Hello alice, this is the ukesud demo engine"* && $out == *"UID 2001 2001 2001"* ]] ||
    fail "no PAM login through the packaged stack: $out $(cat "$logs/pamsvc.log")"
[[ $(pamlogin alice wrong) == *"Given password doesn't match account's password"* ]] ||
    fail "a wrong password through the packaged stack: $(pamlogin alice wrong)"
# Accounts past their expiry date or their password's: the client reads the OS-User method's texts, which
# Debian's common-account alone would turn into the account policy's refusal.
today=$(( $(date +%s) / 86400 ))
chage -E 1 bob
[[ $(pamlogin bob bob-secret) == *"Password expired (account expired)"* ]] ||
    fail "an expired account through the packaged stack: $(pamlogin bob bob-secret)"
chage -E -1 -d $((today - 100)) -M 90 -I 5 bob
[[ $(pamlogin bob bob-secret) == *"Password expired (failed to change password"* ]] ||
    fail "an aged-out password through the packaged stack: $(pamlogin bob bob-secret)"
chage -d 0 -M 99999 -I -1 bob
[[ $(pamlogin bob bob-secret) == *"Password expired (must be changed)"* ]] ||
    fail "a password that must be changed through the packaged stack: $(pamlogin bob bob-secret)"
chage -d "$today" bob
[[ $(pamlogin bob bob-secret) == *"Hello bob,"* ]] || fail "bob's login once his account is sound again"
(cd "$srv/pamsvc" && ukesud -remove -name=pamsvc) >/tmp/remove.out 2>&1 || fail "ukesud -remove: $(cat /tmp/remove.out)"

# An upgrade leaves the running service and the pair alone and calls no init tool.
: >"$SANDBOX_TOOL_LOG"
dpkg_do upgrade -i "$deb"
[[ ! -s "$SANDBOX_TOOL_LOG" ]] || fail "the upgrade called init tools: $(cat "$SANDBOX_TOOL_LOG")"
[[ $(cat /var/run/pkgsvc.pid 2>/dev/null) == "$pid" ]] && kill -0 "$pid" 2>/dev/null ||
    fail "the service was restarted or stopped by the upgrade"
[[ $(fingerprint) == "$first" ]] || fail "the upgrade replaced the default pair"

# logrotate with the packaged file, while the service runs: the old lines move to .1, new ones start the
# emptied log from its first byte (the service appends; no hole of NULs where the old lines were).
logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/ukesud 2>/tmp/logrotate.err ||
    fail "logrotate: $(cat /tmp/logrotate.err)"
grep -q 'user     alice' "$logs/pkgsvc.log.1" 2>/dev/null || fail "the rotated log lacks the first login"
[[ $(stat -c '%a' "$logs/pkgsvc.log.1") == 600 ]] || fail "the rotated log is readable by others: $(ls -l "$logs/pkgsvc.log.1")"
[[ $(login bob) == *"Hello bob,"* ]] || fail "no login after the rotation"
log=$(tr '\0' '@' <"$logs/pkgsvc.log")
[[ $log == *"user     bob"* && $log != *alice* && $log != @* ]] ||
    fail "the service log after the rotation: $(head -c 200 <<<"$log")"
[[ $(cat /var/run/pkgsvc.pid) == "$pid" ]] || fail "the rotation restarted the service"

# Removal with the service still installed: dpkg names it and what stops working with the program, the
# service runs on, and neither removal nor purge takes the pair it uses.
dpkg_do remove -r ukesud
for part in "pkgsvc (files in $srv/pkgsvc/, running as process $pid)" "ukesud -remove -name=NAME" "(the status action ends with 127)"; do
    grep -qF -- "$part" /tmp/dpkg.out || fail "the removal did not say: $part ($(cat /tmp/dpkg.out))"
done
[[ ! -e /usr/sbin/ukesud && ! -e /usr/bin/ukesud ]] || fail "the programs outlive the removal"
kill -0 "$pid" 2>/dev/null || fail "the removal stopped the service"
[[ -f /etc/logrotate.d/ukesud && $(fingerprint) == "$first" ]] || fail "the removal took the configuration"
dpkg_do purge -P ukesud
grep -qF "keeping the default TLS pair" /tmp/dpkg.out || fail "the purge did not say why it keeps the pair: $(cat /tmp/dpkg.out)"
[[ ! -e /etc/logrotate.d/ukesud && $(fingerprint) == "$first" ]] || fail "the purge took the pair an installed service uses"
# Installed again: the same pair, which clients that trust it verify the running service with.
dpkg_do reinstall -i "$deb"
[[ $(fingerprint) == "$first" ]] || fail "the reinstall replaced the pair"
tls=$(UKESU_PASSWORD=secret timeout 20 ukesu-login -tls "-cafile=$cert" -servername=localhost 127.0.0.1 "$port" carol </dev/null 2>&1) || true
[[ $tls == *"Hello carol,"* ]] || fail "no TLS login against the pair on disk after the reinstall: $tls"

# Without services, removal keeps the configuration (logrotate file, pair); purge takes the package's own,
# never the records.
(cd "$srv/pkgsvc" && ukesud -remove -name=pkgsvc) >/tmp/remove.out 2>&1 || fail "ukesud -remove: $(cat /tmp/remove.out)"
dpkg_do remove -r ukesud
grep -qF "stay installed" /tmp/dpkg.out && fail "the removal lists services that are gone: $(cat /tmp/dpkg.out)"
[[ ! -e /usr/sbin/ukesud && ! -e /usr/bin/ukesud ]] || fail "the programs outlive the removal"
[[ -f /etc/logrotate.d/ukesud && -f /etc/pam.d/ukesud && $(fingerprint) == "$first" ]] ||
    fail "the removal took the configuration"
dpkg_do purge -P ukesud
[[ ! -e /etc/logrotate.d/ukesud && ! -e /etc/pam.d/ukesud && ! -e "$cert" && ! -e "$key" ]] ||
    fail "the purge left configuration behind"
[[ -f "$logs/pkgsvc.log" ]] || fail "the purge deleted a service log"

# A pair already in place is never replaced by an install.
"$UKESU_BIN_DIR/ukesud" -makecert >/dev/null 2>&1
own=$(fingerprint)
dpkg_do reinstall -i "$deb"
[[ $(fingerprint) == "$own" ]] || fail "the install replaced an existing pair"

((failures == 0)) || exit 1
echo "dpkg: install, upgrade with a running service, logrotate, removal and purge with and without services, reinstall checked"
