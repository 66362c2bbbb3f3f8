# Helpers shared by the test-server scripts (sourced).

# A free TCP port on 127.0.0.1 (free now; the server binds it right after).
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# make_certs DIR: a test CA (ca.crt, ca.key), a localhost certificate it
# signs (server.crt, server.key) and a second CA that nobody trusts
# (other-ca.crt), all with the openssl CLI.
make_certs() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Morvane Test CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 30 -extfile "$dir/ext.cnf" -out "$dir/server.crt" 2>/dev/null
  # A CA that nobody trusts, and a certificate for another host name.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Untrusted Test CA" -keyout "$dir/other-ca.key" -out "$dir/other-ca.crt" 2>/dev/null
  chmod 644 "$dir"/*.crt
  chmod 600 "$dir"/*.key
}


# A server's start is waited for by time, not by tries: on a machine whose
# cores are all busy a hundred tries of a tenth of a second were not enough.
# start_clock begins the wait; before_deadline holds until STARTUP_LIMIT
# seconds have passed since.
STARTUP_LIMIT=${MORVANE_TESTENV_STARTUP_LIMIT:-120}
start_clock() { _startup_deadline=$((SECONDS + STARTUP_LIMIT)); }
before_deadline() { [ "$SECONDS" -lt "$_startup_deadline" ]; }
