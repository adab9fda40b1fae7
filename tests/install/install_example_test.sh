#!/usr/bin/env bash
# The installed package, as a host developer meets it: installs the build
# tree into a scratch prefix, checks what lands there (library with SONAME
# and version links, header, programs, parley.pc, CMake package), checks
# that the library exports exactly the functions of its header, builds
# examples/enter_room.c against the prefix three ways (cc with pkg-config,
# CMake with pkg-config, CMake with find_package), checks the deployment
# files under share/parley (configure-janus writes Debian's janus.service
# drop-in and the configuration), and runs the three builds against the
# installed parley-roomd and a Janus configured from the installed files:
# one creates a room, one enters it and leaves, one is refused with a wrong
# key.
#
# Runs inside scripts/netns-run (Janus gathers ICE on 127.0.0.2 there).
# Environment: PARLEY_SOURCE_DIR, PARLEY_BINARY_DIR; CMAKE and CC name the
# tools to use (default cmake and cc).
set -euo pipefail

src=${PARLEY_SOURCE_DIR:?PARLEY_SOURCE_DIR must name the source tree}
bin=${PARLEY_BINARY_DIR:?PARLEY_BINARY_DIR must name the build tree}
cmake=${CMAKE:-cmake}
cc=${CC:-cc}
helper="$bin/tools/demo/parley-demo-audio"

. "$src/tools/demo/services.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parley-install-XXXXXX")
prefix="$scratch/prefix"
failures=0
alice_pid=""

cleanup() {
  local status=$?
  parley_stop "$alice_pid"
  parley_stop "${PARLEY_JANUS_PID:-}"
  parley_stop "${PARLEY_ROOMD_PID:-}"
  if [ "$status" -ne 0 ] || [ -n "${PARLEY_KEEP_SCRATCH:-}" ]; then
    echo "scratch folder kept: $scratch"
  else
    rm -rf "$scratch"
  fi
  exit "$status"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Stops here: later steps need this one.
die() {
  echo "FAIL: $*"
  exit 1
}

step "cmake --install into $prefix"
"$cmake" --install "$bin" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; die "cmake --install failed"; }

library=$(find "$prefix" -name libparley.so -print -quit)
[ -n "$library" ] || die "no libparley.so under $prefix"
libdir=$(dirname "$library")
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig" # only the scratch prefix
share="$prefix/share/parley"

step "layout"
version=$(pkg-config --modversion parley) || die "pkg-config finds no parley"
major=${version%%.*}
# path|what it must be
layout=(
  "$libdir/libparley.so|link:libparley.so.$major"
  "$libdir/libparley.so.$major|link:libparley.so.$version"
  "$libdir/libparley.so.$version|file"
  "$prefix/include/parley.h|same:$src/api/parley.h"
  "$prefix/bin/parley-roomd|exec"
  "$prefix/bin/parley-cli|exec"
  "$libdir/pkgconfig/parley.pc|file"
  "$libdir/cmake/parley/parleyConfig.cmake|file"
  "$libdir/cmake/parley/parleyConfigVersion.cmake|file"
  "$libdir/cmake/parley/parleyTargets.cmake|file"
  "$share/deploy/parley-roomd.service|file"
  "$share/deploy/janus/README.md|file"
  "$share/deploy/janus/janus.jcfg.in|file"
  "$share/deploy/janus/janus.transport.websockets.jcfg.in|file"
  "$share/deploy/janus/janus.plugin.audiobridge.jcfg.in|file"
  "$share/deploy/janus/janus.service.d/parley.conf.in|file"
  "$share/deploy/janus/configure-janus|exec"
)
for entry in "${layout[@]}"; do
  path=${entry%%|*}
  want=${entry#*|}
  case "$want" in
    link:*)
      [ "$(readlink "$path" 2>/dev/null)" = "${want#link:}" ] ||
        fail "$path should link to ${want#link:} (is: $(readlink "$path" 2>/dev/null || echo missing))"
      ;;
    same:*) cmp -s "$path" "${want#same:}" || fail "$path differs from ${want#same:}" ;;
    exec) [ -x "$path" ] || fail "$path missing or not executable" ;;
    file) [ -s "$path" ] || fail "$path missing or empty" ;;
  esac
done
soname=$(readelf -d "$libdir/libparley.so.$version" |
  sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libparley.so.$major" ] ||
  fail "SONAME is '$soname', expected libparley.so.$major"
# The programs find the library next to them, without ldconfig.
for program in parley-cli parley-roomd; do
  env -u LD_LIBRARY_PATH "$prefix/bin/$program" --help >/dev/null 2>&1 ||
    fail "installed $program --help does not run"
done
resolved=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/parley-cli" |
  awk '/libparley/ {print $3}')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$libdir/libparley.so.$version")" ] ||
  fail "installed parley-cli loads libparley from '$resolved', not from $libdir"

step "configure-janus: Debian's janus.service with Parley's configuration"
# Into scratch folders in place of /etc/janus/parley and the unit's drop-in
# folder; the defaults must give the port explicitly and string ids.
"$share/deploy/janus/configure-janus" --ice-address 203.0.113.10 \
  --config-dir "$scratch/etc-janus" --dropin-dir "$scratch/dropin" \
  >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; die "configure-janus failed"; }
# file|line it must have
configured=(
  "$scratch/etc-janus/janus.transport.websockets.jcfg|ws_port = 8188"
  "$scratch/etc-janus/janus.plugin.audiobridge.jcfg|string_ids = true"
  "$scratch/etc-janus/janus.jcfg|ice_enforce_list = \"203.0.113.10\""
  "$scratch/dropin/parley.conf|ExecStart="
  "$scratch/dropin/parley.conf|ExecStart=$(command -v janus || echo /usr/bin/janus) --disable-colors -F $scratch/etc-janus -C $scratch/etc-janus/janus.jcfg"
)
for entry in "${configured[@]}"; do
  grep -qxF -- "$(printf '\t%s' "${entry#*|}")" "${entry%%|*}" 2>/dev/null ||
    grep -qxF -- "${entry#*|}" "${entry%%|*}" 2>/dev/null ||
    fail "${entry%%|*} lacks the line '${entry#*|}'"
done
if grep -rlE "@[A-Z][A-Z_]+@|x86_64" "$scratch/etc-janus" "$scratch/dropin"; then
  fail "configure-janus left a placeholder or an architecture path"
fi

step "pkg-config"
for flag in --cflags --libs; do
  out=$(pkg-config "$flag" parley)
  case "$out" in
    *"$prefix"*) ;;
    *) fail "pkg-config $flag parley gives '$out', outside $prefix" ;;
  esac
done

step "exported symbols are the functions of parley.h"
declared=$(grep -o 'PARLEY_EXPORT void [A-Za-z]*' "$prefix/include/parley.h" |
  awk '{print $3}' | sort)
exported=$(nm -D --defined-only "$libdir/libparley.so.$version" |
  awk '{print $NF}' | sort)
if [ "$declared" != "$exported" ]; then
  fail "the library's exports differ from the header's functions"
  echo "  only declared: $(comm -23 <(echo "$declared") <(echo "$exported") | tr '\n' ' ')"
  echo "  only exported ($(comm -13 <(echo "$declared") <(echo "$exported") | wc -l)):" \
    "$(comm -13 <(echo "$declared") <(echo "$exported") | head -n 5 | tr '\n' ' ')"
fi

step "build the example: cc with pkg-config"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/enter_room.c" \
  $(pkg-config --cflags --libs parley) -o "$scratch/enter_room_cc" ||
  die "the example does not build with pkg-config"

# build_with_cmake NAME CMAKE_ARGS...: configures and builds examples/.
build_with_cmake() {
  local name=$1
  shift
  if ! "$cmake" -S "$src/examples" -B "$scratch/$name" "$@" \
    >"$scratch/$name.log" 2>&1 ||
    ! "$cmake" --build "$scratch/$name" >>"$scratch/$name.log" 2>&1; then
    cat "$scratch/$name.log"
    die "the example does not build ($name)"
  fi
}
step "build the example: CMake with pkg-config"
build_with_cmake example-pkgconfig -DPARLEY_EXAMPLE_USE_PKG_CONFIG=ON
step "build the example: CMake with find_package(parley)"
build_with_cmake example-cmake -DCMAKE_PREFIX_PATH="$prefix"
found=$(sed -n 's/^parley_DIR:PATH=//p' "$scratch/example-cmake/CMakeCache.txt")
[ "$(readlink -f "$found")" = "$(readlink -f "$libdir/cmake/parley")" ] ||
  fail "find_package found parley in '$found', not in the scratch prefix"

# Each build must load the installed library (the cc build through
# LD_LIBRARY_PATH, the CMake builds through their RPATH).
for exe in "$scratch/enter_room_cc" "$scratch/example-pkgconfig/enter_room" \
  "$scratch/example-cmake/enter_room"; do
  resolved=$(LD_LIBRARY_PATH="$libdir" ldd "$exe" | awk '/libparley/ {print $3}')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$libdir/libparley.so.$version")" ] ||
    fail "$exe loads libparley from '$resolved'"
done

step "run the example against the installed parley-roomd and a local Janus"
parley_start_roomd "$prefix/bin/parley-roomd" "$scratch/roomd.log" ||
  die "installed parley-roomd does not start"
mkdir -p "$scratch/janus"
# From the installed templates and configure-janus.
parley_start_janus "$share" "$scratch/janus" "$helper free-port" 127.0.0.2 ||
  die "Janus does not start"
export PARLEY_ROOM_SERVICE="127.0.0.1:$PARLEY_ROOMD_PORT"
export PARLEY_GATEWAY="127.0.0.1:$PARLEY_JANUS_PORT"
export PARLEY_ICE_ADDRESSES=127.0.0.2
export PARLEY_AUDIO_SOURCE="audiotestsrc is-live=true wave=silence"
export PARLEY_AUDIO_SINK=fakesink
export LD_LIBRARY_PATH="$libdir"

# wait_for FILE REGEX SECONDS [PID]: true once a line of FILE matches;
# false after SECONDS or once PID has exited without such a line.
wait_for() {
  local deadline=$((SECONDS + $3)) pid=${4:-}
  while [ "$SECONDS" -le "$deadline" ]; do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! parley_alive "$pid"; then
      grep -Eq "$2" "$1" 2>/dev/null
      return
    fi
    sleep 0.1
  done
  return 1
}

"$scratch/enter_room_cc" alice create 1234 15 >"$scratch/alice.out" \
  2>"$scratch/alice.err" &
alice_pid=$!
wait_for "$scratch/alice.out" '^entered: ' 30 "$alice_pid" ||
  { cat "$scratch/alice.out" "$scratch/alice.err"; die "alice did not enter her new room"; }
room=$(sed -n 's/^created \([0-9]*\)$/\1/p' "$scratch/alice.out")
[ -n "$room" ] || die "alice's output names no room: $(cat "$scratch/alice.out")"

# name|executable|key|exit status|lines its output must have (;-separated)
visits=(
  "bob|$scratch/example-cmake/enter_room|1234|0|^connection 0\$;^entered: theme \"alice's room\", admin alice, 2 participant\\(s\\), meeting 0\$;^left the room\$"
  "carol|$scratch/example-pkgconfig/enter_room|9999|1|^entry refused: -2\$"
)
for visit in "${visits[@]}"; do
  IFS='|' read -r name exe key want_status want_lines <<<"$visit"
  set +e
  timeout 60 "$exe" "$name" "$room" "$key" 1 >"$scratch/$name.out" 2>"$scratch/$name.err"
  status=$?
  set -e
  [ "$status" -eq "$want_status" ] ||
    fail "$name exited with $status, expected $want_status"
  IFS=';' read -ra lines <<<"$want_lines"
  for line in "${lines[@]}"; do
    grep -Eq "$line" "$scratch/$name.out" || fail "$name's output lacks /$line/"
  done
  [ "$failures" -eq 0 ] || { cat "$scratch/$name.out" "$scratch/$name.err"; }
done

# What alice saw of bob's visit, then her own leaving.
for line in '^bob joined audio$' '^bob left$'; do
  wait_for "$scratch/alice.out" "$line" 20 "$alice_pid" || fail "alice's output lacks /$line/"
done
deadline=$((SECONDS + 40))
while parley_alive "$alice_pid" && [ "$SECONDS" -le "$deadline" ]; do sleep 0.1; done
set +e
wait "$alice_pid"
status=$?
set -e
alice_pid=""
[ "$status" -eq 0 ] || fail "alice exited with $status"
grep -q '^left the room$' "$scratch/alice.out" || fail "alice did not leave the room"

if [ "$failures" -ne 0 ]; then
  echo "--- alice's output:"
  cat "$scratch/alice.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
