#!/usr/bin/env bash
# sandbox_host_test.sh BUILD_DIR
#
# sandbox-run on two awkward hosts at once: a checkout and build under /tmp, which the sandbox mounts afresh,
# and a host that already has a default TLS pair of its own (one left by the demo). The awkward host is made
# in a private mount namespace of this script (tmpfs over /tmp, an overlay over /etc): the real one never
# changes.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[[ $(id -u) == 0 ]] || { echo "must run as root" >&2; exit 1; }

if [[ -z "${SANDBOX_HOST_TEST_INSIDE:-}" ]]; then
    export SANDBOX_HOST_TEST_INSIDE=1
    exec unshare -m --propagation private -- "$0" "$@"
fi
[[ $(readlink /proc/self/ns/mnt) != $(readlink /proc/$PPID/ns/mnt) ]] || { echo "not in a namespace" >&2; exit 1; }
unset SANDBOX_HOST_TEST_INSIDE

cert_dir=$(sed -n 's/^UKESUD_CERT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
cert_dir=${cert_dir:-/etc/ukesud}
[[ $cert_dir == /etc/?* ]] || { echo "skipped: the build keeps its pair in $cert_dir, not under /etc"; exit 0; }

# The host: a checkout in /tmp with the sandbox, a probe and the built programs; a stray pair in /etc.
# What is copied there is staged first, since this very checkout may lie in /tmp.
mount -t tmpfs host-stage /mnt
mkdir -p /mnt/co/tests/system /mnt/co/build/tests
cp "$here/sandbox-run" /mnt/co/tests/system/
for f in "$build"/*; do [[ -f $f && -x $f ]] && cp "$f" /mnt/co/build/; done
cp "$build/CMakeCache.txt" /mnt/co/build/
mount -t tmpfs host-tmp /tmp
co=/tmp/checkout
cp -a /mnt/co "$co"
mkdir -p /tmp/etc-upper /tmp/etc-work
# The sandbox stacks its own overlay on this one; a host whose /etc is an overlay already (a container's
# root) would make that one layer more than the kernel stacks.
if [[ $(findmnt -no FSTYPE --target /etc) == overlay ]]; then
    echo "skipped: /etc is an overlay already"
    exit 77
fi
mount -t overlay host-etc -o lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work /etc
mkdir -p "$cert_dir"
echo stray >"$cert_dir/server-cert.pem"
echo stray >"$cert_dir/server-key.pem"

cat >"$co/build/tests/probe.sh" <<'PROBE'
#!/usr/bin/env bash
fail=0
no() { echo "FAIL: $*" >&2; fail=1; }
[[ -r /tmp/checkout/build/CMakeCache.txt ]] || no "the build under /tmp is gone inside the sandbox"
[[ $(ls -A /tmp) == checkout ]] || no "the sandbox's /tmp holds more than the checkout: $(ls -A /tmp)"
[[ $(cat "$UKESUD_CERT_DIR/server-cert.pem") != stray ]] || no "the host's own pair is in the sandbox"
openssl x509 -noout -ext basicConstraints -in "$UKESUD_CERT_DIR/server-cert.pem" 2>&1 | grep -q CA:FALSE ||
    no "the sandbox's pair is not the program's"
# Tests move the folder aside and back; an overlay refuses that for a folder of its lower layer.
perl -e 'rename($ARGV[0], "$ARGV[0].aside") && rename("$ARGV[0].aside", $ARGV[0]) or die "$!\n"' "$UKESUD_CERT_DIR" ||
    no "the pair's folder cannot be moved"
exit $fail
PROBE
chmod 0755 "$co/build/tests/probe.sh"

"$co/tests/system/sandbox-run" "$co/build/tests/probe.sh"
[[ $(cat "$cert_dir/server-cert.pem") == stray ]] || { echo "FAIL: the host's pair changed" >&2; exit 1; }
echo "sandbox-run on a host with a checkout in /tmp and a pair of its own: checked"
