#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL server: initdb in a temporary folder, the server
# listening only on a Unix socket in that folder (no TCP port), one database, and the command with
# QX7_TEST_POSTGRES_URI naming it (the tests connect as the server's user, trusted on the socket). The server is stopped and the folder removed however the command
# ends; the script exits with the command's status.
#
#   scripts/with-postgres.sh ctest --test-dir build -R Postgres
#   scripts/with-postgres.sh --available   # exit 0 when the server's programs are installed
#
# As root the server runs as the `postgres` system user (initdb refuses root); the folder is
# made readable to that user. PG_BIN overrides the folder of the server's programs.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENTS...]" >&2
  exit 2
fi

pg_bin="${PG_BIN:-}"
if [ -z "$pg_bin" ]; then
  for candidate in /usr/lib/postgresql/*/bin; do
    [ -x "$candidate/initdb" ] && pg_bin="$candidate"
  done
fi
if [ "$1" = "--available" ]; then
  [ -n "$pg_bin" ] && [ -x "$pg_bin/initdb" ]
  exit
fi
if [ -z "$pg_bin" ] || [ ! -x "$pg_bin/initdb" ]; then
  echo "$0: no PostgreSQL server programs found (apt-get install postgresql, or set PG_BIN)" >&2
  exit 3
fi

folder="$(mktemp -d "${TMPDIR:-/tmp}/qx7pg.XXXXXX")"
as_server=()
if [ "$(id -u)" -eq 0 ]; then
  server_user="${PG_USER:-postgres}"
  if ! id "$server_user" >/dev/null 2>&1; then
    echo "$0: running as root needs the system user $server_user (the postgresql package makes it)" >&2
    rmdir "$folder"
    exit 3
  fi
  chown "$server_user" "$folder"
  as_server=(runuser -u "$server_user" --)
else
  server_user="$(id -un)"
fi
chmod 700 "$folder"

cleanup() {
  "${as_server[@]}" "$pg_bin/pg_ctl" -D "$folder/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"${as_server[@]}" "$pg_bin/initdb" -D "$folder/data" -U "$server_user" --auth=trust --encoding=UTF8 \
  --locale=C >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 3; }
# Only the socket in the folder: no TCP port, nothing another user of the machine can reach.
"${as_server[@]}" "$pg_bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 30 \
  -o "-c listen_addresses='' -c unix_socket_directories='$folder' -c fsync=off -c max_connections=200" \
  start >/dev/null || { cat "$folder/server.log" >&2; exit 3; }
"${as_server[@]}" "$pg_bin/createdb" -h "$folder" -U "$server_user" qx7test

# The socket folder goes into the URI percent-encoded, as host=.
encoded_folder="$(printf '%s' "$folder" | sed 's|%|%25|g; s|/|%2F|g')"
export QX7_TEST_POSTGRES_URI="postgresql://$server_user@$encoded_folder/qx7test"
# A command that restarts the server (the tests of a server lost mid-run use it). The server it
# starts writes to the log, not to the test's output: a test runner waits for every holder of that
# output to close it, and the server outlives the test.
export QX7_TEST_POSTGRES_RESTART="${as_server[*]} $pg_bin/pg_ctl -D $folder/data -l $folder/server.log -w -t 30 -m fast restart </dev/null >/dev/null 2>&1"
set +e
"$@"
status=$?
set -e
exit "$status"
