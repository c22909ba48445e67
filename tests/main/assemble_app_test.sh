#!/usr/bin/env bash
# Assembling the application folder again (a rebuild) keeps what it did not
# ship: the data home inside it and programs added to resources/runtime. It
# replaces what it shipped, drops what it no longer ships, and lists only
# shipped files in the manifest.
#   assemble_app_test.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake_bin=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app=$work/app
fail() { echo "FAILED: $*" >&2; exit 1; }

assemble() {
  "$cmake_bin" -DAPP_DIR="$app" -DSOURCE_DIR="$source_dir" -DEXECUTABLE="$work/VELDARIS" \
    -DDESKTOP_MODULE="$work/veldaris-desktop.so" -DVERSION=1.2.3 -P "$source_dir/cmake/assemble_app.cmake"
}

echo "program 1" >"$work/VELDARIS"
echo "module 1" >"$work/veldaris-desktop.so"
assemble

mkdir -p "$app/data/library"
echo "library" >"$app/data/library/library.db"
echo "downloader" >"$app/resources/runtime/yt-dlp"
mkdir -p "$app/resources/runtime/aligner"
echo "aligner" >"$app/resources/runtime/aligner/aligner"
# Shipped by the first assembly and gone from the next one's list.
echo "old page" >"$app/resources/dist/retired.html"
manifest=$app/resources/app.manifest.json
sed -i 's|"files":\[|"files":[{"path":"resources/dist/retired.html","sha256":"x"},|' "$manifest"
# A manifest entry that reaches outside the folder is never followed.
echo "outside" >"$work/outside.txt"
sed -i 's|"files":\[|"files":[{"path":"../outside.txt","sha256":"x"},|' "$manifest"

echo "program 2" >"$work/VELDARIS"
assemble

[ "$(cat "$app/data/library/library.db")" = library ] || fail "the data home was not kept"
[ "$(cat "$app/resources/runtime/yt-dlp")" = downloader ] || fail "a downloader put into runtime was not kept"
[ "$(cat "$app/resources/runtime/aligner/aligner")" = aligner ] || fail "an aligner put into runtime was not kept"
[ "$(cat "$work/outside.txt")" = outside ] || fail "a file outside the folder was removed"
[ ! -e "$app/resources/dist/retired.html" ] || fail "a file no longer shipped was kept"
[ "$(cat "$app/VELDARIS")" = "program 2" ] || fail "the program was not replaced"
for f in VELDARIS lib/veldaris-desktop.so README.txt resources/dist/index.html; do
  grep -q "\"path\":\"$f\",\"sha256\":\"$(sha256sum "$app/$f" | cut -d' ' -f1)\"" "$manifest" || fail "manifest lacks $f"
done
for f in data/library/library.db resources/runtime/yt-dlp retired.html; do
  ! grep -q "$f" "$manifest" || fail "manifest lists $f, which was not shipped"
done
