#!/usr/bin/env bash
# The module inside real PKCS#11 clients, against the virtual token:
#   real_clients.sh opensc|p11kit|nss MODULE PREPARE_CARD
set -uo pipefail
what=$1 lib=$2 prepare=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../client_common.sh"
label="Client Test"

pins=$("$prepare" "$label" "SN-CLIENT-000001") || fail "card set-up"
so_pin=$(sed -n 1p <<<"$pins")
user_pin=$(sed -n 2p <<<"$pins")
export HOME=$work  # no user configuration of the host reaches the clients
client_preload

# A certificate on the card, written through the module by another client.
step "store a certificate"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -subj "/CN=Velquist Client Test" -days 30 \
  -outform DER -out "$work/cert.der" 2>/dev/null || fail "openssl certificate"
timeout 120 pkcs11-tool --module "$lib" --login --pin "$user_pin" --write-object "$work/cert.der" --type cert \
  --label "Client Cert" --id 01 || fail "store the certificate"

case $what in
opensc)
  tool() { timeout 120 pkcs11-tool --module "$lib" "$@"; }
  # The token has only the card application's format: its first data object
  # makes the index it is listed in.
  step "store a data object"
  printf 'client data' >"$work/data.bin"
  tool --login --pin "$user_pin" --write-object "$work/data.bin" --type data --label "Client Data" \
    || fail "store a data object"
  out=$(tool --login --pin "$user_pin" -O) || fail "list the data object"
  grep -q "label: *'Client Data'" <<<"$out" || fail "stored data object not listed"
  tool --login --pin "$user_pin" --read-object --type data --label "Client Data" --output-file "$work/back.bin" \
    || fail "read the data object"
  cmp -s "$work/data.bin" "$work/back.bin" || fail "data object value"
  step "list slots"
  out=$(tool -L) || fail "pkcs11-tool -L"
  echo "$out"
  grep -q "Virtual Slot 0" <<<"$out" || fail "slot 0 not listed"
  grep -q "token label *: *$label" <<<"$out" || fail "token label not shown"
  step "list token slots"
  out=$(tool -T) || fail "pkcs11-tool -T"
  grep -q "Slot 0" <<<"$out" || fail "token slot not listed"
  step "module information"
  out=$(tool -I) || fail "pkcs11-tool -I"
  echo "$out"
  grep -q "Brisela Technology" <<<"$out" || fail "manufacturer"
  grep -q "Brisla PKCS11# Library" <<<"$out" || fail "library description"
  step "login and list objects"
  out=$(tool --login --pin "$user_pin" -O) || fail "login and list objects"
  echo "$out"
  grep -q "label: *Client Cert" <<<"$out" || fail "stored certificate not listed"
  grep -q "subject: *DN: CN=Velquist Client Test" <<<"$out" || fail "certificate subject"
  tool --login --pin "wrong-pin-0000" -O >/dev/null 2>&1 && fail "a wrong PIN was accepted"
  step "change the user PIN"
  new_pin="user-pin-2468"
  tool --login --pin "$user_pin" --change-pin --new-pin "$new_pin" || fail "change PIN"
  tool --login --pin "$new_pin" -O >/dev/null || fail "login with the new PIN"
  tool --login --pin "$user_pin" -O >/dev/null 2>&1 && fail "the old PIN still works"
  step "initialise the user PIN as SO"
  tool --login --login-type so --so-pin "$so_pin" --init-pin --new-pin "$user_pin" || fail "init PIN"
  tool --login --pin "$user_pin" -O >/dev/null || fail "login after init PIN"
  step "random bytes"
  tool --generate-random 32 --output-file "$work/rnd" || fail "random"
  [ "$(stat -c %s "$work/rnd")" = 32 ] || fail "random length"
  step "a format cut off, then pkcs11-tool --init-token"
  ctl() { "$VTOKEN_HARNESS" ctl "$VTOKEN_DIR" "$@" >/dev/null; }
  # The connection drops at the format's second file creation ("cardid").
  ctl fault drop on 8042 after 1 || fail "arm the fault"
  tool --init-token --so-pin "$so_pin" --label "Cut Off" >/dev/null 2>&1 && fail "the cut-off format succeeded"
  ctl fault clear
  sleep 0.5
  out=$(tool -L) || fail "pkcs11-tool -L after the cut-off format"
  echo "$out"
  grep -q "Slot 0" <<<"$out" || fail "the cut-off token is not offered"
  grep -q "token initialized" <<<"$out" && fail "the cut-off token reads as initialised"
  tool --init-token --so-pin "$so_pin" --label "Formatted Again" || fail "init-token after the cut-off format"
  out=$(tool -L) || fail "pkcs11-tool -L after the new format"
  grep -q "token label *: *Formatted Again" <<<"$out" || fail "label of the new format"
  grep -q "token initialized" <<<"$out" || fail "the new format is not initialised"
  tool --login --login-type so --so-pin "$so_pin" --init-pin --new-pin "$user_pin" || fail "init PIN after the format"
  tool --login --pin "$user_pin" -O >/dev/null || fail "login after the new format"
  ;;
p11kit)
  # p11-kit reads no user configuration as root: the clients run under a
  # user id of their own in a user namespace (mapped to the caller outside,
  # so pcscd still serves them).
  as_user=(unshare --user --map-user=1000 --map-group=1000)
  "${as_user[@]}" true || fail "no user namespace for the p11-kit clients"
  mkdir -p "$HOME/.config/pkcs11/modules"
  printf 'module: %s\n' "$lib" >"$HOME/.config/pkcs11/modules/velquist.module"
  proxy=$(ls /usr/lib/*/p11-kit-proxy.so 2>/dev/null | head -1)
  [ -n "$proxy" ] || fail "p11-kit-proxy.so not found"
  step "p11-kit sees the module"
  out=$(timeout 120 "${as_user[@]}" p11-kit list-modules 2>&1) || fail "p11-kit list-modules"
  echo "$out"
  grep -q "library-description: Brisla PKCS11# Library" <<<"$out" || fail "module not loaded by p11-kit"
  grep -q "token: $label" <<<"$out" || fail "token not seen through p11-kit"
  step "a client of p11-kit-proxy.so"
  out=$(timeout 120 "${as_user[@]}" pkcs11-tool --module "$proxy" -L 2>&1) || fail "pkcs11-tool on the proxy"
  echo "$out"
  grep -q "token label *: *$label" <<<"$out" || fail "token not listed through the proxy"
  # With the sanitizer runtime preloaded, p11tool hangs at exit in the
  # p11-kit trust module's finaliser (a lock inside the C library's locale
  # code): that step runs in the normal build only.
  if [ -z "${VQ_CLIENT_PRELOAD:-}" ]; then
    step "p11tool on the modules p11-kit registers"
    out=$(timeout 120 "${as_user[@]}" p11tool --list-tokens 2>&1) || fail "p11tool --list-tokens (p11-kit)"
    echo "$out"
    grep -q "Label: $label" <<<"$out" || fail "token not listed by p11tool through p11-kit"
  fi
  step "p11tool on the module"
  out=$(timeout 120 p11tool --provider "$lib" --list-tokens 2>&1) || fail "p11tool --list-tokens"
  echo "$out"
  grep -q "Label: $label" <<<"$out" || fail "token not listed"
  grep -q "Manufacturer: Brisela" <<<"$out" || fail "token manufacturer"
  url=$(sed -n 's/^[[:space:]]*URL: \(pkcs11:.*token=Client%20Test.*\)$/\1/p' <<<"$out" | head -1)
  [ -n "$url" ] || fail "token URL"
  list_certs() {
    local out
    out=$(timeout 120 p11tool --provider "$lib" "$@" --list-all-certs "$url" 2>&1) || return 1
    echo "$out"
    grep -q "Label: Client Cert" <<<"$out" && grep -q "Type: X.509 Certificate (RSA-2048)" <<<"$out"
  }
  list_certs || fail "p11tool --list-all-certs"
  GNUTLS_PIN=$user_pin list_certs --login || fail "p11tool --login --list-all-certs"
  step "a certificate a user imported is not trusted"
  out=$(GNUTLS_PIN=$user_pin timeout 120 p11tool --provider "$lib" --login --list-all "$url" 2>&1) \
    || fail "p11tool --list-all"
  echo "$out"
  grep -q "Label: Client Cert" <<<"$out" || fail "certificate not listed by --list-all"
  grep -q "CKA_TRUSTED" <<<"$out" && fail "a user's certificate is listed as trusted"
  out=$(timeout 120 p11tool --provider "$lib" --list-all-trusted "$url" 2>&1)
  grep -q "Client Cert" <<<"$out" && fail "a user's certificate is among the trusted ones"
  ;;
nss)
  db="sql:$work/nssdb"
  mkdir -p "$work/nssdb"
  printf '%s\n' "$user_pin" >"$work/pin.txt"
  step "new database"
  certutil -N -d "$db" --empty-password || fail "certutil -N"
  step "modutil -add"
  modutil -force -dbdir "$db" -add "Velquist" -libfile "$lib" || fail "modutil -add"
  out=$(modutil -dbdir "$db" -list 2>&1) || fail "modutil -list"
  echo "$out"
  grep -q "token: $label" <<<"$out" || fail "token not seen by NSS"
  # The module's own listing reads the token information of every slot; NSS
  # counts each empty slot (CKR_TOKEN_NOT_PRESENT) as an error there.
  out=$(modutil -dbdir "$db" -list Velquist 2>&1)
  echo "$out"
  grep -q "Token Name: $label" <<<"$out" || fail "token not in the module's listing"
  grep -q "Token Serial Number: SN-CLIENT-000001" <<<"$out" || fail "token serial number in the module's listing"
  step "certutil -L -h all"
  out=$(certutil -L -h all -d "$db" -f "$work/pin.txt" 2>&1) || fail "certutil -L -h all"
  echo "$out"
  grep -q "^$label:Client Cert " <<<"$out" || fail "the token's certificate not listed by certutil"
  step "modutil -list with every slot empty"
  "$VTOKEN_HARNESS" stop-card "$VTOKEN_DIR" >/dev/null || fail "stop the card"
  modutil -dbdir "$db" -list >"$work/empty.txt" 2>&1
  rc=$?
  cat "$work/empty.txt"
  [ "$rc" = 0 ] || fail "modutil -list with empty slots exited $rc"
  grep -q "slots: 4 slots attached" "$work/empty.txt" || fail "slots of the module with no token"
  ;;
*)
  fail "unknown client $what"
  ;;
esac
echo "PASS: $what"
