# Bash completion for vireon: its commands, each command's options, chips,
# part kinds, notify's messages and setting names. The commands and options
# are read from the program's own --help, so they follow its tables.

# _vireon_help PROGRAM WORDS...: PROGRAM WORDS... --help, without standard error.
_vireon_help() {
  "$@" --help 2>/dev/null
}

_vireon() {
  local program=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    local commands
    commands=$(_vireon_help "$program" | awk '/^commands:/ { listing = 1; next } listing && /^  [a-z]/ { print $1 } /^$/ { listing = 0 }')
    mapfile -t COMPREPLY < <(compgen -W "$commands help --help --version" -- "$cur")
    return 0
  fi
  local command=(${COMP_WORDS[1]}) first_operand=2
  if [[ ${COMP_WORDS[1]} == board ]]; then
    if ((COMP_CWORD == 2)); then
      mapfile -t COMPREPLY < <(compgen -W "create show" -- "$cur")
      return 0
    fi
    command+=("${COMP_WORDS[2]}")
    first_operand=3
  fi
  if [[ ${COMP_WORDS[1]} == help ]]; then
    ((COMP_CWORD == 2)) || return 0
    local COMP_WORDS=("$program" "$cur") COMP_CWORD=1
    _vireon
    return 0
  fi
  case $prev in
    --chip)
      mapfile -t COMPREPLY < <(compgen -W "A0 A1 B0 B1 C D" -- "$cur")
      return 0 ;;
    --part)
      mapfile -t COMPREPLY < <(compgen -W "serial-a serial-b eeprom-32k eeprom-64k parallel-32k parallel-64k none" -- "$cur")
      return 0 ;;
    --state-dir)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0 ;;
    --board | --trace | --image | --health-csv | --health-svg | --svg)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
  esac
  # An option that takes a value other than those above: nothing to offer.
  if [[ $prev == --* && $prev != *=* ]] &&
    _vireon_help "$program" "${command[@]}" | grep -qE "^  $prev [A-Z]"; then
    return 0
  fi
  if [[ $cur == -* ]]; then
    local options
    options=$(_vireon_help "$program" "${command[@]}" | grep -oE '^  --[a-z0-9-]+')
    mapfile -t COMPREPLY < <(compgen -W "$options --help --version" -- "$cur")
    return 0
  fi
  local operands=""
  case ${command[*]} in
    notify) operands="start stop close" ;;
    set | unset)
      # The setting's name is the first operand; the value after it is free text.
      local i named=0
      for ((i = first_operand; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -* ]] || named=1
        [[ ${COMP_WORDS[i]} == --state-dir || ${COMP_WORDS[i]} == --board || ${COMP_WORDS[i]} == --os-version ]] && ((i++))
      done
      ((named)) && return 0
      operands=$("$program" settings --names 2>/dev/null) ;;
    "board create" | "board show")
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$operands" -- "$cur")
  return 0
}
complete -F _vireon vireon
