#!/bin/sh
# The folders of src/keldar stand in layers, and a folder includes only the folders below it:
#     main.cpp -> driver -> forms, output, launch -> data -> dialog -> common, screen -> machine
# (the machine layer is a library of its own, open to all). Tests may include anything.
# Usage: check_layers.sh SRC_KELDAR_DIR
set -eu
src=$1

allowed() { # folder -> the folders it may include
    case $1 in
        driver) echo "forms output launch data dialog common screen" ;;
        forms | output | launch) echo "data dialog common screen" ;;
        data) echo "dialog common screen" ;;
        dialog) echo "common screen" ;;
        common | screen) echo "" ;;
        *) echo "?" ;;
    esac
}

found=$(cd "$src" && for dir in */; do
    dir=${dir%/}
    [ "$dir" = tests ] && continue
    ok=$(allowed "$dir")
    if [ "$ok" = "?" ]; then echo "$dir: a folder the layers do not name" >&2; echo "$dir:?"; continue; fi
    find "$dir" -path "$dir/tests" -prune -o -path "$dir/helpc" -prune -o \( -name '*.h' -o -name '*.cpp' \) -print |
        while read -r file; do
            sed -n 's|^#include "\([a-z_]*\)/[^"]*".*|\1|p' "$file" | sort -u | while read -r target; do
                [ "$target" = "$dir" ] && continue
                [ "$target" = machine ] && continue
                case " $ok " in *" $target "*) continue ;; esac
                echo "$file:$target"
            done
        done
done | sort -u)

if [ -n "$found" ]; then
    echo "includes against the layers (main -> driver -> forms/output/launch -> data -> dialog -> common/screen -> machine):"
    printf '  %s\n' $found
    exit 1
fi
echo "every include of src/keldar points down the layers"
