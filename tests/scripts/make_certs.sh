#!/usr/bin/env bash
# Makes the TLS files of the tests in DIR: a test CA, a server certificate for
# 127.0.0.1 and localhost and a client certificate, both signed by the CA, and
# encrypted copies of both keys (PKCS#1 RSA in traditional PEM with DEK-Info).
# Idempotent and safe to run from several processes at once: the first one
# makes the files, the others wait for it and find them made.
#
#   DIR/ca.crt ca.key
#   DIR/server.crt server.key server-enc.key
#   DIR/client.crt client.key client-enc.key
#   DIR/other.key        a key that matches no certificate
#   DIR/passphrase.txt   the pass phrase of the encrypted keys
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
DIR=$1
MARK=.complete-v1
PASS=orvex-test-pass
DAYS=3650

mkdir -p "$DIR"
exec 9>"$DIR/.lock"
flock 9
if [ -f "$DIR/$MARK" ]; then
  exit 0
fi

WORK=$(mktemp -d "$DIR/.work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

cat > ca.ext <<'X'
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
X
cat > server.ext <<'X'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid
X
cat > client.ext <<'X'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
X

q() { "$@" >/dev/null 2>&1 || { echo "make_certs: failed: $*" >&2; exit 1; }; }

q openssl genrsa -out ca.key 2048
q openssl req -new -key ca.key -subj "/O=Orvex Test/CN=Orvex Test CA" -out ca.csr
q openssl x509 -req -in ca.csr -signkey ca.key -days $DAYS -sha256 -extfile ca.ext -out ca.crt

for name in server client; do
  if [ $name = server ]; then cn=127.0.0.1; else cn=portal-test-client; fi
  q openssl genrsa -out $name.key 2048
  q openssl req -new -key $name.key -subj "/O=Orvex Test/CN=$cn" -out $name.csr
  q openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -set_serial 0x$(openssl rand -hex 8) \
      -days $DAYS -sha256 -extfile $name.ext -out $name.crt
  q openssl rsa -in $name.key -aes256 -traditional -passout pass:$PASS -out $name-enc.key
done
q openssl genrsa -out other.key 2048
printf '%s' "$PASS" > passphrase.txt
chmod 600 ./*.key

mv ca.crt ca.key server.crt server.key server-enc.key client.crt client.key client-enc.key other.key passphrase.txt "$DIR/"
touch "$DIR/$MARK"
