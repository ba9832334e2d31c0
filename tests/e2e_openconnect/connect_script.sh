#!/bin/sh
# The e2e test's stand-in for vpnc-script: writes what openconnect handed
# over to $E2E_OUT.<reason> and sets up only the tunnel device and routes,
# never the resolver.
env | grep -E '^(INTERNAL_IP4_|CISCO_|TUNDEV=|VPNGATEWAY=|reason=)' | sort > "$E2E_OUT.$reason.tmp"
case "$reason" in
  connect)
    ip link set dev "$TUNDEV" up mtu "${INTERNAL_IP4_MTU:-1400}"
    ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
    n=${CISCO_SPLIT_INC:-0}
    if [ "$n" -eq 0 ]; then
      ip route add default dev "$TUNDEV"
    fi
    i=0
    while [ "$i" -lt "$n" ]; do
      eval addr=\$CISCO_SPLIT_INC_${i}_ADDR
      eval bits=\$CISCO_SPLIT_INC_${i}_MASKLEN
      ip route add "$addr/$bits" dev "$TUNDEV"
      i=$((i + 1))
    done
    ;;
esac
mv "$E2E_OUT.$reason.tmp" "$E2E_OUT.$reason"
exit 0
