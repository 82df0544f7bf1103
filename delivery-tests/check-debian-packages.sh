#!/usr/bin/env bash
# Builds the Debian packages with `make package` and reads them as a Debian
# maintainer would: names from the SONAMEs, control fields (Multi-Arch,
# Depends, Source, Homepage, a synopsis of its own per package), no
# maintainer scripts but an ldconfig trigger, shlibs and symbols files that
# match the libraries, stripped files whose debug information is in the
# -dbgsym packages, compressed manual pages and changelogs, no build path in
# any file, and lintian (when installed) without an error or a warning.
# Then installs all of them into this machine with dpkg -i (the i386 and
# amd64 -dev packages side by side), builds and runs hosts against /usr as a
# user of the packages would, preloads the rate limiter into curl, and
# removes them with dpkg -r and dpkg -P, which must leave nothing behind.
# The packages are always purged on the way out, and runs of this test on
# the machine take turns. Not as root, only the packages are checked (and
# the test reports itself skipped when they pass).
#   check-debian-packages.sh <source tree> [<directory of built packages>]
# With a directory, its packages are read instead of building them, and
# nothing is installed.
set -uo pipefail
src=$(realpath "$1")
prebuilt=${2:-}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
status=0
failures=0
fail() { echo "FAIL: $*"; status=1; failures=$((failures + 1)); }

version=$(sed -nE 's/^project\([a-z_]+ VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$src/CMakeLists.txt")
revision=$(sed -nE '1s/^[^ ]+ \([^)]*-([^)-]+)\).*/\1/p' "$src/cmake/debian/changelog")
full="$version-$revision"
lib32=usr/lib/i386-linux-gnu lib64=usr/lib/x86_64-linux-gnu

# package|architecture|Multi-Arch (no: none)|words its Depends must hold|files it must hold
expected=(
  "libhalvinedd1|i386|same|libc6 (>=|$lib32/libhalvinedd.so.1 $lib32/libhalvinedd.so.$version"
  "halvinedd-tools|i386|foreign|libhalvinedd1 (>= $version)|usr/bin/ddprobe usr/share/man/man1/ddprobe.1.gz"
  "libhalvinedd-dev|i386|same|libhalvinedd1 (= $full), libc6-dev|$lib32/libhalvinedd.so usr/include/halvinedd.h usr/include/halvinedd_version.h $lib32/halvinedd/dd_lib_info.o $lib32/pkgconfig/halvinedd.pc $lib32/cmake/halvinedd/halvineddConfig.cmake"
  "pathgraph-dev|i386|same|libc6-dev, libstdc++-12-dev|$lib32/pathgraph.o usr/include/pathgraph.h $lib32/pkgconfig/pathgraph.pc $lib32/cmake/pathgraph/pathgraphConfig.cmake"
  "libratewall1|amd64|same|libc6 (>=|$lib64/libratewall.so.1 $lib64/libratewall.so.$version"
  "libratewall-dev|amd64|no|libratewall1 (= $full), libc6-dev|$lib64/libratewall.so usr/include/ratewall.h $lib64/pkgconfig/ratewall.pc usr/share/cmake/ratewall/ratewallConfig.cmake"
  "ratewall|amd64|foreign|libratewall1 (= $full)|usr/bin/ratewall usr/share/man/man7/libratewall.7.gz"
  "graphprograms|amd64|foreign|libstdc++6|usr/bin/graphdrill usr/bin/graphsketch usr/share/man/man1/graphdrill.1.gz usr/share/man/man1/graphsketch.1.gz"
)
# The packages that ship ELF programs or shared libraries have a -dbgsym.
with_dbgsym=(libhalvinedd1 halvinedd-tools libratewall1 ratewall graphprograms)
# runtime package|library|its symbols file in the tree
libraries=(
  "libhalvinedd1|$lib32/libhalvinedd.so.1|libhalvinedd1.symbols"
  "libratewall1|$lib64/libratewall.so.1|libratewall1.symbols"
)
names=()
for entry in "${expected[@]}"; do names+=("${entry%%|*}"); done
for name in "${with_dbgsym[@]}"; do names+=("$name-dbgsym"); done

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
known() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qv '^not-installed$'; }
purge_all() {
  local name
  for name in "${names[@]}"; do
    if known "$name"; then dpkg -P "$name" >/dev/null 2>&1; fi
  done
}

as_root=0
[ "$(id -u)" -eq 0 ] && as_root=1
if [ -n "$prebuilt" ]; then
  debs_dir=$(realpath "$prebuilt")
  trap 'rm -rf "$work"' EXIT
else
  if [ $as_root = 1 ]; then
    exec 9>/tmp/karvel-debian-packages.lock
    flock -w 300 9 || { echo "FAIL: another run holds the package lock"; rm -rf "$work"; exit 1; }
    trap 'purge_all; rm -rf "$work"' EXIT
    purge_all
  else
    trap 'rm -rf "$work"' EXIT
  fi
  debs_dir=$work/debs
  if ! make -s -C "$src" package PACKAGE_DIR="$debs_dir" >"$work/package.log" 2>"$work/package.err"; then
    fail "make package failed"; tail -n 30 "$work/package.log" "$work/package.err"; exit 1
  fi
  # Quiet when all goes well: nothing on stderr.
  [ -s "$work/package.err" ] && fail "make package >/dev/null prints: $(head -n 5 "$work/package.err")"
fi

# --- what the packages hold --------------------------------------------------
debs=()
summaries=""
for name in "${names[@]}"; do
  deb=$(ls "$debs_dir/${name}_"*".deb" 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then fail "no package $name"; continue; fi
  debs+=("$deb")
  mkdir -p "$work/x/$name/DEBIAN"
  dpkg-deb -x "$deb" "$work/x/$name" && dpkg-deb -e "$deb" "$work/x/$name/DEBIAN" ||
    fail "$name: dpkg-deb cannot unpack $(basename "$deb")"
done
[ $status -eq 0 ] || exit 1

for entry in "${expected[@]}"; do
  IFS='|' read -r name arch multiarch depends files <<<"$entry"
  before=$failures root=$work/x/$name
  deb=$(ls "$debs_dir/${name}_"*".deb")
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Version)" = "$full" ] || fail "$name: Version $(field Version), not $full"
  [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture $(field Architecture), not $arch"
  [ "$(field Multi-Arch)" = "$multiarch" ] || fail "$name: Multi-Arch '$(field Multi-Arch)', not $multiarch"
  [[ $(field Depends) == *"$depends"* ]] || fail "$name: Depends '$(field Depends)' lacks '$depends'"
  [ -n "$(field Source)" ] && [ -n "$(field Homepage)" ] || fail "$name has no Source or no Homepage"
  summary=$(field Description | head -n 1)
  long=$(field Description | tail -n +2 | grep -c .)
  [[ $summaries == *"|$summary|"* ]] && fail "$name shares its synopsis '$summary'"
  summaries+="|$summary|"
  [ "$long" -ge 2 ] || fail "$name has no long description"
  for file in $files usr/share/doc/$name/copyright usr/share/doc/$name/changelog.gz \
              usr/share/doc/$name/changelog.Debian.gz; do
    [ -e "$root/$file" ] || [ -L "$root/$file" ] || fail "$name does not hold $file"
  done
  for script in preinst postinst prerm postrm; do
    [ -e "$root/DEBIAN/$script" ] && fail "$name has a $script maintainer script"
  done
  [ "$failures" = "$before" ] && echo "ok   $name $full $arch, Multi-Arch: $multiarch, Depends: $(field Depends)"
done

# The runtime library packages: the SONAME file and nothing a later major
# version would also ship, an ldconfig trigger, shlibs for any later
# version, a symbols file that is the tree's and matches the library.
for entry in "${libraries[@]}"; do
  IFS='|' read -r name library symbols <<<"$entry"
  before=$failures root=$work/x/$name
  extra=$(cd "$root" && find . -path ./DEBIAN -prune -o ! -type d -print |
          grep -vE "^\./${library%.so.*}\.so\.[0-9.]+\$|^\./usr/share/(doc|lintian/overrides)/$name(/|\$)")
  [ -z "$extra" ] || fail "$name holds more than its library: $extra"
  grep -qx 'activate-noawait ldconfig' "$root/DEBIAN/triggers" 2>/dev/null ||
    fail "$name has no 'activate-noawait ldconfig' trigger"
  soname=$(basename "$library")
  grep -qx "${soname%.so.*} ${soname##*.so.} $name (>= $version)" "$root/DEBIAN/shlibs" 2>/dev/null ||
    fail "$name: shlibs is '$(cat "$root/DEBIAN/shlibs" 2>/dev/null)'"
  cmp -s "$root/DEBIAN/symbols" "$src/cmake/debian/$symbols" ||
    fail "$name: DEBIAN/symbols is not cmake/debian/$symbols"
  # Level 4: any symbol or library gained or lost fails.
  if ! (cd "$work" && dpkg-gensymbols -c4 -q -p"$name" -v"$version" -P"$root" \
          -e"$root/$library" -I"$src/cmake/debian/$symbols" -O"$work/$name.symbols") \
        >"$work/$name.gensymbols" 2>&1; then
    fail "$name: the library's exports differ from cmake/debian/$symbols:"
    cat "$work/$name.gensymbols"
  fi
  [ "$failures" = "$before" ] && echo "ok   $name: SONAME file only, ldconfig trigger, shlibs (>= $version), symbols match"
done

# Stripped files in the packages, their debug information in the -dbgsym
# package, found through the build id.
for name in "${with_dbgsym[@]}"; do
  before=$failures
  while IFS= read -r -d '' file; do
    [ -L "$file" ] && continue
    header=$(readelf -h "$file" 2>/dev/null) || continue
    grep -qE 'Type:[[:space:]]+(EXEC|DYN)' <<<"$header" || continue
    rel=${file#"$work/x/$name/"}
    sections=$(readelf -S -W "$file")
    grep -qE ' \.(debug_info|symtab) ' <<<"$sections" && fail "$name: $rel is not stripped"
    id=$(readelf -n "$file" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    debug=$work/x/$name-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    # Read whole before grep: under pipefail, grep -q leaving early can kill
    # readelf with SIGPIPE once its output passes one buffer (4 KiB).
    debug_sections=$(readelf -S -W "$debug" 2>/dev/null)
    if [ -z "$id" ] || ! grep -q ' \.debug_info ' <<<"$debug_sections"; then
      fail "$name: no debug information for $rel (build id '$id') in $name-dbgsym"
    fi
  done < <(find "$work/x/$name" -path "$work/x/$name/DEBIAN" -prune -o -type f -print0)
  dbgsym_deb=$(ls "$debs_dir/$name-dbgsym_"*.deb)
  [ "$(dpkg-deb -f "$dbgsym_deb" Depends)" = "$name (= $full)" ] ||
    fail "$name-dbgsym does not depend on $name (= $full)"
  # A -dbgsym is co-installable exactly when its package is: Multi-Arch:
  # same for a library's, and no field at all for a foreign program's (its
  # debug files are for one architecture's binaries).
  owner_multiarch=$(dpkg-deb -f "$(ls "$debs_dir/${name}_"*.deb)" Multi-Arch)
  want=no  # what dpkg-deb -f prints for a package without the field
  [ "$owner_multiarch" = same ] && want=same
  [ "$(dpkg-deb -f "$dbgsym_deb" Multi-Arch)" = "$want" ] ||
    fail "$name-dbgsym: Multi-Arch '$(dpkg-deb -f "$dbgsym_deb" Multi-Arch)', not '$want'"
  [ "$failures" = "$before" ] && echo "ok   $name: stripped, debug information in $name-dbgsym"
done

# A Multi-Arch: same package installs beside its twin of another
# architecture, so every file it holds outside its own multiarch directory
# must be the same bytes on each: none may name an architecture's directory.
for entry in "${expected[@]}" ; do
  IFS='|' read -r name arch multiarch _ <<<"$entry"
  [ "$multiarch" = same ] || continue
  named=$(cd "$work/x/$name" &&
          grep -rlaE '(x86_64|i386|aarch64)-linux-gnu' --exclude-dir=DEBIAN . |
          grep -vE '^\./usr/lib/(x86_64|i386)-linux-gnu/' | grep -v '^\./usr/share/doc/')
  [ -z "$named" ] || fail "$name is Multi-Arch: same but names an architecture outside its multiarch directory: $named"
done

# Manual pages and changelogs: gzip -9n (no name, no time stamp in the
# header); the pages state the project version.
while IFS= read -r -d '' gz; do
  rel=${gz#"$work/x/"}
  # Bytes 3 to 7: the flags (FNAME is 0x08) and the time stamp.
  header=$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')
  [ "$header" = 0000000000 ] || fail "$rel was compressed with a name or a time stamp"
  case $rel in
    */man/*)
      th=$(gzip -dc "$gz" | grep -m1 '^\.TH')
      [[ $th == *"karvel components $version"* ]] || fail "$rel: '$th' does not state $version" ;;
  esac
done < <(find "$work/x" -name '*.gz' -print0)

# No path of the build machine inside any file: not the source tree, not a
# build tree, not the scratch directory of this run.
leaks=$(grep -rlaF -e "$src" -e "$(dirname "$src")/" -e _CPack_Packages "$work/x" 2>/dev/null | sed "s|^$work/x/||")
[ -z "$leaks" ] && echo "ok   no build path in any packaged file" || fail "build paths inside: $leaks"

# What a consumer of /usr gets: no run path to a system directory.
for probe in "$work"/x/*/usr/bin/ddprobe; do
  runpath=$(readelf -d "$probe" | grep -E 'RUNPATH|RPATH')
  [ -z "$runpath" ] || fail "/usr/bin/ddprobe carries $runpath"
done
pclibs=$(grep -h '^Libs:' "$work"/x/*/$lib32/pkgconfig/halvinedd.pc)
[[ $pclibs == *rpath* ]] && fail "halvinedd.pc for /usr hands out a run path: $pclibs"
[ $status -eq 0 ] && echo "ok   no run path in /usr/bin/ddprobe nor in halvinedd.pc"

lintian_out=$(bash "$here/check-lintian.sh" "$debs_dir")
case $? in
  0 | 77) echo "$lintian_out" ;;
  *) echo "$lintian_out"; status=1 ;;
esac

[ -n "$prebuilt" ] && exit $status
[ $status -eq 0 ] || exit 1
# The packages are checked; installing them needs root.
[ $as_root = 1 ] || { echo "not root: dpkg -i cannot run here, the install is not tested"; exit 77; }

# --- installed into /usr -----------------------------------------------------
if ! dpkg -i "${debs[@]}" >"$work/dpkg-i.log" 2>&1; then
  fail "dpkg -i failed"; cat "$work/dpkg-i.log"; exit 1
fi
for name in "${names[@]}"; do installed "$name" || fail "$name is not installed after dpkg -i"; done
echo "ok   dpkg -i of ${#debs[@]} packages: libhalvinedd-dev (i386) and libratewall-dev (amd64) side by side"
owned=$work/owned.txt
for name in "${names[@]}"; do dpkg -L "$name"; done | sort -u | while IFS= read -r path; do
  [ -d "$path" ] || echo "$path"
done >"$owned"

cd "$work" || exit 1
# The probe, the programs and the manual pages, from the system's paths.
probe=$(cd / && /usr/bin/ddprobe)
[[ $probe == 'Halvine Data Directory test'* ]] || fail "/usr/bin/ddprobe does not run: $probe"
/usr/bin/graphsketch >/dev/null || fail "/usr/bin/graphsketch does not run"
for page in ddprobe graphdrill graphsketch libratewall $( [ -f "$src/docs/man/ratewall.1" ] && echo ratewall); do
  man -w "$page" >/dev/null 2>&1 || fail "man $page finds no page"
done
# The command preloads the installed library into what it starts.
trace=$(cd / && /usr/bin/ratewall --trace -- python3 -c 'import socket; socket.socket().close()' 2>&1)
[[ $trace == *'tracking socket'* ]] ||
  fail "/usr/bin/ratewall --trace does not preload the library: $(head -n 3 <<<"$trace")"
# A C host through pkg-config's i386 directory, no run path needed.
export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig
# shellcheck disable=SC2046
if gcc -m32 -o dictionary_host "$src/examples/dictionary_host.c" $(pkg-config --cflags --libs halvinedd) &&
   ./dictionary_host | diff -u "$src/examples/dictionary_host.expected" -; then
  echo "ok   a host built with pkg-config against the packages runs"
else
  fail "a host built with pkg-config against the packages does not build or run"
fi
unset PKG_CONFIG_LIBDIR
# The CMake host project with /usr as its prefix: find_package looks there
# anyway, pkg_check_modules adds lib/i386-linux-gnu/pkgconfig for it (the
# pkg-config program itself knows only the x86-64 directories).
if CFLAGS=-m32 CXXFLAGS=-m32 cmake -S "$src/examples/cmake" -B hosts -DCMAKE_PREFIX_PATH=/usr \
     >configure.log 2>&1 &&
   cmake --build hosts >build.log 2>&1; then
  ./hosts/dictionary_host_objects | diff -u "$src/examples/dictionary_host.expected" - &&
    ./hosts/pathgraph_host | tail -n +2 | diff -u "$src/examples/pathgraph_host.expected" - &&
    ctest --test-dir hosts >ctest.log 2>&1 &&
    echo "ok   examples/cmake builds and runs against the packages" ||
    fail "examples/cmake against the packages: a host's output differs"
else
  fail "examples/cmake does not build against the packages"; tail -n 20 configure.log build.log
fi
# The installed rate limiter preloaded into curl fetching from a local
# server: curl gets the file whole and the trace shows the socket tracked.
mkdir -p www && head -c 20000 /dev/urandom >www/file.bin
python3 -m http.server --bind 127.0.0.1 0 --directory www >server.log 2>&1 & server=$!
port=""
for _ in $(seq 50); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' server.log | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -n "$port" ] &&
   KARVEL_BPS=0 LD_PRELOAD=/$lib64/libratewall.so.1 curl -s --max-time 20 -o fetched.bin \
     "http://127.0.0.1:$port/file.bin" 2>curl-trace.log &&
   cmp -s www/file.bin fetched.bin && grep -q 'tracking socket' curl-trace.log; then
  echo "ok   /$lib64/libratewall.so.1 preloaded into curl traces and delivers the file"
else
  fail "curl with the installed rate limiter preloaded (port '$port'): $(head -n 3 curl-trace.log)"
fi
kill "$server" 2>/dev/null; wait "$server" 2>/dev/null

# dpkg -r leaves no package in the config-files state (nothing to keep: no
# conffiles, no maintainer scripts), dpkg -P then forgets them, and no file
# they held is left.
if dpkg -r "${names[@]}" >dpkg-r.log 2>&1; then
  for name in "${names[@]}"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)
    case $state in
      "" | not-installed) ;;
      *) fail "$name is '$state' after dpkg -r" ;;
    esac
  done
  dpkg -P "${names[@]}" >dpkg-p.log 2>&1 || { fail "dpkg -P failed"; cat dpkg-p.log; }
  for name in "${names[@]}"; do known "$name" && fail "dpkg still knows $name after dpkg -P"; done
  left=$(while IFS= read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done <"$owned")
  [ -z "$left" ] || fail "left after dpkg -r and -P: $left"
  [ "$failures" = 0 ] && echo "ok   dpkg -r and dpkg -P remove the packages and all $(wc -l <"$owned") of their files"
else
  fail "dpkg -r failed"; cat dpkg-r.log
fi

[ $status -eq 0 ] && echo "the packages meet Debian's rules, install, serve hosts and remove cleanly"
exit $status
