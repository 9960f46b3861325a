#!/usr/bin/env bash
# Gives the phone bridge of a running Wendle a stable https address, with Tailscale or with a named
# Cloudflare tunnel, and stores that address as the phone address ([phone] public_url) through the
# program's own settings request.
set -euo pipefail

me=scripts/phone-access.sh
usage() {
  cat <<EOF
usage: $me [tailscale | cloudflare HOSTNAME [TUNNEL]]

  tailscale   serve the bridge at this computer's name on your tailnet (the default when
              tailscale is installed)
  cloudflare  serve it at HOSTNAME, a name in your Cloudflare zone, through the named
              tunnel TUNNEL (default "wendle")

The address is stored as the phone address ([phone] public_url). The bridge's port is read from
running.json in the data home (TOLVET_HOME, else \$XDG_DATA_HOME/Tolvet, else
~/.local/share/Tolvet): start Wendle first (scripts/run).
EOF
}
say() { printf '%s\n' "$*"; }
fail() {
  printf '%s\n' "$*" >&2
  exit 1
}

install_hint() {
  cat >&2 <<'EOF'
Neither tailscale nor cloudflared is installed, so there is nothing to serve the bridge with.
Install one of them, then run this again:
  - Tailscale: https://tailscale.com/download/linux, then "sudo tailscale up"; your phone joins the
    same tailnet with the Tailscale app.
  - cloudflared: https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/,
    then "cloudflared tunnel login"; it needs a domain on Cloudflare.
EOF
  exit 1
}

mode=${1:-}
case "$mode" in
  -h | --help) usage; exit 0 ;;
  "")
    if command -v tailscale >/dev/null 2>&1; then
      mode=tailscale
    elif command -v cloudflared >/dev/null 2>&1; then
      say "cloudflared needs the address to serve, a name in your Cloudflare zone:" >&2
      fail "  $me cloudflare phone.example.com"
    else
      install_hint
    fi
    ;;
  tailscale)
    [ $# -eq 1 ] || { usage >&2; exit 2; }
    ;;
  cloudflare)
    [ $# -ge 2 ] && [ $# -le 3 ] || { usage >&2; exit 2; }
    ;;
  *) usage >&2; exit 2 ;;
esac

if [ -n "${TOLVET_HOME:-}" ]; then
  home=$TOLVET_HOME
else
  [ -n "${HOME:-}" ] || fail "HOME is not set, so the data home is unknown: set TOLVET_HOME."
  home=${XDG_DATA_HOME:-$HOME/.local/share}/Tolvet
fi
command -v python3 >/dev/null 2>&1 || fail "python3 is needed (scripts/setup installs it)."

# The bridge's port from running.json, or nothing.
port=$(python3 - "$home/running.json" <<'EOF' || true
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        port = json.load(f)["port"]
except Exception:
    sys.exit(1)
if not isinstance(port, int) or isinstance(port, bool) or not 0 < port < 65536:
    sys.exit(1)
print(port)
EOF
)
[ -n "$port" ] || fail "Wendle is not running on this data home (no readable running.json in $home): start it with scripts/run, then run this again."
target=http://127.0.0.1:$port

case "$mode" in
  tailscale)
    command -v tailscale >/dev/null 2>&1 || install_hint
    # This computer's name on the tailnet ("box.tail1234.ts.net."); it stays while the machine does.
    status=$(tailscale status --json 2>/dev/null) ||
      fail "tailscale is not connected: run \"sudo tailscale up\", then run this again."
    name=$(printf '%s' "$status" | python3 -c '
import json, sys
try:
    name = json.load(sys.stdin)["Self"]["DNSName"]
except Exception:
    sys.exit(1)
name = name.rstrip(".") if isinstance(name, str) else ""
if not name:
    sys.exit(1)
print(name)
') || fail "tailscale has no name for this computer yet: turn on MagicDNS for your tailnet, then run this again."
    tailscale serve --bg --https=443 "$target" ||
      fail "tailscale could not serve $target: turn on HTTPS certificates for your tailnet (the admin console's DNS page), then run this again."
    url=https://$name
    reach="Phones on your tailnet (the Tailscale app, signed in to the same account) reach it there. \"tailscale serve --https=443 off\" stops it."
    ;;
  cloudflare)
    command -v cloudflared >/dev/null 2>&1 || install_hint
    host=${2,,}
    host=${host#https://}
    host=${host%%/*}
    tunnel=${3:-wendle}
    [[ "$host" =~ ^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$ ]] ||
      fail "\"$2\" is not a host name: give one in your Cloudflare zone, like phone.example.com."
    [[ "$tunnel" =~ ^[A-Za-z0-9_-]+$ ]] || fail "\"$tunnel\" is not a tunnel name: use letters, digits, - and _."
    cert=${TUNNEL_ORIGIN_CERT:-$HOME/.cloudflared/cert.pem}
    [ -f "$cert" ] || fail "cloudflared is not signed in to Cloudflare: run \"cloudflared tunnel login\", then run this again."
    if ! cloudflared tunnel info "$tunnel" >/dev/null 2>&1; then
      cloudflared tunnel create "$tunnel" >/dev/null || fail "cloudflared could not create the tunnel \"$tunnel\"."
    fi
    cloudflared tunnel route dns --overwrite-dns "$tunnel" "$host" >/dev/null ||
      fail "cloudflared could not point $host at the tunnel \"$tunnel\"."
    logs=${XDG_STATE_HOME:-$HOME/.local/state}/Tolvet/logs
    mkdir -p "$logs"
    # In its own session, so that neither this terminal closing nor Ctrl+C there ends it.
    nohup setsid cloudflared tunnel run --url "$target" "$tunnel" >>"$logs/phone-access.log" 2>&1 </dev/null &
    pid=$!
    url=https://$host
    reach="The tunnel runs as process $pid (log: $logs/phone-access.log); \"kill $pid\" stops it, and running this again starts it again."
    ;;
esac

# Stores the address through the program's settings request, over the bridge's socket as a caller on
# this computer.
answer=$(python3 - "$port" "$url" <<'EOF'
import base64, json, os, socket, struct, sys

port, url = int(sys.argv[1]), sys.argv[2]

def frame(text):
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    elif len(data) < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))

def read_exact(sock, n):
    out = b""
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            raise OSError("the bridge closed the connection")
        out += part
    return out

def messages(sock):
    text = b""
    while True:
        b0, b1 = read_exact(sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exact(sock, 8))[0]
        if n > 64 << 20:
            raise OSError("the bridge sent too much")
        mask = read_exact(sock, 4) if b1 & 0x80 else None
        data = read_exact(sock, n)
        if mask:
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        op = b0 & 0x0F
        if op == 8:
            raise OSError("the bridge closed the connection")
        if op in (0, 1):
            text += data
            if b0 & 0x80:
                yield json.loads(text)
                text = b""

try:
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        part = sock.recv(1)
        if not part or len(head) > 16384:
            raise OSError("the bridge did not take the connection")
        head += part
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise OSError("the bridge did not take the connection")
    for msg in messages(sock):
        if msg.get("auth") == "ok":
            if not msg.get("local"):
                raise OSError("the bridge did not take this as a caller on this computer")
            sock.sendall(frame(json.dumps({"id": 1, "req": {"op": "save_settings", "patch": {"public_url": url}}})))
        elif msg.get("auth") is not None:
            raise OSError("the bridge refused the connection")
        elif msg.get("id") == 1:
            if "err" in msg:
                print(msg["err"])
                sys.exit(3)
            sys.exit(0)
except (OSError, ValueError) as e:
    print(f"could not reach Wendle on port {port}: {e}")
    sys.exit(2)
EOF
) || fail "$url is served, but the phone address was not stored: $answer"

say "Phones now reach Wendle at $url (stored as the phone address, [phone] public_url)."
say "$reach"
