#!/usr/bin/env bash
# The module exports exactly one symbol and needs nothing beyond the C and C++ runtime.
set -euo pipefail
module="$1"
exports=$(nm -D --defined-only "$module" | awk '{print $3}' | sort)
if [ "$exports" != "ENV_FWV_V00M00_GFunc" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
for lib in $needed; do
  case "$lib" in
    libc.so.*|libstdc++.so.*|libm.so.*|libgcc_s.so.*|ld-linux*|libasan.so.*|libubsan.so.*|libtsan.so.*) ;;
    *) echo "unexpected dependency: $lib"; exit 1 ;;
  esac
done
echo "exports: $exports"
echo "needs: $(echo $needed)"
