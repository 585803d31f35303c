# Quilloven's zsh start-up file, rewritten every time Quilloven starts:
# changes made here are lost. Put your own settings into your usual zsh files,
# $QUILLOVEN_CONFIG/user_profile.sh or a script in $QUILLOVEN_CONFIG/profile.d.
#
# The last of zsh's start-up files: after your .zlogin this shell, and any zsh
# started from it, use your own files only.

ZDOTDIR="${QUILLOVEN_USER_ZDOTDIR:-$HOME}"
if [[ -f "$ZDOTDIR/.zlogin" ]]; then
  source "$ZDOTDIR/.zlogin"
fi
if [[ "$ZDOTDIR" == "$HOME" ]]; then
  unset ZDOTDIR
else
  export ZDOTDIR
fi
unset QUILLOVEN_USER_ZDOTDIR __qv_zdotdir

# unix.sh globs for scripts that may not exist; an unmatched glob must not be
# an error while it runs.
if [[ -o nomatch ]]; then
  setopt no_nomatch
  source "$QUILLOVEN_INIT/unix.sh"
  setopt nomatch
else
  source "$QUILLOVEN_INIT/unix.sh"
fi

# Before each prompt, tell Quilloven the current folder (OSC 9;9), so that new
# panes and tabs can open there.
__qv_cwd() {
  printf '\033]9;9;"%s"\007' "$PWD"
}
precmd_functions+=(__qv_cwd)
