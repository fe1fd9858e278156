#!/bin/sh
# gatewaysim-run's folders are layers, each built on those below it alone: run/ on line/,
# records/ and files/; line/ on records/ and files/; records/ on files/; files/ on none of
# them. They are one library, so the compiler cannot hold a file to its layer (as the parts'
# include roots do); this does: a file that includes a header of a layer above its own is
# named, and the status is 1.
# usage: check_run_layers.sh DIR (the folder holding run/, line/, records/ and files/)
set -u
dir=$1
status=0
for layer in run line records files; do
  case $layer in
    run) above="" ;;
    line) above="run" ;;
    records) above="run line" ;;
    files) above="run line records" ;;
  esac
  for other in $above; do
    for file in "$dir/$layer"/*.h "$dir/$layer"/*.cpp; do
      [ -e "$file" ] || continue
      if grep -q "^#include \"tools/gatewaysim-run/$other/" "$file"; then
        echo "$layer/$(basename "$file") includes a header of $other/, a layer above it"
        status=1
      fi
    done
  done
done
exit $status
