# Sourced: free_port prints a TCP port nobody listens on right now, on
# loopback. It is taken below the range the system hands out to outgoing
# connections: a port that some client connection holds at the moment cannot
# be bound by a listener, and with thousands of connections open at once
# (or many tests connecting side by side) that happens.
free_port() {
  local p low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=50000
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}
