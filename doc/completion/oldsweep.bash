# bash completion for oldsweep: paths for the filespec and the /move target, the options after the age.
# Installed as /usr/share/bash-completion/completions/oldsweep, which bash-completion loads when it is first
# needed; without bash-completion, source this file. It needs nothing but bash's own compgen.

_oldsweep() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    # The filespec: a path; quote it once it holds a wildcard, or the shell expands it. The requests of the
    # first parameter are offered only once a dash is typed.
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
    else
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
  elif ((COMP_CWORD == 2)); then
    : # The age: a number of days, nothing to offer.
  elif [[ ${prev,,} == /move ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  else
    # Options may be typed in any letter case; they are offered as the help banner writes them.
    local option
    for option in /created /accessed /modified /includeRO /includeH /includeS /includeRHS /recurse /subonly \
      /rd /move /preview /quiet /ANSIout; do
      [[ ${option,,} == "${cur,,}"* ]] && COMPREPLY+=("$option")
    done
  fi
  return 0
}
complete -F _oldsweep oldsweep
