# What scripts/deps, scripts/run and scripts/test share: reading what dpkg and apt say, the
# choice of the tests' sound server, and the checks that come before a build. The functions
# that only read their arguments are kept apart from those that ask the system, so that
# tests/scripts can try them on fixed texts.

say() { echo "$(basename "$0"): $*" >&2; }

# ---- reading (arguments only) ----

# The packages among "$2..." that the lines of `dpkg-query -W -f='${Package}\t${Status}\n'` in
# $1 do not show as installed, one a line, in the order given.
missing_from_query() {
  local query=$1
  shift
  local p
  for p; do
    grep -qxF "$p	install ok installed" <<<"$query" || echo "$p"
  done
}

# The packages that `apt-get -s` output in $1 would remove ("Remv NAME [VERSION]"), one a line.
removals_from_simulation() {
  sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$1"
}

# The packages that it would install ("Inst NAME (VERSION …)"), one a line.
installs_from_simulation() {
  sed -n 's/^Inst \([^ ]*\).*/\1/p' <<<"$1"
}

# The package names of a relation field ("a (>= 1), b:any | c, d [amd64]"), one a line.
names_of_relation() {
  tr ',|' '\n\n' <<<"$1" | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' -e 's/:[a-z0-9]*//' \
    -e 's/^ *//' -e 's/ *$//' | sed '/^$/d'
}

# The exit status of scripts/deps when what it was asked for would remove packages.
readonly would_remove=3

# The tests' sound server, decided once, before anything is installed: $1 is TARVEX_TEST_SOUND
# ("", "pulseaudio" or "pipewire"); $2 the packages among pulseaudio, pipewire, pipewire-pulse and
# wireplumber that are not installed, one a line. Prints the server and the packages to install
# for it, on one line ("pipewire wireplumber"), or "none: " and why. A desktop that runs PipeWire
# gets its missing pieces (never PulseAudio's daemon, which would take PipeWire apart there);
# a machine with neither gets PulseAudio's daemon.
test_sound_plan() {
  local wanted=$1 missing=$2 pipewire_missing
  pipewire_missing=$(sed -n '/^\(pipewire\|pipewire-pulse\|wireplumber\)$/p' <<<"$missing" | tr '\n' ' ' | sed 's/ $//')
  case $wanted in
    pipewire) echo "pipewire $pipewire_missing" ;;
    pulseaudio) echo "pulseaudio $(sed -n '/^pulseaudio$/p' <<<"$missing")" ;;
    "")
      if ! grep -qx pulseaudio <<<"$missing"; then echo pulseaudio
      elif ! grep -qx pipewire <<<"$missing"; then echo "pipewire $pipewire_missing"
      else echo "pulseaudio pulseaudio"
      fi ;;
    *) echo "none: TARVEX_TEST_SOUND is pulseaudio or pipewire, not $wanted" ;;
  esac
}

# ---- asking the system ----

# The packages of "$@" that are not installed, one a line; one dpkg-query call for all of them.
missing_packages() {
  local query
  query=$(dpkg-query -W -f='${Package}\t${Status}\n' "$@" 2>/dev/null || true)
  missing_from_query "$query" "$@"
}

# What apt would do to install "$@", as `apt-get -s` says it (nothing is installed); fails
# when apt cannot install them at all, with apt's words on standard error.
simulation() {
  local out
  if ! out=$(LC_ALL=C apt-get -s -q install --no-install-recommends "$@" 2>&1); then
    echo "$out" >&2
    return 1
  fi
  echo "$out"
}

# Why installing the packages "$@" (all that apt would install) would remove the packages
# listed in $REMOVED (one a line): the conflicts between the two sides, as "A conflicts with B".
conflicts_between() {
  local p field r
  for p; do
    for field in Conflicts Breaks; do
      while read -r r; do
        grep -qxF "$r" <<<"$REMOVED" && echo "$p conflicts with $r"
      done < <(names_of_relation "$(apt-cache show --no-all-versions "$p" 2>/dev/null | sed -n "s/^$field: //p")")
    done
  done
  while read -r r; do
    [ -n "$r" ] || continue
    for field in Conflicts Breaks; do
      while read -r p; do
        printf '%s\n' "$@" | grep -qxF "$p" && echo "$r conflicts with $p"
      done < <(names_of_relation "$(dpkg-query -W -f="\${$field}" "$r" 2>/dev/null)")
    done
  done <<<"$REMOVED"
  return 0
}

# A build folder that another user owns (a run with sudo made it) cannot be built in: say how
# to take it back, and fail.
check_build_folder() {
  local folder=$1 top owner
  [ "$(id -u)" -ne 0 ] || return 0
  top=${folder%%/*}
  for f in "$top" "$folder"; do
    [ -e "$f" ] || continue
    owner=$(stat -c %u "$f")
    if [ "$owner" != "$(id -u)" ]; then
      say "$f belongs to $(stat -c %U "$f"), not to you ($(id -un)); take it back with:"
      echo "    sudo chown -R $(id -un): $(cd "$f/.." && pwd)/$(basename "$f")" >&2
      return 1
    fi
  done
}

# Builds, with the build tool's "no work to do" line left out: an up-to-date build says nothing.
quiet_build() {
  local status=0
  cmake --build "$@" | { grep -v '^ninja: no work to do\.$' || true; } || status=$?
  return $status
}
