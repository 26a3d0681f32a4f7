#!/usr/bin/env bash
# Installs what is missing, builds, and runs a demo service in the foreground:
#   scripts/demo.sh          the login service examples/demo with the demo engine (port 8060)
#   scripts/demo.sh audit    the log monitor examples/audit (port 8070)
# PORT=N picks the port (default the example's, or the next free one); BUILD_DIR as for scripts/build.sh.
# Ctrl-C stops the service.
set -euo pipefail
cd "$(dirname "$0")/.."
example=${1:-demo}
if [[ ! "$example" =~ ^[A-Za-z0-9_-]+$ || ! -f "examples/$example/$example.ini" ]]; then
    echo "usage: scripts/demo.sh [demo|audit]" >&2
    exit 2
fi
if [[ $(id -u) != 0 ]]; then
    echo "scripts/demo.sh runs the service as root (it writes /var/run and /etc/ukesud): use sudo" >&2
    exit 1
fi
scripts/deps.sh
export BUILD_DIR=${BUILD_DIR:-build}
# The programs alone: the tests and benchmarks are scripts/test.sh's business.
BUILD_TARGET=programs scripts/build.sh
build=$(cd "$BUILD_DIR" && pwd)
for program in ukesud ukesu-login ukesu-demo-engine; do
    [[ -x "$build/$program" ]] || { echo "missing $build/$program after the build" >&2; exit 1; }
done

# The default TLS pair, made once per installation by the program itself, as -install makes it (never replaced).
cert_dir=$(sed -n 's/^UKESUD_CERT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
cert_dir=${cert_dir:-/etc/ukesud}
"$build/ukesud" -makecert

in_use() { [[ -n $(ss -Hltn "sport = :$1") ]]; }
example_port=$(sed -n 's/^SockPort *= *\([0-9]*\).*/\1/p' "examples/$example/$example.ini")
port=${PORT:-${example_port:-8060}}
if [[ -z "${PORT:-}" ]]; then
    while in_use "$port"; do port=$((port + 1)); done
elif in_use "$port"; then
    echo "port $port is in use" >&2
    exit 1
fi

# The service directory: the example files beside the built programs, with this run's port and engine.
service_dir=$build/$example
mkdir -p "$service_dir"
sed -e "s|^SockPort *=.*|SockPort = $port|" -e "s|^KesuExecutable *=.*|KesuExecutable = $build/ukesu-demo-engine|" \
    "examples/$example/$example.ini" >"$service_dir/$example.ini"
[[ ! -f "examples/$example/$example.env" ]] || install -m 600 "examples/$example/$example.env" "$service_dir/$example.env"

# The commands below are shown ready to paste, whatever characters the paths hold.
shown_build=$(printf '%q' "$build")
shown_dir=$(printf '%q' "$service_dir")
shown_cert=$(printf '%q' "$cert_dir/server-cert.pem")

if grep -qi '^ServiceType *= *logmonitor' "$service_dir/$example.ini"; then
    cat <<INFO
Starting the demo log monitor on port $port (service directory $service_dir, log /tmp/$example.log).

  Send an audit event (\$(sequenceNumber) counts up, \$(logFilename) names the audit file):
      $shown_build/ukesu-logger $port '<event n="\$(sequenceNumber)">hello</event>'
  Read the audit file (the first free name of /tmp/kesulog0.xml, kesulog1.xml, ...):
      cat /tmp/kesulog*.xml
  Rotate to a new audit file:
      kill -USR1 \$(cat /var/run/$example.pid)

Press Ctrl-C to stop.
INFO
else
cat <<INFO
Starting the demo login service on port $port (service directory $service_dir, log /tmp/demo.log).
Note: it listens on every interface and accepts any user name and password.

  Log in (any user name, any password; the demo engine echoes what it received):
      UKESU_PASSWORD=secret $shown_build/ukesu-login 127.0.0.1 $port demo
  The same over TLS, checking the service's certificate:
      UKESU_PASSWORD=secret $shown_build/ukesu-login -tls -cafile=$shown_cert -servername=localhost 127.0.0.1 $port demo
  Status page:
      curl http://127.0.0.1:$port/
  Status query:
      $shown_build/ukesud -status $shown_dir/demo

Press Ctrl-C to stop.
INFO
fi

"$build/ukesud" "$service_dir/$example" &
service=$!
# The service rewrites its status file on SIGINT and ends on SIGTERM: turn Ctrl-C into the latter.
# A trap cuts `wait` short; waiting again yields the service's own status.
interrupted=0
trap 'interrupted=1; kill -TERM "$service" 2>/dev/null || true' INT TERM
while :; do
    interrupted=0
    wait "$service" && status=0 || status=$?
    ((interrupted)) || break
done
exit "$status"
