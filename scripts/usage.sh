# Sourced by the scripts: --help prints the script's header comment (its
# lines after the shebang up to the first line that is not a comment), and
# refuse_argument ends a script with one line naming what it takes.
#   script_help "$0" "$@"      exits 0 after the help when an argument is --help or -h
#   refuse_argument SCRIPT ARGUMENT EXPECTED

script_help() {
  local script=$1 argument
  shift
  for argument in "$@"; do
    [[ $argument == --help || $argument == -h ]] || continue
    awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$script"
    exit 0
  done
}

refuse_argument() {
  echo "$(basename "$1"): unexpected argument '$2': expected $3 (see '$1 --help')" >&2
  exit 2
}
