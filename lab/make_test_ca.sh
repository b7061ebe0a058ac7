#!/usr/bin/env bash
# Makes a throwaway certificate authority and certificates for HTTPS tests of the virtual
# update server, in the folder given (created if needed):
#   ca.pem                       the test authority (give it to UPDATER_CA_BUNDLE)
#   server.pem, server.key       a certificate for 127.0.0.1 and localhost signed by it
#   untrusted.pem, untrusted.key a self-signed certificate for the same names, which no
#                                bundle trusts
# Keys are short-lived test material; nothing here is ever installed system-wide.
set -euo pipefail
if [ $# -ne 1 ] || [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
san="subjectAltName=IP:127.0.0.1,DNS:localhost"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
  -keyout ca.key -out ca.pem -subj "/CN=Kestrelon Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
  -extfile server.ext -out server.pem 2>/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
  -keyout untrusted.key -out untrusted.pem -subj "/CN=127.0.0.1" -addext "$san" 2>/dev/null

rm -f server.csr server.ext ca.srl
