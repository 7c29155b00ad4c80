# shellcheck shell=bash
# Sourced: loopback ports.

# Whether something accepts TCP connections on 127.0.0.1:PORT right now.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 10 s until something accepts connections on 127.0.0.1:PORT.
wait_port() {
  for _ in $(seq 1 100); do
    port_busy "$1" && return 0
    sleep 0.1
  done
  return 1
}

# Prints a TCP port nobody listens on right now, on loopback. It is taken
# below the range the system hands out to outgoing connections: a port that
# some client connection holds at the moment cannot be bound by a listener,
# and with thousands of connections open at once (or many tests connecting
# side by side) that happens.
free_port() {
  local p low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=50000
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! port_busy "$p"; then echo "$p"; return; fi
  done
  return 1
}
