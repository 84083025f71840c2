#!/bin/sh
# Makes the certificates of the TLS tests in the directory $1 (created if missing):
#   ca.pem ca.key              the test CA
#   other-ca.pem other-ca.key  a CA nobody trusts
#   server.pem server.key      localhost / 127.0.0.1 / ::1, signed by the CA
#   expired.pem                the same name and key, expired yesterday
#   elsewhere.pem              only the name elsewhere.test (same key), signed by the CA
#   client.pem client.key      the agent ("tarnwell-agent"), signed by the CA
#   stranger.pem stranger.key  a client signed by the other CA
# EC P-256 keys: quick to make. Needs openssl.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days 30 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# leaf NAME-OF-FILES CN CA DAYS EXTENSIONS
leaf() {
  [ -f "$1.key" ] || key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2"
  printf '%s\n' "$5" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" \
    -days "$4" -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "tarnwell test CA"
ca other-ca "untrusted test CA"
server_ext='subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth'
leaf server localhost ca 30 "$server_ext"
cp server.key expired.key
leaf expired localhost ca -1 "$server_ext"
cp server.key elsewhere.key
leaf elsewhere elsewhere.test ca 30 'subjectAltName=DNS:elsewhere.test
extendedKeyUsage=serverAuth'
leaf client tarnwell-agent ca 30 'extendedKeyUsage=clientAuth'
leaf stranger stranger other-ca 30 'extendedKeyUsage=clientAuth'
rm -f ./*.srl
