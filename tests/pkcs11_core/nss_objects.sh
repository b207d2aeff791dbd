#!/usr/bin/env bash
# NSS stores keys and certificates on the token and finds them again:
#   nss_objects.sh MODULE PREPARE_CARD
# pk12util imports a PKCS#12 file (a refused import leaves nothing behind),
# certutil lists the imported key, makes a self-signed certificate with a new
# token key and verifies it.
set -uo pipefail
lib=$1 prepare=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../client_common.sh"
label="NSS Objects"

pins=$("$prepare" "$label" "SN-NSSOBJ-000001") || fail "card set-up"
user_pin=$(sed -n 2p <<<"$pins")
export HOME=$work
db="sql:$work/nssdb"
mkdir -p "$work/nssdb"
printf '%s\n' "$user_pin" >"$work/pin.txt"
head -c 256 /dev/urandom >"$work/noise"

# Keys, certificates and data objects on the token, as pkcs11-tool lists them.
token_objects() {
  timeout 120 pkcs11-tool --module "$lib" --login --pin "$user_pin" -O 2>/dev/null |
    grep -cE '^(Private Key|Public Key|Certificate|Data|Secret Key) Object'
}

step "a PKCS#12 file made with openssl"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -subj "/CN=NSS Import Test" -days 30 \
  -out "$work/cert.pem" 2>/dev/null || fail "openssl certificate"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -name "NSS Import" \
  -passout pass:p12-secret -out "$work/import.p12" || fail "openssl pkcs12"

client_preload
step "new database with the module"
certutil -N -d "$db" --empty-password || fail "certutil -N"
modutil -force -dbdir "$db" -add "Velquist" -libfile "$lib" || fail "modutil -add"
# The token's certificates are public: NSS may read them without a login
# (certutil -V asks for no password).
modutil -force -dbdir "$db" -default "Velquist" -mechanisms FRIENDLY || fail "modutil -default FRIENDLY"

before=$(token_objects)
[ "$before" = 0 ] || fail "a fresh token holds $before objects"

step "a refused import leaves nothing on the token"
timeout 180 pk12util -i "$work/import.p12" -h "$label" -d "$db" -k "$work/pin.txt" -W wrong-password \
  && fail "pk12util accepted a wrong password"
left=$(token_objects)
[ "$left" = 0 ] || fail "a refused import left $left objects"

step "pk12util -i"
timeout 180 pk12util -i "$work/import.p12" -h "$label" -d "$db" -k "$work/pin.txt" -W p12-secret \
  || fail "pk12util -i"
out=$(timeout 120 certutil -K -h "$label" -d "$db" -f "$work/pin.txt" 2>&1) || fail "certutil -K"
echo "$out"
grep -q "rsa .*NSS Import" <<<"$out" || fail "the imported key is not listed by certutil -K"
out=$(timeout 120 certutil -L -h "$label" -d "$db" -f "$work/pin.txt" 2>&1) || fail "certutil -L"
echo "$out"
grep -q "^$label:NSS Import " <<<"$out" || fail "the imported certificate is not listed"
# The imported certificate as the token gives it back is the file's.
timeout 120 certutil -L -n "$label:NSS Import" -a -h "$label" -d "$db" -f "$work/pin.txt" >"$work/back.pem" \
  || fail "certutil -L -n"
cmp -s <(openssl x509 -in "$work/cert.pem" -outform DER) <(openssl x509 -in "$work/back.pem" -outform DER) \
  || fail "the certificate read back differs"

step "certutil -S -x with a new token key"
timeout 300 certutil -S -x -n "Self Signed" -s "CN=NSS Self Signed" -t "P,P,P" -k rsa -g 2048 -v 12 \
  -h "$label" -d "$db" -f "$work/pin.txt" -z "$work/noise" || fail "certutil -S -x"
out=$(timeout 120 certutil -K -h "$label" -d "$db" -f "$work/pin.txt" 2>&1) || fail "certutil -K"
echo "$out"
[ "$(grep -c '^< [0-9]*> rsa ' <<<"$out")" = 2 ] || fail "the new key is not listed beside the imported one"
out=$(timeout 120 certutil -L -h "$label" -d "$db" -f "$work/pin.txt" 2>&1) || fail "certutil -L"
echo "$out"
grep -q "^$label:Self Signed " <<<"$out" || fail "the self-signed certificate is not listed"
# Trust in it as a peer is the database's (the token keeps no trust objects).
timeout 120 certutil -M -n "$label:Self Signed" -t "P,P,P" -d "$db" -f "$work/pin.txt" || fail "certutil -M"
out=$(timeout 120 certutil -V -n "$label:Self Signed" -u C -h "$label" -d "$db" -f "$work/pin.txt" 2>&1)
echo "$out"
grep -q "certificate is valid" <<<"$out" || fail "certutil -V does not accept the self-signed certificate"
# OpenSSL agrees: the certificate's signature verifies under its own key.
timeout 120 certutil -L -n "$label:Self Signed" -a -h "$label" -d "$db" -f "$work/pin.txt" >"$work/self.pem" \
  || fail "certutil -L -n (self-signed)"
openssl verify -CAfile "$work/self.pem" -partial_chain "$work/self.pem" >/dev/null \
  || fail "openssl does not verify the self-signed certificate"

echo "PASS: nss objects"
