# bash completion for lumo27kq-cli                                     -*- shell-script -*-

_lumo27kq_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="detect version check backup upgrade restore ports"
  local transport="--serial --port --ftp --password-file"
  local upgrade="--backup --skip-if-current --dry-run --verify --verify-timeout"
  local other="--json --timeout --log --speedup --help"
  local valued="--port|--ftp|--password-file|--backup|--speedup|--timeout|--verify-timeout"

  case $prev in
    --port)
      mapfile -t COMPREPLY < <(compgen -W "COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9" -- "$cur")
      return
      ;;
    --password-file | --backup)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --ftp | --speedup | --timeout | --verify-timeout)
      COMPREPLY=()
      return
      ;;
  esac

  # The command is the first word that is neither an option nor an option's value; a FILE
  # may follow it.
  local i word command="" operands=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == @($valued) ]]; then
      ((i++))
    elif [[ $word != -* ]]; then
      if [[ -z $command ]]; then command=$word; else ((operands++)); fi
    fi
  done

  if [[ $cur == -* ]]; then
    local options
    case $command in
      "") options="$transport $upgrade $other" ;;
      upgrade) options="$transport $upgrade $other" ;;
      check | ports) options="$other" ;;
      *) options="$transport $other" ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif [[ $command == @(check|backup|upgrade|restore) && $operands -eq 0 ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  else
    COMPREPLY=()
  fi
}
complete -F _lumo27kq_cli lumo27kq-cli
