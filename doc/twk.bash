# bash completion for twk: options, the values of --cmd= and the choice options, and paths.
_twk() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local opts="--help --version --cmd= --to= --listing --include= --exclude= --from_date=
    --to_date= --min_size= --max_size= --skip_empty_dir --srcfile= --srcfile_w= --speed=
    --auto_slow --low_io --error_stop --force_start --disk_mode= --bufsize= --estimate --acl
    --stream --reparse --linkdest --recreate --wipe_del --time_allow= --dlsvt= --verify
    --verifyinfo --log --filelog --logfile= --job= --postproc= --no_exec --auto_close
    --force_close --open_window --balloon --no_ui --no_confirm_del --no_confirm_stop"
  # The option whose value is being completed, and the value so far. Where "=" breaks words
  # (bash's default) the value is a word of its own; elsewhere it follows "=" in this word.
  local option="" value=$cur prefix=""
  if [[ $cur == "=" ]]; then
    option=$prev value=""
  elif [[ $prev == "=" && $COMP_CWORD -ge 2 ]]; then
    option=${COMP_WORDS[COMP_CWORD-2]}
  elif [[ $cur == -*=* ]]; then
    option=${cur%%=*} value=${cur#*=} prefix="$option="
  fi
  local values=""
  case $option in
    --cmd | -cmd) values="noexist_only diff update force_copy sync move delete verify verify_read verify_check" ;;
    --speed | -speed) values="full autoslow suspend 1 2 3 4 5 6 7 8 9" ;;
    --disk_mode | -disk_mode) values="auto same diff" ;;
    --dlsvt | -dlsvt) values="none auto always" ;;
    --to | -to | --srcfile | --srcfile_w | --logfile)
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -P "$prefix" -- "$value"))
      return ;;
    "")
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
      else
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return ;;
  esac
  COMPREPLY=($(compgen -W "$values" -P "$prefix" -- "$value"))
}
complete -o filenames -F _twk twk
