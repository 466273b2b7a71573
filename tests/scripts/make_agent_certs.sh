#!/usr/bin/env bash
# Makes the extra TLS files of the agent-server tests in DIR from the files
# that make_certs.sh made in CERTS:
#
#   DIR/server-pkcs1.key   the server key as an unencrypted PKCS#1 block
#   DIR/server-des.key     the server key, PKCS#1 encrypted with DES-CBC (legacy provider)
#   DIR/server-des3.key    the server key, PKCS#1 encrypted with DES-EDE3-CBC
#   DIR/foreign-ca.crt     a CA that no test trusts, and
#   DIR/foreign-client.crt, foreign-client.key   a client certificate it signed
#
# Encrypted keys use the pass phrase of CERTS/passphrase.txt. Idempotent and
# safe to run from several processes at once.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 DIR CERTS" >&2
  exit 2
fi
DIR=$1
CERTS=$2
MARK=.complete-v1

mkdir -p "$DIR"
exec 9>"$DIR/.lock"
flock 9
if [ -f "$DIR/$MARK" ]; then
  exit 0
fi

PASS=$(cat "$CERTS/passphrase.txt")
WORK=$(mktemp -d "$DIR/.work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

q() { "$@" >/dev/null 2>&1 || { echo "make_agent_certs: failed: $*" >&2; exit 1; }; }

q openssl rsa -in "$CERTS/server.key" -traditional -out server-pkcs1.key
q openssl rsa -in "$CERTS/server.key" -traditional -des -passout pass:"$PASS" \
    -provider legacy -provider default -out server-des.key
q openssl rsa -in "$CERTS/server.key" -traditional -des3 -passout pass:"$PASS" -out server-des3.key

cat > client.ext <<'X'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
X
q openssl req -x509 -newkey rsa:2048 -nodes -keyout foreign-ca.key -subj "/O=Elsewhere/CN=Foreign CA" \
    -days 3650 -out foreign-ca.crt
q openssl req -new -newkey rsa:2048 -nodes -keyout foreign-client.key -subj "/O=Elsewhere/CN=foreign-client" \
    -out foreign-client.csr
q openssl x509 -req -in foreign-client.csr -CA foreign-ca.crt -CAkey foreign-ca.key -set_serial 7 -days 3650 \
    -extfile client.ext -out foreign-client.crt
chmod 600 ./*.key

mv server-pkcs1.key server-des.key server-des3.key foreign-ca.crt foreign-client.crt foreign-client.key "$DIR/"
touch "$DIR/$MARK"
