#!/usr/bin/env bash
# The Windows build under Wine. Builds vireon.exe, vireon-sim.exe,
# vireon-status.exe, platform-check.exe and Vireon.msi with the 32-bit cross
# compiler (warnings are errors) and wixl, checks the imports of each program
# against tests/wine/imports.tsv (tests/wine/check_imports.sh) and their
# instructions against the Pentium Pro (tests/wine/check_cpu_floor.sh), then,
# headless in two fresh Wine prefixes at once, one as Windows 10 and one as
# Windows XP (the systems with the display drivers' settings keys), checks
# the Windows facilities and the programs' version resources, and installs
# and runs the service
# "KTXVREXE" under Wine's service control manager: sc create, reg add, net
# start, reg query, the files of the system directory, net stop; the
# package's silent install and uninstall with msiexec, the status program
# (also asked from afar by the machine's own name) and the events the agent
# reports (traced with WINEDEBUG=+eventlog). The twin's value store goes
# through reg import and regedit /e and comes back the same.
# The XP prefix also starts the service as NT 4.0 and as Windows 98.
#
#   bash tests/wine/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build-win32 beside the sources) receives the cross build;
# BUILD_DIR-host a host build of the vireon tool, which writes the simulated
# board, and of store-check, the twin's side of the value store round trip.
# The output of every Wine command goes to a file of its own, printed when
# its scenario fails. Each prefix's scenarios are listed after both have
# run, named PREFIX/SCENARIO. Ends with "N passed, M failed" over both; exits
# non-zero on any failure, and 0 with a "skipped" line when Wine cannot be
# installed.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "one BUILD_DIR"
[[ ${1:-} != -* ]] || refuse_argument "$0" "$1" "a BUILD_DIR, not an option"
build=$(realpath -m "${1:-$root/build-win32}")
host_build=$build-host
work=$(mktemp -d /tmp/vireon-wine.XXXXXX)

export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

service=KTXVREXE
services_key='HKLM\SYSTEM\CurrentControlSet\Services'
standard_key="$services_key\ktx64\Device0"

# The prefix the scenarios run in, set by use_prefix. The agent keeps its
# settings in the standard key, except on NT 5 (2000, XP, 2003), where the
# key is the display driver's of the board's chip: KTXU for the simulated
# board's A0; vireon.exe finds no board under Wine and takes the standard key.
prefix_label=""
prefix_version=""
board_settings_key=$standard_key
system32=""
scratch=""
install_dir=""

use_prefix() {  # use_prefix LABEL VERSION
  prefix_label=$1
  prefix_version=$2
  export WINEPREFIX=$work/prefixes/$1
  system32=$WINEPREFIX/drive_c/windows/system32
  scratch=$work/files/$1
  mkdir -p "$scratch" "$work/prefixes"
  install_dir="$WINEPREFIX/drive_c/Program Files/Vireon"
  board_settings_key=$standard_key
  [[ $2 == winxp ]] && board_settings_key="$services_key\KTXU\Device0"
}

settings_key=$standard_key

passed=0
failed=0

cleanup() {
  local prefix
  for prefix in "$work"/prefixes/*; do
    [[ -d $prefix ]] || continue
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- scenario bookkeeping ------------------------------------------------

scenario=""
scenario_dir=""
problems=()
step=0
last_log=""

begin() {
  scenario=$1
  scenario_dir=$work/logs/${prefix_label:-build}/$(printf '%02d' $((passed + failed + 1)))-$1
  mkdir -p "$scenario_dir"
  problems=()
  step=0
  settings_key=$standard_key
}

problem() { problems+=("$1"); }

check() {  # check DESCRIPTION COMMAND...: a problem unless the command succeeds
  local description=$1
  shift
  "$@" || problem "$description"
}

finish() {
  if ((${#problems[@]} == 0)); then
    passed=$((passed + 1))
    echo "PASS ${prefix_label:+$prefix_label/}$scenario"
    return
  fi
  failed=$((failed + 1))
  echo "FAIL ${prefix_label:+$prefix_label/}$scenario"
  local line file
  for line in "${problems[@]}"; do echo "  - $line"; done
  for file in "$scenario_dir"/*; do
    [[ -f $file ]] || continue
    echo "  ---- $(basename "$file")"
    sed 's/\r$//; s/^/  | /' "$file"
  done
}

# run NAME COMMAND...: a command of the scenario, output to a log file of its
# own (never to a pipe: processes Wine starts keep it open), ended after
# run_timeout seconds: 120, but a build from scratch, which on two busy cores
# takes longer.
run_timeout=120
run() {
  local name=$1
  shift
  step=$((step + 1))
  last_log=$scenario_dir/$(printf '%02d' $step)-$name.log
  echo "\$ $*" >"$last_log"
  timeout "$run_timeout" "$@" >>"$last_log" 2>&1 </dev/null
  local status=$?
  echo "[exit status $status]" >>"$last_log"
  return $status
}

# keep NAME FILE: a copy of a file the scenario produced, kept with its logs.
keep() {
  [[ -f $2 ]] || return 0
  step=$((step + 1))
  cp "$2" "$scenario_dir/$(printf '%02d' $step)-$1"
}

# ---- the build -----------------------------------------------------------

build_all() {
  begin cross-build
  run configure cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_CXX_FLAGS=-Werror ||
    problem "the cross build does not configure"
  if ! run_timeout=1800 run build ninja -C "$build" vireon vireon-sim vireon-status platform-check version-check vireon-msi; then
    problem "the cross build or the package fails (or warns)"
  else
    run file-type file "$build/vireon.exe" "$build/vireon-sim.exe"
    # "PE32 executable (GUI) Intel 80386, ..." (newer file: "..., Intel i386, ...")
    local pe32='PE32 executable.*GUI.*Intel (80386|i386)'
    check "vireon.exe is not a PE32 (i386) executable" grep -q -E "vireon.exe: *$pe32" "$last_log"
    check "vireon-sim.exe is not a PE32 (i386) executable" grep -q -E "vireon-sim.exe: *$pe32" "$last_log"
    run status-type file "$build/vireon-status.exe"
    check "vireon-status.exe is not a PE32 (i386) console executable" \
      grep -q -E 'vireon-status.exe: *PE32 executable.*console.*Intel (80386|i386)' "$last_log"
    check "no Vireon.msi was made" test -s "$build/Vireon.msi"
    # Every import of each program in the reviewed table, none after NT 4.0
    # (but the test tool's own rows).
    run imports bash "$root/tests/wine/check_imports.sh" "$build/vireon.exe" "$build/vireon-status.exe" \
      "$build/vireon-sim.exe" || problem "the import check fails: an import is not in tests/wine/imports.tsv or came after NT 4.0"
    # No instruction a Pentium Pro lacks (MMX, SSE, SSE2, ...) in the programs.
    run cpu-floor bash "$root/tests/wine/check_cpu_floor.sh" "$build/vireon.exe" "$build/vireon-status.exe" \
      "$build/vireon-sim.exe" || problem "the processor floor check fails: an instruction a Pentium Pro lacks"
  fi
  finish
}

build_board_tool() {
  begin host-board-tool
  run configure cmake -S "$root" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREON_TESTS=ON ||
    problem "the host build does not configure"
  run_timeout=1800 run build ninja -C "$host_build" vireon store-check || problem "the host vireon tool or store-check does not build"
  finish
}

# ---- Wine ----------------------------------------------------------------

make_prefix() {
  begin wine-prefix
  run wineboot wineboot -i || problem "wineboot failed"
  # No X server: windows live on Wine's null display driver.
  run graphics-driver wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f ||
    problem "cannot choose the null display driver"
  [[ $prefix_version == win10 ]] || run_as "$prefix_version"
  run stop-server wineserver -k
  wineserver -w
  [[ -d $system32 ]] || problem "the prefix has no system directory"
  finish
}

# Wine ends its services when its last ordinary process ends: a persistent
# server for the length of each scenario, ended afterwards.
start_wine() { run wineserver-persistent wineserver -p; }

stop_wine() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
}

fresh_state() {
  run clear-settings wine reg delete "$services_key\ktx64" /f
  [[ $board_settings_key == "$standard_key" ]] || run clear-board-settings wine reg delete "${board_settings_key%\\Device0}" /f
  rm -f "$system32/HVData.bin" "$system32/VRData.bin" "$system32/Vireon.log"
}

# run_as VERSION: the version of Windows that Wine reports, for the whole prefix.
run_as() { run "winecfg-$1" wine winecfg -v "$1" || problem "cannot make Wine report $1"; }

install_service() {  # install_service BINARY_PATH_WITH_ARGUMENTS
  run sc-create wine sc create "$service" binPath= "$1" type= own type= interact || problem "sc create failed"
}

remove_service() { run sc-delete wine sc delete "$service"; }

set_dword() { run "reg-add-$1" wine reg add "$settings_key" /v "$1" /t REG_DWORD /d "$2" /f || problem "reg add $1 failed"; }

# query_value NAME: sets value to the value's data as reg query shows it
# (empty when missing).
value=""
query_value() {
  value=""
  run "reg-query-$1" wine reg query "$settings_key" /v "$1" || return 0
  value=$(sed 's/\r$//' "$last_log" | awk -v name="$1" '$1 == name { print $3 }')
}

# service_state: sets state to the state number of sc query (1 stopped, 4 running).
state=""
service_state() {
  run sc-query wine sc query "$service"
  state=$(sed 's/\r$//' "$last_log" | awk '$1 == "STATE" { print $3 }')
}

# mutex_state NAME: sets mutex to "present" or "absent".
mutex=""
mutex_state() {
  run "mutex-$1" wine "$build/platform-check.exe" mutex "$1"
  mutex=$(sed 's/\r$//' "$last_log" | grep -x -E 'present|absent')
}

# agent_closed: whether the agent has started and closed again, within 30 s.
# A missing mutex alone does not tell: on NT 5 the agent first looks for its
# board and creates the mutex seconds after net start. The outcome of its
# start under the settings key says that it got as far as deciding.
agent_closed() {
  local deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    run reg-query-outcome wine reg query "$settings_key" /v VireonLastOutcome && break
    sleep 1
  done
  while ((SECONDS < deadline)); do
    mutex_state VIREON_MUTEX_NAME
    [[ $mutex == absent ]] && return 0
    sleep 1
  done
  return 1
}

# start_service: net start, with the previous run's log out of the way (keep it first).
start_service() {
  rm -f "$system32/Vireon.log"
  run net-start wine net start "$service" || problem "net start failed"
}

# stop_service: net stop, judged by the state the service ends in. Wine's
# pipe to services.exe can break as the service ends, and net stop then says
# "Broken pipe." and exits 1 while the stop went through: a service that is
# STOPPED within 30 s is stopped, whatever net stop printed.
stop_service() {
  local net_stop=0 deadline=$((SECONDS + 30))
  run net-stop wine net stop "$service" || net_stop=$?
  service_state
  while [[ $state != 1 ]] && ((SECONDS < deadline)); do
    sleep 0.5
    service_state
  done
  if [[ $state == 1 ]]; then
    ((net_stop == 0)) || echo "net stop exited $net_stop; the service is STOPPED all the same" >>"$scenario_dir/net-stop-note.txt"
    return 0
  fi
  ((net_stop == 0)) || problem "net stop failed (exit status $net_stop)"
  problem "the service is not stopped after net stop (state '$state')"
}

# wait_for_log TEXT SECONDS: until the agent's log holds the text.
wait_for_log() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    [[ -f $system32/Vireon.log ]] && grep -qF -- "$1" "$system32/Vireon.log" && return 0
    sleep 0.5
  done
  problem "the log did not show \"$1\" within $2 s"
  return 1
}

log_lines() { sed 's/\r$//' "$1"; }

windows_path() { echo "Z:${1//\//\\}"; }

# ---- scenarios -----------------------------------------------------------

platform_checks() {
  begin platform-checks
  start_wine
  run platform-check wine "$build/platform-check.exe" || problem "platform-check.exe reports failures"
  grep -q '^[0-9]* passed, [0-9]* failed' "$last_log" || problem "platform-check.exe did not finish"
  run cleanup wine reg delete 'HKLM\Software\VireonPlatformCheck' /f
  stop_wine
  finish
}

# The version resource of each shipped program as Windows reads it, the
# package's ProductVersion and its files' versions: all the project's one
# version number of CMake.
version_resource() {
  begin version-resource
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || problem "no project version in $build/CMakeCache.txt ('$version')"
  # The maker's name and copyright as the project sets them.
  local company copyright
  company=$(sed -n 's/^set(VIREON_COMPANY "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
  copyright=$(sed -n 's/^set(VIREON_COPYRIGHT "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
  [[ -n $company && -n $copyright ]] || problem "no VIREON_COMPANY or VIREON_COPYRIGHT in CMakeLists.txt"
  start_wine
  local exe line
  for exe in vireon vireon-status; do
    run "$exe-version" wine "$build/version-check.exe" "$(windows_path "$build/$exe.exe")" ||
      problem "$exe.exe has no readable version resource"
    for line in "fixed-file-version $version.0" "fixed-product-version $version.0" "FileVersion $version" \
      "ProductVersion $version" "ProductName Vireon" "OriginalFilename $exe.exe" "CompanyName $company" \
      "LegalCopyright $copyright"; do
      grep -q -x -F "$line" <(sed 's/\r$//' "$last_log") || problem "$exe.exe: no '$line' in its version resource"
    done
    grep -q -E '^FileDescription Vireon.+' "$last_log" || problem "$exe.exe: no FileDescription in its version resource"
  done
  run msi-properties msiinfo export "$build/Vireon.msi" Property
  grep -q -x -F "ProductVersion	$version" <(sed 's/\r$//' "$last_log") ||
    problem "the package's ProductVersion is not $version"
  # Windows Installer's file versioning reads the File table, not the files.
  run msi-files msiinfo export "$build/Vireon.msi" File
  for exe in vireon vireon-status; do
    awk -F'\t' -v name="$exe.exe" -v version="$version.0" '$3 == name && $5 == version { found = 1 } END { exit !found }' \
      <(sed 's/\r$//' "$last_log") || problem "the package's File table does not give $exe.exe the version $version.0"
  done
  stop_wine
  finish
}

# The message table in vireon.exe as the event viewer formats it (with
# "<details>" as the inserted string): every message of vireon_events.mc,
# with its id and text, and no other.
event_messages() {
  begin event-messages
  start_wine
  run messages wine "$build/platform-check.exe" messages "$(windows_path "$build/vireon.exe")" ||
    problem "platform-check.exe cannot read the message table of vireon.exe"
  sed 's/\r$//' "$last_log" | grep -P '^\d+\t' >"$scenario_dir/messages-found.txt"
  awk '
    /^MessageId=/ { id = substr($0, 11) }
    /^Language=/ { body = 1; next }
    body && $0 == "." { body = 0; next }
    body { gsub(/%n/, " | "); gsub(/%1/, "<details>"); print id "\t" $0 " | " }
  ' "$root/platform/win32/vireon_events.mc" >"$scenario_dir/messages-expected.txt"
  [[ -s $scenario_dir/messages-expected.txt ]] || problem "no message read from vireon_events.mc"
  diff "$scenario_dir/messages-expected.txt" "$scenario_dir/messages-found.txt" >"$scenario_dir/messages-diff.txt" ||
    problem "the message table of vireon.exe differs from vireon_events.mc (messages-diff.txt)"
  stop_wine
  finish
}

# The value store in the encoding its header names: a file the twin writes
# (a non-ASCII string, an expandable string, a multi-string, a non-ASCII
# name) goes in with reg import and out with regedit /e, and the twin reads
# the same values from the export.
store_round_trip() {
  begin value-store-round-trip
  start_wine
  local folder=$scratch/store
  mkdir -p "$folder"
  run twin-write "$host_build/tests/wine/store-check" write "$folder/twin.reg" || problem "the twin cannot write its store"
  keep twin.reg "$folder/twin.reg"
  run reg-import wine reg import "$(windows_path "$folder/twin.reg")" || problem "reg import refused the twin's file"
  run reg-query wine reg query 'HKLM\SOFTWARE\VireonStoreCheck'
  run regedit-export wine regedit /e "$(windows_path "$folder/export.reg")" 'HKEY_LOCAL_MACHINE\SOFTWARE\VireonStoreCheck' ||
    problem "regedit /e failed"
  keep export.reg "$folder/export.reg"
  run twin-compare "$host_build/tests/wine/store-check" compare "$folder/export.reg" ||
    problem "the values did not come back the same through reg import and regedit /e"
  run cleanup wine reg delete 'HKLM\SOFTWARE\VireonStoreCheck' /f
  stop_wine
  finish
}

# Not started by the service manager: the dispatcher fails and vireon.exe ends
# without starting the agent. vireon-sim.exe refuses a board it cannot use.
command_line() {
  begin command-line
  start_wine
  fresh_state
  run vireon-exe wine "$build/vireon.exe"
  local status=$?
  ((status == 0)) || problem "vireon.exe from a command line ended with status $status, not 0"
  run settings-key wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\ktx64' &&
    problem "vireon.exe from a command line started the agent (the settings key exists)"
  run sim-missing-board wine "$build/vireon-sim.exe" 'Z:\nonexistent\board.txt'
  status=$?
  ((status == 1)) || problem "vireon-sim.exe on a missing board file ended with status $status, not 1"
  grep '^vireon-sim: ' "$last_log" | grep -qF 'Z:\nonexistent\board.txt' ||
    problem "vireon-sim.exe did not name the board file it cannot open"
  run sim-no-board wine "$build/vireon-sim.exe"
  status=$?
  ((status == 2)) || problem "vireon-sim.exe without a board file ended with status $status, not 2"
  grep -qF 'usage: vireon-sim.exe [--log] BOARD_FILE' "$last_log" || problem "vireon-sim.exe did not show its usage"
  # The programs' own printf to a stream (platform/win32/stream_printf.cpp):
  # a text longer than its buffer in memory, the status's help, comes out
  # whole and once; a short one, a refused argument, too.
  run status-help wine "$build/vireon-status.exe" --help
  status=$?
  ((status == 0)) || problem "vireon-status.exe --help ended with status $status, not 0"
  local text
  text=$(sed -n 's/\r$//; /^usage: /,/ that one gives, else 0\.$/p' "$last_log")
  [[ $(head -1 <<<"$text") == 'usage: vireon-status.exe [--json] [\\HOST ...]' ]] ||
    problem "the help of vireon-status.exe does not begin with its usage"
  [[ $(tail -1 <<<"$text") == *' that one gives, else 0.' ]] || problem "the help of vireon-status.exe does not end whole"
  ((${#text} > 512)) || problem "the help of vireon-status.exe is ${#text} characters, not the whole text"
  [[ $(grep -c '^usage: ' "$last_log") == 1 ]] || problem "vireon-status.exe --help did not give its usage once"
  run status-bad-argument wine "$build/vireon-status.exe" --bogus
  status=$?
  ((status == 2)) || problem "vireon-status.exe --bogus ended with status $status, not 2"
  [[ $(sed 's/\r$//' "$last_log" | grep -A1 -xF "vireon-status: unexpected argument '--bogus' (a machine is named \\\\HOST)" |
    tail -1) == 'usage: '* ]] || problem "vireon-status.exe --bogus did not name the argument, then its usage"
  stop_wine
  finish
}

# An agent that closes by itself leaves the service running with no worker;
# the stop then needs no window to close.
closes_at_start() {  # closes_at_start NAME HVENABLE(empty: missing)
  begin "$1"
  start_wine
  fresh_state
  install_service "$(windows_path "$build/vireon.exe")"
  [[ -n $2 ]] && set_dword HVEnable "$2"
  start_service
  agent_closed || problem "the agent did not start and close (no outcome recorded, or it still holds VIREON_MUTEX_NAME)"
  service_state
  [[ $state == 4 ]] || problem "the service is not running after its agent closed (state '$state')"
  run settings-key wine reg query "$settings_key" || problem "the agent did not create its settings key"
  query_value HVIndex
  [[ -z $value ]] || problem "HVIndex was written by an agent that should have closed"
  [[ ! -e $system32/HVData.bin && ! -e $system32/VRData.bin ]] || problem "backup files written by an agent that should have closed"
  [[ ! -e $system32/Vireon.log ]] || problem "vireon.exe wrote a log, which it keeps switched off"
  stop_service
  remove_service
  stop_wine
  finish
}

board_dir=""
board_file=""

# make_board: a family A board with a 32 KiB parallel part (64-byte pages, the
# size the agent refreshes), its file and contents new for the scenario.
make_board() {
  board_dir=$scratch/boards/$scenario
  board_file=$board_dir/board.txt
  mkdir -p "$board_dir"
  run board-create "$host_build/vireon" board create "$board_file" --chip A0 --part parallel-32k || problem "cannot make the board"
  run board-show "$host_build/vireon" board show "$board_file"
}

contents_file() { sed -n 's/^contents *= *//p' "$board_file"; }

# The settings key is the board's, unless the board cannot be seen at all.
sim_agent_closes() {  # sim_agent_closes NAME HVENABLE BOARD_FAULT(empty: none) LOG_LINE
  begin "$1"
  [[ $3 == no-display ]] || settings_key=$board_settings_key
  start_wine
  fresh_state
  make_board
  [[ -n $3 ]] && sed -i "s/^$3 *=.*/$3 = yes/" "$board_file"
  install_service "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")"
  [[ -n $2 ]] && set_dword HVEnable "$2"
  start_service
  wait_for_log "KTXVR: Vireon closed on" 30
  keep Vireon.log "$system32/Vireon.log"
  grep -qF -- "$4" "$system32/Vireon.log" || problem "the log lacks \"$4\""
  grep -qF -- "KTXVR: Create Hidden Window." "$system32/Vireon.log" && problem "the agent went on to its window"
  agent_closed || problem "the agent still holds VIREON_MUTEX_NAME after its closing line"
  service_state
  [[ $state == 4 ]] || problem "the service is not running after its agent closed (state '$state')"
  stop_service
  remove_service
  stop_wine
  finish
}

# refreshed_indices LOG: the indices of the page steps, one a line.
refreshed_indices() { log_lines "$1" | sed -n 's/^KTXVR: Refresh page #0*\([0-9][0-9]*\) - .*/\1/p'; }

full_pass() {
  begin sim-full-pass-and-restart
  settings_key=$board_settings_key
  start_wine
  fresh_state
  make_board
  local contents
  contents=$board_dir/$(contents_file)
  [[ -f $contents ]] || problem "the board has no contents file"
  cp "$contents" "$scratch/contents.before"
  install_service "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")"
  set_dword HVEnable 1
  set_dword VireonPageTimer 10
  set_dword VireonSectorTimer 10

  start_service
  wait_for_log "KTXVR: Refresh page #" 60
  mutex_state VIREON_MUTEX_NAME
  [[ $mutex == present ]] || problem "the refreshing agent does not hold VIREON_MUTEX_NAME ('$mutex')"
  wait_for_log "KTXVR: All pages have been written" 120
  stop_service
  keep first-Vireon.log "$system32/Vireon.log"
  cp "$system32/Vireon.log" "$scratch/first.log" 2>/dev/null || touch "$scratch/first.log"

  local count index
  count=$(refreshed_indices "$scratch/first.log" | wc -l)
  ((count > 0)) || problem "no page was refreshed"
  [[ $(refreshed_indices "$scratch/first.log") == $(seq 0 $((count - 1))) ]] ||
    problem "the pages were not refreshed once each, in order"
  query_value HVIndex
  index=$value
  [[ $index =~ ^0x[0-9a-fA-F]+$ ]] && ((index == count)) || problem "HVIndex is '$index' after $count pages"
  query_value HVNextRefresh
  [[ ${#value} == 16 ]] || problem "HVNextRefresh is '$value', not 8 bytes"
  [[ -s $system32/HVData.bin ]] || problem "no HVData.bin in the system directory"
  [[ -s $system32/VRData.bin ]] || problem "no VRData.bin in the system directory"
  if [[ -s $system32/HVData.bin ]]; then
    local size
    size=$(stat -c %s "$system32/HVData.bin")
    ((size == 84 + $(stat -c %s "$contents"))) || problem "HVData.bin is $size bytes, not its header and the image"
    cmp -s <(tail -c +85 "$system32/HVData.bin") "$scratch/contents.before" ||
      problem "the image in HVData.bin is not the board's BIOS"
  fi
  if [[ -s $system32/VRData.bin ]]; then
    cmp -s "$system32/VRData.bin" <(head -c "$(stat -c %s "$system32/VRData.bin")" "$scratch/contents.before") ||
      problem "VRData.bin is not the start of the board's BIOS"
  fi
  cmp -s "$contents" "$scratch/contents.before" || problem "the refresh changed the flash contents"
  local last
  last=$(log_lines "$scratch/first.log" | tail -n 2)
  [[ $last == "KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit."$'\n'"KTXVR: Vireon closed on "* ]] ||
    problem "net stop was not answered with the closing lines"

  # A second start finds the pass complete: no page is written again.
  start_service
  wait_for_log "KTXVR: All pages have been written" 60
  stop_service
  keep second-Vireon.log "$system32/Vireon.log"
  [[ -z $(refreshed_indices "$system32/Vireon.log") ]] || problem "the second start refreshed pages again"
  query_value HVIndex
  [[ $value == "$index" ]] || problem "the second start changed HVIndex from $index to '$value'"
  grep -qF "KTXVR: Vireon closed on" "$system32/Vireon.log" || problem "the second stop has no closing line"
  remove_service
  stop_wine
  finish
}

# resumes_at INDEX WHICH: the WHICH start (second, next) begins its pass at
# page INDEX; its log is kept as WHICH-Vireon.log.
resumes_at() {
  start_service
  wait_for_log "KTXVR: Refresh page #" 60
  stop_service
  keep "$2-Vireon.log" "$system32/Vireon.log"
  local first_again
  first_again=$(refreshed_indices "$system32/Vireon.log" | head -n 1)
  [[ -n $first_again ]] && ((first_again == $1)) || problem "the $2 start began at page '$first_again', not at $(($1))"
}

# Stopped in the middle of a pass, the agent goes on from the stored index.
resume_pass() {
  begin sim-resume-after-stop
  settings_key=$board_settings_key
  start_wine
  fresh_state
  make_board
  install_service "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")"
  set_dword HVEnable 1
  set_dword VireonPageTimer 250
  start_service
  wait_for_log "KTXVR: Refresh page #003" 60
  stop_service
  keep first-Vireon.log "$system32/Vireon.log"
  local stored
  query_value HVIndex
  stored=$value
  [[ $stored =~ ^0x[0-9a-fA-F]+$ ]] && ((stored >= 4)) || problem "HVIndex is '$stored' after four pages"
  local done_first
  done_first=$(refreshed_indices "$system32/Vireon.log" | tail -n 1)
  [[ -n $done_first ]] && ((stored == done_first + 1)) || problem "HVIndex $stored does not follow the last page $done_first"

  resumes_at "$stored" second
  remove_service
  stop_wine
  finish
}

# Another program on the desktop finds the hidden window and posts ticks of
# both timers and a WM_CLOSE to it, as any program can on NT 4 to 2003. With a
# page an hour none is due: nothing is written, the agent runs on, counts them
# in VireonForgedMessages and says so once, and net stop still stops it.
forged_messages() {
  begin sim-forged-ticks-and-close
  settings_key=$board_settings_key
  local trace=$scenario_dir/eventlog-trace.log
  start_traced_wine "$trace"
  fresh_state
  make_board
  local contents
  contents=$board_dir/$(contents_file)
  cp "$contents" "$scratch/forged-contents.before"
  install_service "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")"
  set_dword HVEnable 1
  set_dword HVIndex 0
  set_dword VireonPageTimer 3600000
  start_service
  wait_for_log "KTXVR: Refresh a page timer successfully set." 60
  run forge wine "$build/platform-check.exe" forge 20 || problem "platform-check.exe could not post to the agent's window"
  grep -qE $'^posted 42\r?$' "$last_log" || problem "the forged messages were not all posted"
  # The start notification posted after them: the window has taken them all.
  wait_for_log "KTXVR: Notify Msg: NOTIFY_VIREON_START." 60
  service_state
  [[ $state == 4 ]] || problem "the service is not running after the forged messages (state '$state')"
  mutex_state VIREON_MUTEX_NAME
  [[ $mutex == present ]] || problem "the agent closed on the forged WM_CLOSE"
  stop_service
  keep Vireon.log "$system32/Vireon.log"
  [[ -z $(refreshed_indices "$system32/Vireon.log") ]] || problem "the forged ticks wrote pages"
  grep -qF "KTXVR: Vireon restart refresh all pages message received" "$system32/Vireon.log" &&
    problem "a forged restart tick started a pass"
  local said
  said=$(grep -c "^KTXVR: Ignored " "$system32/Vireon.log")
  ((said == 1)) || problem "the burst was said in $said log lines, not one"
  said=$(grep -c 'ReportEventW L"Vireon ignored ' "$trace")
  ((said == 1)) || problem "the burst was reported in $said events, not one"
  local last
  last=$(log_lines "$system32/Vireon.log" | tail -n 2)
  [[ $last == "KTXVR: Hidden window has received a WM_CLOSE message, kill timers and quit."$'\n'"KTXVR: Vireon closed on "* ]] ||
    problem "net stop was not answered with the closing lines"
  query_value HVIndex
  [[ $value == 0x0 ]] || problem "HVIndex is '$value' after forged ticks only"
  query_value VireonForgedMessages
  [[ $value == 0x29 ]] || problem "VireonForgedMessages is '$value', not 41 (0x29)"
  cmp -s "$contents" "$scratch/forged-contents.before" || problem "the forged messages changed the flash"
  remove_service
  stop_wine
  finish
}

# The service sets its failure actions at every start (two restarts a minute
# apart, the count reset after a day), its display name and description, and
# takes the stop and shutdown controls. Wine 8 keeps no failure actions: its manager answers the change
# with a FIXME naming the reset period and stores nothing, so the change is
# read from the manager's trace.
failure_actions_and_controls() {
  begin service-failure-actions-and-controls
  local trace=$scenario_dir/services-trace.log
  start_wine
  WINEDEBUG=-all,fixme+service timeout 60 wine cmd /c echo tracing >>"$trace" 2>&1 </dev/null
  fresh_state
  install_service "$(windows_path "$build/vireon.exe")"
  start_service
  agent_closed || problem "the agent did not start and close"
  local fixme='svcctl_ChangeServiceConfig2W SERVICE_CONFIG_FAILURE_ACTIONS not implemented: period 86400 msg (null) cmd (null)'
  grep -qF -- "$fixme" "$trace" || problem "the service did not set its failure actions with a reset period of a day"
  # sc create gave it no display name or description: the service sets them.
  local service_key="$services_key\\$service"
  reg_value "$service_key" DisplayName
  [[ $value == "Vireon video BIOS care" ]] || problem "the service's display name is '$value' after its start"
  run description wine reg query "$service_key" /v Description
  grep -qF "Keeps the video BIOS of the graphics board alive: backs it up, restores it when corrupted and refreshes the flash slowly." \
    "$last_log" || problem "the service did not set its description"
  run controls wine "$build/platform-check.exe" controls "$service"
  [[ $(sed 's/\r$//' "$last_log" | grep -x -E '0x[0-9a-f]+') == 0x5 ]] ||
    problem "the running service does not take exactly the stop and shutdown controls"
  stop_service
  remove_service
  stop_wine
  finish
}

# Windows sends the shutdown control at a shutdown, and the agent ends as on a
# stop. Wine 8 sends none: when its last ordinary process ends, services.exe
# stops answering before a service process can ask for its service's state,
# and two seconds later the server ends every process, the agent with it, at
# any point of a unit. The next start must still find the flash equal to the
# image and go on from the stored index.
session_end() {
  begin sim-session-end-during-pass
  settings_key=$board_settings_key
  # An ordinary process in place of the persistent server: the session ends with it.
  wine ping -n 600 127.0.0.1 >"$scenario_dir/keepalive.log" 2>&1 </dev/null &
  local keepalive=$!
  fresh_state
  make_board
  local contents
  contents=$board_dir/$(contents_file)
  cp "$contents" "$scratch/session-contents.before"
  install_service "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")"
  set_dword HVEnable 1
  set_dword VireonPageTimer 100
  start_service
  wait_for_log "KTXVR: Refresh page #005" 60
  kill "$keepalive"
  wait "$keepalive" 2>/dev/null
  timeout 60 wineserver -w || problem "Wine did not end its session within 60 s"
  keep ended-Vireon.log "$system32/Vireon.log"
  local last
  last=$(refreshed_indices "$system32/Vireon.log" | tail -n 1)

  start_wine
  query_value HVIndex
  local stored=$value
  [[ -n $last && $stored =~ ^0x[0-9a-fA-F]+$ ]] && ((stored == last || stored == last + 1)) ||
    problem "HVIndex is '$stored' after the session ended at page '$last'"
  resumes_at "$stored" next
  cmp -s "$contents" "$scratch/session-contents.before" || problem "the flash is not the image after the next start"
  remove_service
  stop_wine
  finish
}

# As NT 4.0 the agent keeps its settings in the standard key and looks for no
# board before it opens it; it refreshes as on any NT system.
sim_on_nt40() {
  begin sim-on-nt40
  start_wine
  run_as nt40
  fresh_state
  make_board
  install_service "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")"
  set_dword HVEnable 1
  set_dword VireonPageTimer 10
  start_service
  wait_for_log "KTXVR: Refresh page #003" 60
  stop_service
  keep Vireon.log "$system32/Vireon.log"
  query_value HVIndex
  [[ $value =~ ^0x[0-9a-fA-F]+$ ]] && ((value >= 4)) || problem "HVIndex under the standard key is '$value' after four pages"
  run board-key wine reg query "$services_key\KTXU\Device0" && problem "the agent used the display driver's key on NT 4"
  remove_service
  run_as "$prefix_version"
  stop_wine
  finish
}

# As Windows 98 the program ends at once: no service dispatcher, no worker,
# no settings key and no log, even with the log switched on.
sim_on_win98() {
  begin sim-on-win98
  start_wine
  run_as win98
  fresh_state
  make_board
  install_service "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")"
  run net-start wine net start "$service" && problem "net start reported a started service on Windows 98"
  service_state
  [[ $state == 1 ]] || problem "the service is not stopped on Windows 98 (state '$state')"
  local key
  for key in "$services_key\ktx64" "$services_key\KTXU" 'HKLM\Software\Quillane'; do
    run "key-${key##*\\}" wine reg query "$key" && problem "the program created $key on Windows 98"
  done
  [[ ! -e $system32/Vireon.log ]] || problem "the program wrote a log on Windows 98"
  mutex_state VIREON_MUTEX_NAME
  [[ $mutex == absent ]] || problem "VIREON_MUTEX_NAME exists on Windows 98 ('$mutex')"
  remove_service
  run_as "$prefix_version"
  stop_wine
  finish
}

# ---- the installer package -----------------------------------------------

installed_exe='C:\Program Files\Vireon\vireon.exe'
installed_status='C:\Program Files\Vireon\vireon-status.exe'

# reg_value KEY NAME: sets value to the data of a value as reg query shows it
# (spaces included; empty when missing).
reg_value() {
  value=""
  run "reg-query-${1##*\\}-$2" wine reg query "$1" /v "$2" || return 0
  value=$(sed 's/\r$//' "$last_log" | awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }')
}

# wine_settled: the first Wine command after a start brings up services.exe
# and the services it starts; an msiexec that comes before the installer
# service answers fails at once. Waits, bounded, until the service manager
# answers for msiserver.
wine_settled() {
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    run sc-query-msiserver wine sc query msiserver
    grep -q 'STATE' "$last_log" && return 0
    sleep 1
  done
  problem "Wine's service manager did not answer for msiserver within 60 s"
  return 1
}

msi_reason() {
  case $1 in
    1601) echo "the Windows Installer service could not be reached" ;;
    1603) echo "fatal error during installation" ;;
    1618) echo "another installation is in progress" ;;
    1619) echo "the package could not be opened" ;;
    124) echo "msiexec did not end within 120 s" ;;
    *) echo "see the msiexec log" ;;
  esac
}

# msiexec_tries NAME ARGUMENTS...: msiexec with a verbose log, tried at most
# three times while Wine settles; each failed try is noted with its exit
# status, its reason and the end of its log.
msiexec_tries() {
  local name=$1
  shift
  local attempt status=0
  mkdir -p "$scratch/msiexec"
  for attempt in 1 2 3; do
    local msi_log=$scratch/msiexec/$scenario-$name-$attempt.txt
    run "msiexec-$name-$attempt" wine msiexec "$@" /l*v "$(windows_path "$msi_log")"
    status=$?
    ((status == 0)) && return 0
    echo "try $attempt: msiexec exit status $status: $(msi_reason $status)" >>"$scenario_dir/msiexec-tries.txt"
    tail -n 30 "$msi_log" >"$scenario_dir/msiexec-$name-$attempt-end.txt" 2>/dev/null
    wine_settled
    sleep 2
  done
  problem "msiexec $* failed three times (last exit status $status: $(msi_reason $status))"
  return 1
}

# start_traced_wine FILE: start_wine, with a first command whose output and
# WINEDEBUG services.exe and the services it starts inherit: their event log
# calls are traced, appended to FILE.
start_traced_wine() {
  start_wine
  WINEDEBUG=-all,+eventlog timeout 60 wine cmd /c echo tracing >>"$1" 2>&1 </dev/null
}

# status_json NAME EXPECTED_EXIT: vireon-status.exe --json as installed.
status_json() {
  run "$1" wine "$installed_status" --json
  local status=$?
  ((status == $2)) || problem "vireon-status.exe ($1) ended with status $status, not $2"
}

# The package on this Wine (a system of version 6 or later): install, the
# agent without its board, the same service on the simulated board through a
# pass and a restore, the status program at each stage, the events, and the
# uninstall that leaves the backup and the raw copy.
msi_lifecycle() {
  begin msi-install-status-restore-uninstall
  local trace=$scenario_dir/eventlog-trace.log
  start_traced_wine "$trace"
  fresh_state
  wine_settled
  msiexec_tries install /i "$(windows_path "$build/Vireon.msi")" /qn

  [[ -f $install_dir/vireon.exe && -f $install_dir/vireon-status.exe ]] ||
    problem "the programs are not under Program Files\\Vireon"
  local service_key='HKLM\SYSTEM\CurrentControlSet\Services\KTXVREXE'
  reg_value "$service_key" Type
  [[ $value == 0x110 ]] || problem "the service's type is '$value', not 0x110 (own, interactive process)"
  reg_value "$service_key" Start
  [[ $value == 0x2 ]] || problem "the service's start is '$value', not 0x2 (automatic)"
  reg_value "$service_key" ObjectName
  [[ $value == LocalSystem ]] || problem "the service runs as '$value', not LocalSystem"
  # Windows Installer quotes the path itself; Wine's stores it as given.
  reg_value "$service_key" ImagePath
  [[ $value == "$installed_exe" || $value == "\"$installed_exe\"" ]] || problem "the service's path is '$value'"
  query_value HVEnable
  [[ $value == 0x1 ]] || problem "HVEnable under the standard key is '$value', not 0x1"
  reg_value 'HKLM\SYSTEM\CurrentControlSet\Services\Pellin\Device0' HVEnable
  [[ -z $value ]] || problem "a display driver's key of NT 5 was written on a later system"
  local source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Vireon'
  reg_value "$source_key" EventMessageFile
  [[ $value == "$installed_exe" ]] || problem "the event source's message file is '$value'"
  reg_value "$source_key" TypesSupported
  [[ $value == 0x7 ]] || problem "the event source's types are '$value', not 0x7"
  service_state
  [[ $state == 4 ]] || problem "the installed service is not running (state '$state')"

  # vireon.exe finds no board of the maker here: it closes, and says so.
  agent_closed || problem "the installed agent still holds VIREON_MUTEX_NAME"
  status_json status-no-board 4
  grep -qF '"outcome": "no-board"' "$last_log" || problem "the status does not show the no-board outcome"
  grep -qF '"applicable": false' "$last_log" || problem "the status does not call a machine without a board not applicable"
  grep -qF '"service": "running"' "$last_log" || problem "the status does not show the service running"
  grep -qF '"agent": "closed"' "$last_log" || problem "the status does not show the agent closed under a running service"
  local no_board='ReportEventW L"Vireon start: no board of the maker was found; the agent closed."'
  grep -qF "$no_board" "$trace" || problem "no event for the start without a board"
  # Once per boot: a second start says nothing more, a start after the
  # next boot (a new wineserver: the volatile key is gone) says it again.
  # The outcome is stored at each start; it is cleared to see the next one.
  run clear-outcome wine reg delete "$settings_key" /v VireonLastOutcome /f
  stop_service
  start_service
  agent_closed || problem "the second start without a board recorded no outcome, or its agent still runs"
  [[ $(grep -cF "$no_board" "$trace") == 1 ]] || problem "a second start in the same boot reported the missing board again"
  run clear-outcome-before-boot wine reg delete "$settings_key" /v VireonLastOutcome /f
  stop_service
  stop_wine
  start_traced_wine "$trace"
  service_state
  [[ $state == 4 ]] || start_service
  agent_closed || problem "the start after a new boot recorded no outcome, or its agent still runs"
  [[ $(grep -cF "$no_board" "$trace") == 2 ]] || problem "the first start after a new boot did not report the missing board"

  # The same service on the simulated board: a whole pass.
  make_board
  local contents
  contents=$board_dir/$(contents_file)
  cp "$contents" "$scratch/msi-contents.before"
  run image-path wine reg add "$service_key" /v ImagePath /d "$(windows_path "$build/vireon-sim.exe") --log $(windows_path "$board_file")" /f ||
    problem "cannot point the service at vireon-sim.exe"
  set_dword VireonPageTimer 10
  stop_service
  # The service manager reads the services' paths when it starts.
  stop_wine
  start_traced_wine "$trace"
  service_state
  [[ $state == 4 ]] || start_service
  wait_for_log "KTXVR: All pages have been written" 120
  status_json status-after-pass 0
  grep -qF '"healthy": true' "$last_log" || problem "the status after a pass is not healthy"
  grep -qF '"pass": {"index": 512, "units": 512, "unit": "page", "complete": true}' "$last_log" ||
    problem "the status does not show the completed pass of 512 pages"
  grep -qF '"backup": {"present": true, "whole": true, "valid": true' "$last_log" ||
    problem "the status does not show a whole, valid backup"
  stop_service
  keep pass-Vireon.log "$system32/Vireon.log"

  # The BIOS damaged while the service is stopped: the next start restores it.
  printf '\x13\x37\x13\x37' | dd of="$contents" bs=1 seek=256 conv=notrunc status=none
  start_service
  # The pass was complete: the first tick after the restore ends it again,
  # after the start's outcome has been recorded.
  wait_for_log "KTXVR: Full refresh succeeded." 60
  wait_for_log "KTXVR: All pages have been written" 60
  status_json status-after-restore 0
  grep -qF '"result": "restored"}' "$last_log" || problem "the status does not show the restore"
  grep -qF '"outcome": "restored"' "$last_log" || problem "the status does not show the restored start"
  cmp -s "$contents" "$scratch/msi-contents.before" || problem "the restore did not bring the BIOS back"
  run status-text wine "$installed_status"
  keep restore-Vireon.log "$system32/Vireon.log"
  grep -qF 'ReportEventW L"Vireon refresh pass completed: 512 units written; next pass ' "$trace" ||
    problem "no event for the completed pass"
  grep -qF 'ReportEventW L"Vireon restore of the corrupted BIOS: restored from the backup."' "$trace" ||
    problem "no event for the restore"

  msiexec_tries uninstall /x "$(windows_path "$build/Vireon.msi")" /qn
  service_state
  [[ -z $state ]] || problem "the service is still installed after the uninstall (state '$state')"
  [[ ! -e $install_dir/vireon.exe && ! -e $install_dir/vireon-status.exe ]] ||
    problem "the programs are still under Program Files\\Vireon"
  [[ -s $system32/HVData.bin && -s $system32/VRData.bin ]] || problem "the uninstall removed the backup or the raw copy"
  reg_value "$source_key" EventMessageFile
  [[ -z $value ]] || problem "the event source is still registered"
  query_value HVEnable
  [[ -z $value ]] || problem "HVEnable is still set after the uninstall"
  stop_wine
  finish
}

# On Windows 2000, XP and 2003 the agent reads the display driver's key of
# its chip: the package sets HVEnable under each of them and the standard key.
msi_on_nt5() {
  begin msi-on-windows-xp
  start_wine
  fresh_state
  [[ $prefix_version == winxp ]] || run_as winxp
  wine_settled
  msiexec_tries install /i "$(windows_path "$build/Vireon.msi")" /qn
  local driver
  for driver in KTXU Nerel Ostrav Pellin ktx64; do
    reg_value "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$driver\\Device0" HVEnable
    [[ $value == 0x1 ]] || problem "HVEnable under the $driver key is '$value', not 0x1"
  done
  agent_closed || problem "the installed agent still holds VIREON_MUTEX_NAME"
  status_json status-xp 4
  grep -qF '"path": "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0"' "$last_log" ||
    problem "the status did not read the key the agent used (the board could not be identified)"
  msiexec_tries uninstall /x "$(windows_path "$build/Vireon.msi")" /qn
  for driver in KTXU Nerel Ostrav Pellin ktx64; do
    reg_value "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$driver\\Device0" HVEnable
    [[ -z $value ]] || problem "HVEnable under the $driver key is still set after the uninstall"
  done
  [[ $prefix_version == winxp ]] || run_as "$prefix_version"
  for driver in KTXU Nerel Ostrav Pellin; do
    run "clear-$driver" wine reg delete "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$driver" /f
  done
  stop_wine
  finish
}

# vireon_entries: sets entries to the DisplayVersion of each Add/Remove
# Programs entry named Vireon, one a line (empty when there is none).
entries=""
vireon_entries() {
  entries=""
  run uninstall-entries wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s || return 0
  entries=$(sed 's/\r$//' "$last_log" | awk '
    /^HKEY_/ { if (vireon) print version; vireon = 0; version = "" }
    $1 == "DisplayName" { vireon = ($3 == "Vireon" && NF == 3) }
    $1 == "DisplayVersion" { version = $3 }
    END { if (vireon) print version }')
}

# wait_for_new_start PREVIOUS: whether the agent records a start other than
# PREVIOUS (VireonLastStart, empty for none) within 30 s; sets value to it.
wait_for_new_start() {
  local deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    query_value VireonLastStart
    [[ -n $value && $value != "$1" ]] && return 0
    sleep 1
  done
  return 1
}

# agent_data_kept WHEN FOLDER: the backups and the progress values as
# planted, the backups' copies in FOLDER.
agent_data_kept() {
  cmp -s "$system32/HVData.bin" "$2/HVData.bin" && cmp -s "$system32/VRData.bin" "$2/VRData.bin" ||
    problem "$1: HVData.bin or VRData.bin is gone or changed"
  query_value HVIndex
  [[ $value == 0x7 ]] || problem "$1: HVIndex is '$value', not 0x7"
  query_value HVNextRefresh
  [[ $value == 0011223344556677 ]] || problem "$1: HVNextRefresh is '$value', not 0011223344556677"
}

# product_in_place WHEN VERSION FOLDER: the one product of that version, its
# service running, its programs and values there, the agent's data kept.
product_in_place() {
  vireon_entries
  [[ $entries == "$2" ]] || problem "$1: the entries are '${entries//$'\n'/, }', not one of version $2"
  service_state
  [[ $state == 4 ]] || problem "$1: the service is not running (state '$state')"
  [[ -f $install_dir/vireon.exe && -f $install_dir/vireon-status.exe ]] || problem "$1: the programs are missing"
  query_value HVEnable
  [[ $value == 0x1 ]] || problem "$1: HVEnable is '$value', not 0x1"
  reg_value 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Vireon' EventMessageFile
  [[ $value == "$installed_exe" ]] || problem "$1: the event source's message file is '$value'"
  agent_data_kept "$1" "$3"
}

# The build's package, then one a patch level above it made from the same
# sources: the newer replaces the older in place (one entry, one service,
# started again), keeping the agent's backups and progress; the older is then
# refused and changes nothing; the uninstall leaves only the agent's own data.
# A Windows 98 system is refused by the launch condition.
msi_upgrade() {
  begin msi-upgrade-downgrade-uninstall
  start_wine
  fresh_state
  wine_settled
  local folder=$work/upgrade
  mkdir -p "$folder"
  local service_key='HKLM\SYSTEM\CurrentControlSet\Services\KTXVREXE'
  local source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Vireon'
  local version newer
  version=$(msiinfo export "$build/Vireon.msi" Property | sed 's/\r$//' | awk -F '\t' '$1 == "ProductVersion" { print $2 }')
  # Windows Installer compares the first three fields only.
  newer=$(awk -F . -v OFS=. '{ $3 = $3 + 1; print }' <<<"$version")
  local newer_msi=$folder/Vireon-$newer.msi
  run build-newer cmake -DWIXL="$(command -v wixl)" -DMSIBUILD="$(command -v msibuild)" -DVERSION="$newer" \
    -DPROGRAMS="$build" -DOUTPUT="$newer_msi" -P "$root/packaging/build_msi.cmake" ||
    problem "cannot build the package of version $newer"
  run service-table msiinfo export "$build/Vireon.msi" ServiceInstall
  [[ $(sed 's/\r$//' "$last_log" | awk -F '\t' '$1 == "ServiceInstall" && $2 == "KTXVREXE" { print $6 }') == 32769 ]] ||
    problem "the package's service is not normal and vital (ErrorControl 32769)"

  msiexec_tries install /i "$(windows_path "$build/Vireon.msi")" /qn
  vireon_entries
  [[ $entries == "$version" ]] || problem "after the install the entries are '$entries', not one of version $version"
  # The agent's mutex may appear seconds after the service starts: its
  # record of the start comes first, then its close.
  wait_for_new_start "" || problem "the installed agent recorded no start"
  local first_start=$value
  agent_closed || problem "the installed agent still holds VIREON_MUTEX_NAME"
  # The agent's own data, as a pass leaves them.
  head -c 4096 /dev/urandom >"$system32/HVData.bin"
  head -c 512 /dev/urandom >"$system32/VRData.bin"
  cp "$system32/HVData.bin" "$system32/VRData.bin" "$folder/"
  set_dword HVIndex 7
  run reg-add-HVNextRefresh wine reg add "$settings_key" /v HVNextRefresh /t REG_BINARY /d 0011223344556677 /f ||
    problem "reg add HVNextRefresh failed"

  msiexec_tries upgrade /i "$(windows_path "$newer_msi")" /qn
  product_in_place "after the upgrade to $newer" "$newer" "$folder"
  wait_for_new_start "$first_start" || problem "the agent did not start again after the upgrade"
  # Windows Installer keeps the vital flag to itself.
  reg_value "$service_key" ErrorControl
  [[ $value == 0x1 ]] || problem "the service's error control is '$value', not 0x1 (normal)"

  local downgrade_log=$folder/downgrade.txt
  run msiexec-downgrade wine msiexec /i "$(windows_path "$build/Vireon.msi")" /qn /l*v "$(windows_path "$downgrade_log")"
  local status=$?
  keep downgrade-log.txt "$downgrade_log"
  # 1603, the failed install, as an exit status of 8 bits.
  ((status == 1603 % 256)) || problem "the older package over the newer ended with status $status, not 1603"
  grep -q "^Property(S): WIX_DOWNGRADE_DETECTED = {" "$downgrade_log" && grep -qF "LaunchConditions. Return value 0" "$downgrade_log" ||
    problem "the older package was not refused by its launch condition on the newer product"
  product_in_place "after the refused downgrade" "$newer" "$folder"

  msiexec_tries uninstall /x "$(windows_path "$newer_msi")" /qn
  vireon_entries
  [[ -z $entries ]] || problem "after the uninstall the entries are '${entries//$'\n'/, }'"
  service_state
  [[ -z $state ]] || problem "the service is still installed after the uninstall (state '$state')"
  [[ ! -e $install_dir ]] || problem "Program Files\\Vireon is still there after the uninstall"
  query_value HVEnable
  [[ -z $value ]] || problem "HVEnable is still set after the uninstall"
  reg_value "$source_key" EventMessageFile
  [[ -z $value ]] || problem "the event source is still registered after the uninstall"
  agent_data_kept "after the uninstall" "$folder"

  run win98 wine winecfg -v win98 || problem "cannot make Wine report Windows 98"
  local win98_log=$folder/win98.txt
  run msiexec-win98 wine msiexec /i "$(windows_path "$build/Vireon.msi")" /qn /l*v "$(windows_path "$win98_log")"
  status=$?
  keep win98-log.txt "$win98_log"
  ((status == 1603 % 256)) || problem "the package on Windows 98 ended with status $status, not 1603"
  grep -qF "LaunchConditions. Return value 0" "$win98_log" || problem "the package on Windows 98 was not refused by its launch condition"
  vireon_entries
  [[ -z $entries ]] || problem "the package on Windows 98 left the entries '$entries'"
  run win10 wine winecfg -v win10
  stop_wine
  finish
}

# The support log by setting: VireonLog = 1 under the settings key makes
# vireon.exe write Vireon.log from its start to its close.
support_log() {
  begin vireon-support-log
  start_wine
  fresh_state
  install_service "$(windows_path "$build/vireon.exe")"
  set_dword HVEnable 1
  set_dword VireonLog 1
  start_service
  agent_closed || problem "the agent did not start and close"
  stop_service
  keep Vireon.log "$system32/Vireon.log"
  local line
  for line in "KTXVR: Vireon started on" "KTXVR: GetBoardHandle failed." "KTXVR: Vireon closed on"; do
    grep -qF -- "$line" "$system32/Vireon.log" 2>/dev/null || problem "Vireon.log lacks \"$line\" with VireonLog = 1"
  done
  remove_service
  stop_wine
  finish
}

# Group Policy's key: HVEnable 0 and VireonLog 1 there win over the settings
# key's HVEnable 1; status names the policy as their source; the agent writes
# nothing there; once the policy is removed the settings key decides again.
policy_settings() {
  begin policy-settings
  local policy_key='HKLM\Software\Policies\Vireon'
  start_wine
  fresh_state
  install_service "$(windows_path "$build/vireon.exe")"
  set_dword HVEnable 1
  run policy-enable wine reg add "$policy_key" /v HVEnable /t REG_DWORD /d 0 /f || problem "cannot set the policy's HVEnable"
  run policy-log wine reg add "$policy_key" /v VireonLog /t REG_DWORD /d 1 /f || problem "cannot set the policy's VireonLog"
  start_service
  agent_closed || problem "the agent under the policy did not start and close"
  query_value VireonLastOutcome
  [[ $value == 0xb ]] || problem "the outcome under the policy's HVEnable 0 is '$value', not 0xb (disabled)"
  grep -qF "KTXVR: HVEnable is set to 0, Vireon.exe will close" "$system32/Vireon.log" 2>/dev/null ||
    problem "the policy's VireonLog 1 did not open the log, or its HVEnable 0 did not close the agent"
  run status-under-policy wine "$build/vireon-status.exe"
  local status=$?
  ((status == 4)) || problem "vireon-status.exe under the policy ended with $status, not 4 (not applicable)"
  local line
  for line in "    HVEnable = 0 (policy)" "    VireonLog = 1 (policy)" "    VireonInterval = 604800000 (default)"; do
    grep -qxF -- "$line" <(sed 's/\r$//' "$last_log") || problem "the status lacks the line '$line'"
  done
  run policy-values wine reg query "$policy_key"
  [[ $(sed 's/\r$//' "$last_log" | grep -c REG_) == 2 ]] || problem "the policy key holds more than the two values set there"

  run policy-remove wine reg delete "$policy_key" /f || problem "cannot remove the policy key"
  run clear-outcome wine reg delete "$settings_key" /v VireonLastOutcome /f
  stop_service
  start_service
  agent_closed || problem "the agent without the policy did not start and close"
  query_value VireonLastOutcome
  [[ $value == 0xc ]] || problem "the outcome once the policy is removed is '$value', not 0xc (no board)"
  [[ ! -e $system32/Vireon.log ]] || problem "the log is still opened once the policy is removed"
  stop_service
  remove_service
  stop_wine
  finish
}

# The status of this machine asked from afar by its own name, as an
# administrator asks another one: Wine answers for its own name through
# RegConnectRegistryA and OpenSCManagerA. It has no administrative share
# (the status then names the files as not read, exit status 5), so the
# prefix's dosdevices/unc folder stands in for \\NAME\ADMIN$. With it the
# answer is the local status's, but for the host's name in it and the
# instance mutex, which is not asked; a name not on the network is not read,
# at once, and --json gives one document per machine.
remote_status() {
  begin remote-status
  start_wine
  fresh_state
  run computer-name wine cmd /c 'echo %COMPUTERNAME%'
  local name
  name=$(sed -n '2s/\r$//p' "$last_log")
  [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] || problem "no computer name from %COMPUTERNAME% ('$name')"
  install_service "$(windows_path "$build/vireon.exe")"
  set_dword HVEnable 1
  start_service
  agent_closed || problem "the agent did not start and close"
  printf 'VRD' >"$system32/VRData.bin"
  local share="\\\\$name\\ADMIN\$\\System32" status
  run status-remote-no-share wine "$build/vireon-status.exe" "\\\\$name"
  status=$?
  ((status == 5)) || problem "without a share the remote status ended with $status, not 5 (not read)"
  grep -qF -- "  ? its files in $share: " "$last_log" || problem "without a share the status does not name the files as not read"

  local unc=$WINEPREFIX/dosdevices/unc/$name
  mkdir -p "$unc" && ln -sfn ../../../drive_c/windows "$unc/ADMIN\$"
  run status-local wine "$build/vireon-status.exe"
  local local_status=$? local_log=$last_log
  run status-remote wine "$build/vireon-status.exe" "\\\\$name"
  status=$?
  ((status == 4 && local_status == 4)) ||
    problem "the remote status ended with $status and the local one with $local_status, not both 4 (not applicable: no board)"
  grep -qxF "Vireon status of \\\\$name: not applicable" <(sed 's/\r$//' "$last_log") || problem "the remote status does not name its host"
  grep -qF "  raw copy:      NOT whole, NOT valid, 3 bytes" "$last_log" || problem "the remote status did not read VRData.bin through $share"
  sed 's/\r$//' "$local_log" | grep -v '^\$ \|^\[exit' >"$scenario_dir/local.txt"
  sed 's/\r$//' "$last_log" | grep -v '^\$ \|^\[exit' |
    sed "s/^Vireon status of \\\\\\\\$name:/Vireon status:/; s/\\\\\\\\$name\\\\HKEY_/HKEY_/g; s/instance mutex not asked: no other machine can/instance mutex not held/" \
      >"$scenario_dir/remote.txt"
  diff "$scenario_dir/local.txt" "$scenario_dir/remote.txt" >"$scenario_dir/local-remote.diff" ||
    problem "the remote status differs from the local one but for the host (local-remote.diff)"

  run status-json wine "$build/vireon-status.exe" --json "\\\\$name" '\\vireon-no-such-host'
  status=$?
  ((status == 5)) || problem "over two machines, one not on the network, the status ended with $status, not 5"
  [[ $(grep -c '^  "format": 1,' "$last_log") == 2 ]] || problem "--json over two machines did not give two documents"
  grep -qF "\"host\": \"\\\\\\\\$name\"," "$last_log" || problem "the first document does not name its host"
  grep -qF '"unread": ["its registry: no such machine on the network, or it does not answer", ' "$last_log" ||
    problem "the second document does not name its registry as not read"
  rm -rf "$WINEPREFIX/dosdevices/unc" "$system32/VRData.bin"
  stop_service
  remove_service
  stop_wine
  finish
}

# entry_value NAME: sets value to a value of the one Add/Remove Programs
# entry named Vireon (empty when there is none or it lacks the value).
entry_value() {
  value=""
  run "uninstall-entry-$1" wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s || return 0
  value=$(sed 's/\r$//' "$last_log" | awk -v name="$1" '
    /^HKEY_/ { if (vireon) print found; vireon = 0; found = "" }
    $1 == "DisplayName" { vireon = ($3 == "Vireon" && NF == 3) }
    $1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); found = $0 }
    END { if (vireon) print found }')
}

# enable_values: sets enables to "KEY=DATA" of HVEnable under each settings
# key the package writes on this system, one a line.
enables=""
enable_values() {
  enables=""
  local driver drivers=ktx64
  [[ $prefix_version == winxp ]] && drivers="ktx64 KTXU Nerel Ostrav Pellin"
  for driver in $drivers; do
    reg_value "$services_key\\$driver\\Device0" HVEnable
    enables+="$driver=$value"$'\n'
  done
}

# What an administrator sets stays set: the package writes HVEnable from
# ENABLE only where there is none yet; an upgrade and a repair keep a 0 (on
# NT 5 in the chip's key, beside the others' 1); START=0 leaves the service
# stopped. The service's display name and description, and the entry's help
# link and size, come from the package.
msi_administrator_settings() {
  begin msi-administrator-settings
  start_wine
  fresh_state
  wine_settled
  local folder=$work/administrator
  mkdir -p "$folder"
  local version newer
  version=$(msiinfo export "$build/Vireon.msi" Property | sed 's/\r$//' | awk -F '\t' '$1 == "ProductVersion" { print $2 }')
  newer=$(awk -F . -v OFS=. '{ $3 = $3 + 1; print }' <<<"$version")
  local newer_msi=$folder/Vireon-$newer.msi
  run build-newer cmake -DWIXL="$(command -v wixl)" -DMSIBUILD="$(command -v msibuild)" -DVERSION="$newer" \
    -DPROGRAMS="$build" -DOUTPUT="$newer_msi" -P "$root/packaging/build_msi.cmake" ||
    problem "cannot build the package of version $newer"
  local all_on="ktx64=0x1"$'\n' kept="ktx64=0x0"$'\n'
  if [[ $prefix_version == winxp ]]; then
    all_on+="KTXU=0x1"$'\n'"Nerel=0x1"$'\n'"Ostrav=0x1"$'\n'"Pellin=0x1"$'\n'
    kept+="KTXU=0x0"$'\n'"Nerel=0x1"$'\n'"Ostrav=0x1"$'\n'"Pellin=0x1"$'\n'
  fi

  msiexec_tries install /i "$(windows_path "$build/Vireon.msi")" /qn
  enable_values
  [[ $enables == "$all_on" ]] || problem "after the first install HVEnable is '${enables//$'\n'/ }', not '${all_on//$'\n'/ }'"
  local service_key='HKLM\SYSTEM\CurrentControlSet\Services\KTXVREXE'
  reg_value "$service_key" DisplayName
  [[ $value == "Vireon video BIOS care" ]] || problem "the service's display name is '$value'"
  reg_value "$service_key" Description
  [[ $value == "Keeps the video BIOS of the graphics board alive"* ]] || problem "the service's description is '$value'"
  entry_value HelpLink
  [[ $value == 'C:\Program Files\Vireon\README.md' && -s $install_dir/README.md ]] ||
    problem "the entry's help link is '$value' (or the README is not installed)"
  local size
  size=$(msiinfo export "$build/Vireon.msi" Property | sed 's/\r$//' | awk -F '\t' '$1 == "ARPSIZE" { print $2 }')
  [[ $size =~ ^[0-9]+$ ]] && ((size * 1024 >= $(stat -c %s "$build/vireon.exe"))) ||
    problem "the package's ARPSIZE is '$size', not the KiB of its files"
  entry_value Size
  [[ -n $size && $value == "$size" ]] || problem "the entry's size is '$value', not the package's ARPSIZE '$size'"

  run disable wine reg add "$standard_key" /v HVEnable /t REG_DWORD /d 0 /f || problem "reg add HVEnable 0 failed"
  [[ $prefix_version == winxp ]] && { run disable-ktxu wine reg add "$services_key\\KTXU\\Device0" /v HVEnable /t REG_DWORD /d 0 /f ||
    problem "reg add HVEnable 0 under KTXU failed"; }
  msiexec_tries upgrade /i "$(windows_path "$newer_msi")" /qn
  enable_values
  [[ $enables == "$kept" ]] || problem "after the upgrade HVEnable is '${enables//$'\n'/ }', not '${kept//$'\n'/ }'"
  service_state
  [[ $state == 4 ]] || problem "the upgraded service is not running (state '$state')"

  # A repair rewrites the package's values (the event source's, taken away
  # here, comes back) and keeps HVEnable. Wine's msiexec has no /f for a
  # product code: the same repair through its properties.
  local source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Vireon'
  run damage wine reg delete "$source_key" /v TypesSupported /f || problem "cannot delete TypesSupported"
  msiexec_tries repair /i "$(windows_path "$newer_msi")" REINSTALL=ALL REINSTALLMODE=vamus /qn
  reg_value "$source_key" TypesSupported
  [[ $value == 0x7 ]] || problem "the repair did not write the package's values again (TypesSupported '$value')"
  enable_values
  [[ $enables == "$kept" ]] || problem "after the repair HVEnable is '${enables//$'\n'/ }', not '${kept//$'\n'/ }'"
  msiexec_tries uninstall /x "$(windows_path "$newer_msi")" /qn
  enable_values
  [[ $enables != *=0x* ]] || problem "after the uninstall HVEnable is '${enables//$'\n'/ }'"

  fresh_state
  msiexec_tries install-disabled /i "$(windows_path "$build/Vireon.msi")" ENABLE=0 START=0 /qn
  reg_value "$standard_key" HVEnable
  [[ $value == 0x0 ]] || problem "ENABLE=0 gave HVEnable '$value', not 0x0"
  service_state
  [[ $state == 1 ]] || problem "START=0 left the service in state '$state', not 1 (stopped)"
  run agent-outcome wine reg query "$standard_key" /v VireonLastOutcome && problem "an agent started after START=0"
  msiexec_tries uninstall-disabled /x "$(windows_path "$build/Vireon.msi")" /qn
  local driver
  for driver in KTXU Nerel Ostrav Pellin; do
    [[ $prefix_version == winxp ]] && run "clear-$driver" wine reg delete "$services_key\\$driver" /f
  done
  stop_wine
  finish
}

# ---- main ----------------------------------------------------------------

# The scenarios of both prefixes.
scenarios_shared() {
  platform_checks
  command_line
  closes_at_start vireon-hvenable-missing ""
  closes_at_start vireon-no-board 1
  remote_status
  failure_actions_and_controls
  [[ -x $host_build/vireon ]] || return 0
  sim_agent_closes sim-hvenable-missing "" "" "KTXVR: HVEnable is set to 0, Vireon.exe will close"
  sim_agent_closes sim-no-display-device 1 no-display "KTXVR: GetBoardHandle failed."
  full_pass
  resume_pass
}

scenarios_win10() {
  scenarios_shared
  version_resource
  event_messages
  [[ -x $host_build/tests/wine/store-check ]] && store_round_trip
  if [[ -x $host_build/vireon ]]; then
    session_end
    msi_lifecycle
  fi
  msi_upgrade
  msi_administrator_settings
  support_log
  policy_settings
}

# On NT 5.1 the simulated board's settings key is its display driver's; the
# starts as NT 4.0 and Windows 98 run in this prefix too.
scenarios_winxp() {
  scenarios_shared
  if [[ -x $host_build/vireon ]]; then
    msi_on_nt5
    forged_messages
    msi_administrator_settings
    support_log
    policy_settings
    sim_on_nt40
    sim_on_win98
  fi
}

# run_prefix LABEL VERSION: a fresh prefix of its own and its scenarios;
# the lines go to LABEL.out, the counts to LABEL.counts.
run_prefix() {
  use_prefix "$1" "$2"
  passed=0
  failed=0
  make_prefix
  ((failed == 0)) && "scenarios_$1"
  echo "$passed $failed" >"$work/$1.counts"
}

if ! bash "$root/scripts/setup.sh" wine >"$work/setup-wine.log" 2>&1 ||
  ! command -v wine >/dev/null || ! command -v i686-w64-mingw32-g++-win32 >/dev/null; then
  echo "wine tests: skipped, Wine or the 32-bit cross compiler cannot be installed here"
  sed 's/^/  | /' "$work/setup-wine.log"
  exit 0
fi

build_all
if ((failed == 0)); then
  build_board_tool
  # The prefixes share nothing but the build: they run side by side.
  run_prefix win10 win10 >"$work/win10.out" 2>&1 &
  run_prefix winxp winxp >"$work/winxp.out" 2>&1 &
  wait
  for label in win10 winxp; do
    cat "$work/$label.out"
    read -r prefix_passed prefix_failed <"$work/$label.counts" 2>/dev/null || {
      echo "FAIL $label: its scenarios did not finish"
      prefix_passed=0
      prefix_failed=1
    }
    passed=$((passed + prefix_passed))
    failed=$((failed + prefix_failed))
  done
fi

echo "wine: $passed passed, $failed failed"
((failed == 0))
