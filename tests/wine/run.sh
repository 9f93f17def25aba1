#!/usr/bin/env bash
# The Windows build under Wine. Builds vireon.exe, vireon-sim.exe,
# vireon-status.exe, platform-check.exe and Vireon.msi with the 32-bit cross
# compiler (warnings are errors) and wixl, then, headless in a fresh Wine
# prefix, checks the Windows facilities and installs and runs the service
# "KTXVREXE" under Wine's service control manager: sc create, reg add, net
# start, reg query, the files of the system directory, net stop; the
# package's silent install and uninstall with msiexec, the status program and
# the events the agent reports (traced with WINEDEBUG=+eventlog). The twin's
# value store goes through reg import and regedit /e and comes back the same.
#
#   bash tests/wine/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build-win32 beside the sources) receives the cross build;
# BUILD_DIR-host a host build of the vireon tool, which writes the simulated
# board, and of store-check, the twin's side of the value store round trip.
# The output of every Wine command goes to a file of its own, printed when
# its scenario fails. Ends with "N passed, M failed"; exits non-zero on
# any failure, and 0 with a "skipped" line when Wine cannot be installed.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/usage.sh"
script_help "$0" "$@"
(($# <= 1)) || refuse_argument "$0" "$2" "one BUILD_DIR"
[[ ${1:-} != -* ]] || refuse_argument "$0" "$1" "a BUILD_DIR, not an option"
build=$(realpath -m "${1:-$root/build-win32}")
host_build=$build-host
work=$(mktemp -d /tmp/vireon-wine.XXXXXX)

export WINEPREFIX=$work/prefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

system32=$WINEPREFIX/drive_c/windows/system32
settings_key='HKLM\SYSTEM\CurrentControlSet\Services\ktx64\Device0'
service=KTXVREXE

passed=0
failed=0

cleanup() {
  if [[ -d $WINEPREFIX ]]; then
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
  fi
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
  scenario_dir=$work/logs/$(printf '%02d' $((passed + failed + 1)))-$1
  mkdir -p "$scenario_dir"
  problems=()
  step=0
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
    echo "PASS $scenario"
    return
  fi
  failed=$((failed + 1))
  echo "FAIL $scenario"
  local line file
  for line in "${problems[@]}"; do echo "  - $line"; done
  for file in "$scenario_dir"/*; do
    [[ -f $file ]] || continue
    echo "  ---- $(basename "$file")"
    sed 's/\r$//; s/^/  | /' "$file"
  done
}

# run NAME COMMAND...: a command of the scenario, output to a log file of its
# own (never to a pipe: processes Wine starts keep it open).
run() {
  local name=$1
  shift
  step=$((step + 1))
  last_log=$scenario_dir/$(printf '%02d' $step)-$name.log
  echo "\$ $*" >"$last_log"
  timeout 120 "$@" >>"$last_log" 2>&1 </dev/null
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
  if ! run build ninja -C "$build" vireon vireon-sim vireon-status platform-check vireon-msi; then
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
    local exe
    for exe in vireon vireon-sim vireon-status; do
      run "$exe-imports" bash -c "i686-w64-mingw32-objdump -p '$build/$exe.exe' | grep 'DLL Name:'"
      local other
      other=$(sed -n 's/^\s*DLL Name: //p' "$last_log" | tr 'a-z' 'A-Z' |
        grep -v -x -E 'KERNEL32.DLL|USER32.DLL|GDI32.DLL|ADVAPI32.DLL|MSVCRT.DLL')
      [[ -z $other ]] || problem "$exe.exe needs DLLs beyond Windows' own: $other"
    done
  fi
  finish
}

build_board_tool() {
  begin host-board-tool
  run configure cmake -S "$root" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIREON_TESTS=ON ||
    problem "the host build does not configure"
  run build ninja -C "$host_build" vireon store-check || problem "the host vireon tool or store-check does not build"
  finish
}

# ---- Wine ----------------------------------------------------------------

make_prefix() {
  begin wine-prefix
  run wineboot wineboot -i || problem "wineboot failed"
  # No X server: windows live on Wine's null display driver.
  run graphics-driver wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f ||
    problem "cannot choose the null display driver"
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
  run clear-settings wine reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\ktx64' /f
  rm -f "$system32/HVData.bin" "$system32/VRData.bin" "$system32/Vireon.log"
}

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

# agent_closed: whether the agent's single-instance mutex is gone, within 30 s.
agent_closed() {
  local deadline=$((SECONDS + 30))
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

stop_service() {
  run net-stop wine net stop "$service" || problem "net stop failed"
  service_state
  [[ $state == 1 ]] || problem "the service is not stopped after net stop (state '$state')"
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

# The value store in the encoding its header names: a file the twin writes
# (a non-ASCII string, an expandable string, a multi-string, a non-ASCII
# name) goes in with reg import and out with regedit /e, and the twin reads
# the same values from the export.
store_round_trip() {
  begin value-store-round-trip
  start_wine
  local folder=$work/store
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
  sleep 2
  agent_closed || problem "the agent still holds VIREON_MUTEX_NAME"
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
  board_dir=$work/boards/$scenario
  board_file=$board_dir/board.txt
  mkdir -p "$board_dir"
  run board-create "$host_build/vireon" board create "$board_file" --chip A0 --part parallel-32k || problem "cannot make the board"
  run board-show "$host_build/vireon" board show "$board_file"
}

contents_file() { sed -n 's/^contents *= *//p' "$board_file"; }

sim_agent_closes() {  # sim_agent_closes NAME HVENABLE BOARD_FAULT(empty: none) LOG_LINE
  begin "$1"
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
  start_wine
  fresh_state
  make_board
  local contents
  contents=$board_dir/$(contents_file)
  [[ -f $contents ]] || problem "the board has no contents file"
  cp "$contents" "$work/contents.before"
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
  cp "$system32/Vireon.log" "$work/first.log" 2>/dev/null || touch "$work/first.log"

  local count index
  count=$(refreshed_indices "$work/first.log" | wc -l)
  ((count > 0)) || problem "no page was refreshed"
  [[ $(refreshed_indices "$work/first.log") == $(seq 0 $((count - 1))) ]] ||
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
    cmp -s <(tail -c +85 "$system32/HVData.bin") "$work/contents.before" ||
      problem "the image in HVData.bin is not the board's BIOS"
  fi
  if [[ -s $system32/VRData.bin ]]; then
    cmp -s "$system32/VRData.bin" <(head -c "$(stat -c %s "$system32/VRData.bin")" "$work/contents.before") ||
      problem "VRData.bin is not the start of the board's BIOS"
  fi
  cmp -s "$contents" "$work/contents.before" || problem "the refresh changed the flash contents"
  local last
  last=$(log_lines "$work/first.log" | tail -n 2)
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

# Stopped in the middle of a pass, the agent goes on from the stored index.
resume_pass() {
  begin sim-resume-after-stop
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

  start_service
  wait_for_log "KTXVR: Refresh page #" 60
  stop_service
  keep second-Vireon.log "$system32/Vireon.log"
  local first_again
  first_again=$(refreshed_indices "$system32/Vireon.log" | head -n 1)
  [[ -n $first_again ]] && ((first_again == stored)) || problem "the second start began at page '$first_again', not at $((stored))"
  remove_service
  stop_wine
  finish
}

# ---- the installer package -----------------------------------------------

install_dir="$WINEPREFIX/drive_c/Program Files/Vireon"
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
  mkdir -p "$work/msiexec"
  for attempt in 1 2 3; do
    local msi_log=$work/msiexec/$scenario-$name-$attempt.txt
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
  status_json status-no-board 1
  grep -qF '"outcome": "no-board"' "$last_log" || problem "the status does not show the no-board outcome"
  grep -qF '"service": "running"' "$last_log" || problem "the status does not show the service running"
  grep -qF '"agent": "closed"' "$last_log" || problem "the status does not show the agent closed under a running service"
  grep -qF 'ReportEventW L"Vireon start: no board of the maker was found; the agent closed."' "$trace" ||
    problem "no event for the start without a board"

  # The same service on the simulated board: a whole pass.
  make_board
  local contents
  contents=$board_dir/$(contents_file)
  cp "$contents" "$work/msi-contents.before"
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
  cmp -s "$contents" "$work/msi-contents.before" || problem "the restore did not bring the BIOS back"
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
  run winxp wine winecfg -v winxp || problem "cannot make Wine report Windows XP"
  wine_settled
  msiexec_tries install /i "$(windows_path "$build/Vireon.msi")" /qn
  local driver
  for driver in KTXU Nerel Ostrav Pellin ktx64; do
    reg_value "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$driver\\Device0" HVEnable
    [[ $value == 0x1 ]] || problem "HVEnable under the $driver key is '$value', not 0x1"
  done
  agent_closed || problem "the installed agent still holds VIREON_MUTEX_NAME"
  status_json status-xp 1
  grep -qF '"path": "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ktx64\\Device0"' "$last_log" ||
    problem "the status did not read the key the agent used (the board could not be identified)"
  msiexec_tries uninstall /x "$(windows_path "$build/Vireon.msi")" /qn
  for driver in KTXU Nerel Ostrav Pellin ktx64; do
    reg_value "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$driver\\Device0" HVEnable
    [[ -z $value ]] || problem "HVEnable under the $driver key is still set after the uninstall"
  done
  run win10 wine winecfg -v win10
  for driver in KTXU Nerel Ostrav Pellin; do
    run "clear-$driver" wine reg delete "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$driver" /f
  done
  stop_wine
  finish
}

# ---- main ----------------------------------------------------------------

if ! bash "$root/scripts/setup.sh" wine >"$work/setup-wine.log" 2>&1 ||
  ! command -v wine >/dev/null || ! command -v i686-w64-mingw32-g++-posix >/dev/null; then
  echo "wine tests: skipped, Wine or the 32-bit cross compiler cannot be installed here"
  sed 's/^/  | /' "$work/setup-wine.log"
  exit 0
fi

build_all
if ((failed == 0)); then
  build_board_tool
  make_prefix
  platform_checks
  [[ -x $host_build/tests/wine/store-check ]] && store_round_trip
  command_line
  closes_at_start vireon-hvenable-missing ""
  closes_at_start vireon-no-board 1
  if [[ -x $host_build/vireon ]]; then
    sim_agent_closes sim-hvenable-missing "" "" "KTXVR: HVEnable is set to 0, Vireon.exe will close"
    sim_agent_closes sim-no-display-device 1 no-display "KTXVR: GetBoardHandle failed."
    full_pass
    resume_pass
    msi_lifecycle
    msi_on_nt5
  fi
fi

echo "wine: $passed passed, $failed failed"
((failed == 0))
