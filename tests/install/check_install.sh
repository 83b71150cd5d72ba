#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and uses the installation as an outsider would:
# - the layout: module, host archive, headers, CMake package, pkg-config file and tool in their
#   GNU folders, and no build-tree or source-tree path in the package files or the tool;
# - a program built against find_package(qx7sec) starts a host with the installed module on a
#   fresh directory file and runs an access check; the same program builds through pkg-config;
#   a newer version than the installed one is refused; neither they nor the tool need the
#   PostgreSQL client library to start;
# - the installed tool, run from another folder, finds the installed module by itself, and
#   --module and QX7SEC_MODULE win over its search.
# With DOCS=ON also the tool's --version, its man page and its bash completion.
#
#   tests/install/check_install.sh BUILD_DIR VERSION [DOCS]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR VERSION [ON|OFF]" >&2; exit 2; }
build=$(cd "$1" && pwd)
version="$2"
docs="${3:-OFF}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cached() {  # the value of a variable in the build's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
source_dir=$(cached qx7sec00_SOURCE_DIR)
cxx=$(cached CMAKE_CXX_COMPILER)
bindir=$(cached CMAKE_INSTALL_BINDIR)
libdir=$(cached CMAKE_INSTALL_LIBDIR)
includedir=$(cached CMAKE_INSTALL_INCLUDEDIR)
datarootdir=$(cached CMAKE_INSTALL_DATAROOTDIR)
datadir=$(cached CMAKE_INSTALL_DATADIR)
mandir=$(cached CMAKE_INSTALL_MANDIR)
# Empty in the cache: GNUInstallDirs' defaults.
[ -n "$datadir" ] || datadir="$datarootdir"
[ -n "$mandir" ] || mandir="$datarootdir/man"
if [ -z "$source_dir" ] || [ -z "$libdir" ]; then
  fail "$build is not a configured build tree"
fi

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

echo "== layout"
expected=(
  "$bindir/qx7sec"
  "$libdir/libqx7sec00.so"
  "$libdir/libqx7host.a"
  "$includedir/qx7host/host/host.h"
  "$libdir/cmake/qx7sec/qx7secConfig.cmake"
  "$libdir/cmake/qx7sec/qx7secConfigVersion.cmake"
  "$libdir/cmake/qx7sec/qx7secTargets.cmake"
  "$libdir/pkgconfig/qx7sec.pc"
)
for header in "$source_dir"/include/qx7sec/*.h; do
  expected+=("$includedir/qx7sec/$(basename "$header")")
done
if [ "$docs" = ON ]; then
  expected+=("$mandir/man1/qx7sec.1" "$datadir/bash-completion/completions/qx7sec")
fi
for file in "${expected[@]}"; do
  [ -s "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/$bindir/qx7sec" ] || fail "the tool is not executable"
echo "installed: ${#expected[@]} files checked"

# The package files name the prefix only relatively; the tool holds no build-tree path.
for tree in "$build" "$source_dir"; do
  if grep -rlF "$tree" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
    fail "a package file names $tree"
  fi
done
objcopy -O binary --only-section=.rodata "$prefix/$bindir/qx7sec" "$work/rodata"
if grep -qF "$build" "$work/rodata"; then
  fail "the installed tool holds the build tree's path $build"
fi

echo "== a program built with find_package(qx7sec)"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DWANTED_VERSION="$version" >"$work/consumer.log" || { cat "$work/consumer.log"; fail "configure the consumer"; }
cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "build the consumer"; }
"$work/consumer/consumer" "$work/cmake.db" || fail "the consumer built with CMake"

if cmake -S "$here/consumer" -B "$work/consumer-newer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DWANTED_VERSION=999.0 >"$work/newer.log" 2>&1; then
  fail "find_package(qx7sec 999.0) accepted version $version"
fi
grep -q "qx7sec" "$work/newer.log" || fail "the refusal of version 999.0 does not name the package"

echo "== a program built with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion qx7sec)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion qx7sec)"
module=$(pkg-config --variable=module qx7sec)
[ -f "$module" ] || fail "pkg-config's module variable names no file: $module"
# shellcheck disable=SC2046  # the flags are words
"$cxx" -std=c++20 -DCONSUMER_MODULE_PATH="\"$module\"" "$here/consumer/main.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs qx7sec) || fail "build the consumer with pkg-config"
"$work/consumer-pc" "$work/pkg-config.db" || fail "the consumer built with pkg-config"

echo "== no program needs the PostgreSQL client library to start"
# The host loads it when a directory location first names a server.
for program in "$prefix/$bindir/qx7sec" "$work/consumer/consumer" "$work/consumer-pc"; do
  needed=$(readelf -d "$program") || fail "readelf -d $program"
  if grep -q 'NEEDED.*libpq' <<<"$needed"; then
    fail "$program needs libpq to start"
  fi
done

echo "== the installed tool, from another folder"
tool="$prefix/$bindir/qx7sec"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
unset QX7SEC_MODULE
if [ "$docs" = ON ]; then
  "$tool" --version | grep -qF "$version" || fail "qx7sec --version does not print $version"
  grep -q '^\.TH' "$prefix/$mandir/man1/qx7sec.1" || fail "the man page has no .TH line"
  bash -n "$prefix/$datadir/bash-completion/completions/qx7sec" || fail "the bash completion does not parse"
fi
admin() {
  "$tool" --dir tool.db --as admin "$@" >/dev/null || fail "qx7sec $*"
}
admin init
admin acd create Payroll
admin role add Payroll Clerk
admin map add Payroll Clerk alice
admin acl set T PAY salaries --acd Payroll --grant Clerk=Rd
admin state set --access on
"$tool" --dir tool.db --as alice check T PAY salaries Rd || fail "alice's check of Rd is not granted"
status=0
"$tool" --dir tool.db --as bob check T PAY salaries Rd || status=$?
[ "$status" -eq 1 ] || fail "bob's check of Rd exits $status, not 1 (denied)"

# --module and QX7SEC_MODULE come before the search; --module before QX7SEC_MODULE.
status=0
QX7SEC_MODULE="$work/missing/libqx7sec00.so" "$tool" --dir tool.db --as admin state >/dev/null \
  2>"$work/missing.err" || status=$?
if [ "$status" -eq 0 ] || ! grep -qF "$work/missing" "$work/missing.err"; then
  fail "QX7SEC_MODULE naming a missing file: exit $status, $(cat "$work/missing.err")"
fi
QX7SEC_MODULE="$work/missing/libqx7sec00.so" "$tool" --module "$prefix/$libdir/libqx7sec00.so" \
  --dir tool.db --as admin state >/dev/null || fail "--module does not win over QX7SEC_MODULE"
echo "install check passed"
