#!/bin/sh
# The soak's stand-in for vpnc-script: many clients share one namespace, so
# each tunnel gets a routing table of its own, chosen by the source address
# its traffic is bound to, instead of the default route. Writes what
# openconnect handed over to $E2E_OUT.<reason>.
env | grep -E '^(INTERNAL_IP4_|TUNDEV=|reason=)' | sort > "$E2E_OUT.$reason.tmp"
table=$((1000 + ${INTERNAL_IP4_ADDRESS##*.}))
case "$reason" in
  connect)
    ip link set dev "$TUNDEV" up mtu "${INTERNAL_IP4_MTU:-1400}"
    ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
    # A killed client leaves its rule behind; its address may come back.
    while ip rule del from "$INTERNAL_IP4_ADDRESS" 2>/dev/null; do :; done
    ip rule add from "$INTERNAL_IP4_ADDRESS" table "$table"
    ip route replace default dev "$TUNDEV" table "$table"
    ;;
  disconnect)
    while ip rule del from "$INTERNAL_IP4_ADDRESS" 2>/dev/null; do :; done
    ;;
esac
mv "$E2E_OUT.$reason.tmp" "$E2E_OUT.$reason"
exit 0
