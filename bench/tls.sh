#!/usr/bin/env bash
# TLS logins end to end at concurrency 1 and 16, side by side in one run:
#   ukesud (04 'S', handshake, login block and 00 01 inside TLS, close notifications,
#   then the engine's greeting in plain), the floor bench-floor-tls doing the same with
#   bare OpenSSL calls, and stunnel running the same engine per connection (the whole
#   connection in TLS, no verdict). All use the service's default RSA 2048 pair; every
#   handshake is a full one (no session reuse). Every subject sends with TCP_NODELAY, the
#   service's default.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_enter_sandbox "$0" "$@"

work=/tmp/bench-tls
mkdir -p "$work"
engine=$(bench_bin ukesu-demo-engine)
cert=$UKESUD_CERT_DIR/server-cert.pem
key=$UKESUD_CERT_DIR/server-key.pem
stunnel=$(type -P stunnel4 || type -P stunnel || true)

subjects=(kesu floor)
[[ -n $stunnel ]] && subjects+=(stunnel)
declare -A port name args pid
name=([kesu]="ukesud TLS" [floor]="floor (bare OpenSSL)" [stunnel]="stunnel inetd (peer)")
for s in "${subjects[@]}"; do bench_port; port[$s]=$BENCH_PORT; args[$s]="-protocol=kesu -tls"; done
args[stunnel]="-protocol=inetd -tls"

bench_login_service "$work" benchtls "${port[kesu]}" "AuthenticationMethod = Kesu-User"
bench_start "$work/kesu.out" "$(bench_bin ukesud)" "$work/benchtls"
pid[kesu]=$BENCH_PID
bench_wait_listen "${port[kesu]}" "$BENCH_PID" || bench_die "ukesud did not start: $(cat "$work/kesu.out")"
bench_start "$work/floor.out" "$(bench_gen bench-floor-tls)" "${port[floor]}" "$engine" "$cert" "$key"
pid[floor]=$BENCH_PID
bench_wait_listen "${port[floor]}" "$BENCH_PID" || bench_die "the TLS floor did not start: $(cat "$work/floor.out")"
if [[ -n $stunnel ]]; then
    cat >"$work/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 4
socket = a:TCP_NODELAY=1
[bench]
accept = 127.0.0.1:${port[stunnel]}
cert = $cert
key = $key
exec = $engine
execArgs = ukesu-demo-engine -f=0
CONF
    bench_start "$work/stunnel.out" "$stunnel" "$work/stunnel.conf"
    pid[stunnel]=$BENCH_PID
    bench_wait_listen "${port[stunnel]}" "$BENCH_PID" || bench_die "stunnel did not start: $(cat "$work/stunnel.out")"
fi

for s in "${subjects[@]}"; do
    # shellcheck disable=SC2086
    bench_warm_login "${port[$s]}" ${args[$s]} || bench_die "${name[$s]} does not answer logins: $(cat "$work/$s.out" 2>/dev/null)"
done

echo "## TLS logins ($(date -u '+%Y-%m-%d %H:%M UTC'), $(bench_load_note))"
echo
declare -A rate p50 p99 med cpu faults medcpu medfaults
for conc in 1 16; do
    for ((r = 1; r <= BENCH_ROUNDS; r++)); do
        for s in "${subjects[@]}"; do
            # shellcheck disable=SC2086
            line=$(bench_tree_measure "${pid[$s]}" "$work/tree.csv" "$(bench_gen bench-login-load)" \
                   -port="${port[$s]}" -concurrency="$conc" -seconds="$BENCH_SECONDS" ${args[$s]} 2>"$work/gen.err") ||
                echo "warning: $s at concurrency $conc: $(tail -1 "$work/gen.err")" >&2
            read -r c f < <(bench_tree_per_login "$work/tree.csv" "$(bench_field "$line" logins)"; echo)
            [[ -n ${c:-} ]] && cpu[$s,$conc]+=" $c" faults[$s,$conc]+=" $f"
            rate[$s,$conc]+=" $(bench_field "$line" rate)"
            p50[$s,$conc]+=" $(bench_field "$line" p50_ms)"
            p99[$s,$conc]+=" $(bench_field "$line" p99_ms)"
        done
    done
done

echo "| subject | c=1 logins/s | c=1 p50 ms | c=1 p99 ms | c=16 logins/s | c=16 p50 ms | c=16 p99 ms |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for s in "${subjects[@]}"; do
    row="| ${name[$s]} "
    for conc in 1 16; do
        # shellcheck disable=SC2086
        med[$s,$conc]=$(bench_median ${rate[$s,$conc]})
        # shellcheck disable=SC2086
        row+="| ${med[$s,$conc]} | $(bench_median ${p50[$s,$conc]}) | $(bench_median ${p99[$s,$conc]}) "
    done
    echo "$row|"
done
echo
if [[ -n ${cpu[kesu,1]:-} ]]; then
    bench_tree_table "${subjects[@]}"
    echo
    echo "Tree CPU per login, ukesud / floor: $(bench_ratio "${medcpu[kesu,1]}" "${medcpu[floor,1]}") (c=1)," \
         "$(bench_ratio "${medcpu[kesu,16]}" "${medcpu[floor,16]}") (c=16)."
    echo
fi
echo "| ratio (logins/s) | c=1 | c=16 | target | met |"
echo "|---|---:|---:|---|---|"
for peer in floor stunnel; do
    [[ -n ${med[$peer,1]:-} && ${med[$peer,1]} != 0 ]] || continue
    factor=0.97 target=">= 0.97"
    [[ $peer == stunnel ]] && factor=1.0 target=">= 1"
    met=yes
    for c in 1 16; do [[ $(bench_meets "${med[kesu,$c]}" "${med[$peer,$c]}" "$factor") == yes ]] || met=no; done
    echo "| ukesud / ${name[$peer]} | $(bench_ratio "${med[kesu,1]}" "${med[$peer,1]}") |" \
         "$(bench_ratio "${med[kesu,16]}" "${med[$peer,16]}") | $target | $met |"
done
[[ -n $stunnel ]] || echo "stunnel is not installed: no peer column."
echo
echo "Rounds: $BENCH_ROUNDS x ${BENCH_SECONDS}s per subject and concurrency, alternating; medians over rounds."
