# bash completion for halvoctl.
# The commands, options and arguments are read from halvoctl's own --help each time, so a
# command or option that halvoctl gains completes without a change here. Controllers (TARGET)
# are not completed: finding them would mean discovering on the network.

# Prints what "halvoctl COMMAND --help" declares, one item a line:
#   opt NAME VALUE   an option and the name of its value ("-" when it takes none)
#   pos K NAME       the K-th argument that is no option ("NAME..." when it repeats)
_halvoctl_grammar() {
  "$1" "$2" --help 2>/dev/null | awk -v cmd="$2" '
    NR == 1 && sub("^Usage: halvoctl " cmd " ?", "") { synopsis = $0; next }
    /^Options:/ { in_options = 1; next }
    in_options && /^  -/ {
      n = split(substr($0, 3), columns, /  +/)
      terms = split(columns[1], term, /, /)
      for (i = 1; i <= terms; i++) {
        split(term[i], word, " ")
        print "opt", word[1], (word[2] == "" ? "-" : word[2])
      }
      next
    }
    in_options && !/^ / { in_options = 0 }
    END {
      alternatives = split(synopsis, alternative, " [|] " cmd " ")
      for (a = 1; a <= alternatives; a++) {
        text = alternative[a]
        gsub(/[][()|]/, " ", text)
        n = split(text, token, " ")
        k = 0
        for (i = 1; i <= n; i++) {
          if (token[i] ~ /^-/) {
            if (i < n && token[i + 1] ~ /^[A-Z]/) { print "opt", token[i], token[i + 1]; i++ }
            else print "opt", token[i], "-"
          } else if (token[i] ~ /^[A-Z]/) {
            print "pos", ++k, token[i]
          }
        }
      }
    }'
}

# True when an argument called NAME names a file (BACKUP: a backup folder or its config.json).
_halvoctl_is_file() {
  local name=${1%...}
  [[ $name == *FILE* || $name == BACKUP || $name == *.[a-z]* ]]
}

_halvoctl() {
  local program=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    local commands
    commands=$("$program" --help 2>/dev/null | sed -n 's/^  halvoctl \([a-z][a-z0-9-]*\).*/\1/p')
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return 0
  fi

  local command=${COMP_WORDS[1]} kind name value
  local -A takes=()
  local -a positional=()
  while read -r kind name value; do
    if [[ $kind == opt ]]; then
      takes[$name]=$value
    elif [[ $kind == pos ]]; then
      # Any alternative's K-th argument that names a file makes the K-th a file.
      if [[ -z ${positional[name]:-} ]] || _halvoctl_is_file "$value"; then
        positional[name]=$value
      fi
    fi
  done < <(_halvoctl_grammar "$program" "$command")
  [[ ${#takes[@]} -eq 0 && ${#positional[@]} -eq 0 ]] && return 0
  takes[--help]=-

  # The value of an option: "--root DIR" or "--root=DIR", which bash splits at "=" into
  # three words (unless COMP_WORDBREAKS lacks it: then one, and the reply keeps the prefix).
  local option= typed=$cur prefix= prev=
  ((COMP_CWORD > 2)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $cur == = ]]; then
    option=$prev
    typed=
  elif [[ $prev == = ]] && ((COMP_CWORD > 3)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    typed=${cur#*=}
    prefix=$option=
  elif [[ -n $prev && ${takes[$prev]:-} != "" && ${takes[$prev]} != - ]]; then
    option=$prev
  fi
  if [[ -n $option ]]; then
    value=${takes[$option]:-}
    if [[ $value == DIR ]]; then
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -P "$prefix" -d -- "$typed"))
    elif _halvoctl_is_file "$value"; then
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -P "$prefix" -f -- "$typed"))
    fi
    return 0
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${!takes[*]}" -- "$cur"))
    return 0
  fi
  # Which argument this is, not counting options and their values.
  local i k=0 last=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    name=${COMP_WORDS[i]}
    if [[ $name == -* ]]; then
      if [[ ${COMP_WORDS[i + 1]:-} == = ]]; then
        ((i += 2))
      elif [[ $name != *=* && ${takes[$name]:-} != - && -n ${takes[$name]:-} ]]; then
        ((i++))
      fi
    else
      ((k++))
    fi
  done
  ((k++))
  for name in "${!positional[@]}"; do ((name > last)) && last=$name; done
  name=${positional[k]:-}
  [[ -z $name && $last -gt 0 && ${positional[last]} == *... ]] && name=${positional[last]}
  if [[ -n $name ]] && _halvoctl_is_file "$name"; then
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
  return 0
}

complete -F _halvoctl halvoctl
