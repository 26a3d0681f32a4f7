#!/usr/bin/env bash
# deb_test.sh BUILD_DIR SOURCE_DIR
#
# Packs the build with CPack into BUILD_DIR/package-test, checks the package's fields and file list, and
# runs the packaged programs from a copy unpacked there with dpkg-deb -x: nothing is installed on the host.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$build/package-test
rm -rf -- "$work"
mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
debs=("$work"/ukesud_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one ukesud_*.deb in $work" >&2; exit 1; }
deb=${debs[0]}

# Control fields.
[[ $(dpkg-deb -f "$deb" Package) == ukesud ]] || fail "package name is not ukesud"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libssl3 libcrypt1; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends ($depends) lacks $dep"
done

# The file list: exactly these regular files, no more (in particular no key or certificate).
expected=(
    ./usr/bin/ukesud ./usr/bin/ukesu-login ./usr/bin/ukesu-logger ./usr/bin/ukesu-demo-engine
    ./usr/share/man/man8/ukesud.8 ./usr/share/man/man1/ukesu-login.1 ./usr/share/man/man1/ukesu-logger.1
    ./usr/share/doc/ukesud/README.md ./usr/share/doc/ukesud/admin-guide.md
    ./usr/share/doc/ukesud/protocol.md ./usr/share/doc/ukesud/engine-interface.md
)
while IFS= read -r f; do expected+=("./usr/share/ukesud/examples/${f#"$source/examples/"}"); done \
    < <(find "$source/examples" -type f)
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 ~ /^-/ {print $NF}' <<<"$listing" | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ "$actual" == "$want" ]] || fail "file list differs (- expected, + packaged):
$(diff <(echo "$want") <(echo "$actual") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')"
while read -r perms _ _ _ _ path; do
    case "$path" in
        ./usr/bin/*) [[ $perms == -rwxr-xr-x ]] || fail "$path has mode $perms" ;;
        *) [[ $perms == -rw-r--r-- ]] || fail "$path has mode $perms" ;;
    esac
done < <(awk '$1 ~ /^-/' <<<"$listing")

# The unpacked programs run.
root=$work/root
dpkg-deb -x "$deb" "$root"
out=$("$root/usr/bin/ukesud" 2>"$work/stderr") && status=0 || status=$?
[[ $status == 0 ]] || fail "ukesud without arguments ended with status $status"
[[ $(head -n 1 <<<"$out") == "Usage:" ]] || fail "ukesud's usage text does not begin with Usage:"
grep -qxF "$root/usr/bin/ukesud -install -name=name -displayName=name -port=port -engine=path -AM=method" <<<"$out" ||
    fail "ukesud's usage text lacks the -install line"
[[ ! -s "$work/stderr" ]] || fail "ukesud wrote to standard error: $(cat "$work/stderr")"
login_usage=$("$root/usr/bin/ukesu-login" -help) || fail "ukesu-login -help failed"
[[ $login_usage == "usage: ukesu-login "* ]] || fail "ukesu-login -help shows no usage"
logger_usage=$("$root/usr/bin/ukesu-logger" 2>&1) && fail "ukesu-logger without a port succeeded"
[[ $logger_usage == "usage: ukesu-logger "* ]] || fail "ukesu-logger shows no usage"

# The manual pages format without warnings.
if command -v groff >/dev/null; then
    for page in "$root"/usr/share/man/man*/*; do
        warnings=$(groff -t -man -Tutf8 -ww -z "$page" 2>&1)
        [[ -z "$warnings" ]] || fail "$(basename "$page"): $warnings"
    done
fi

((failures == 0)) || exit 1
echo "package $deb: fields, $(wc -l <<<"$actual") files, programs and manual pages checked"
