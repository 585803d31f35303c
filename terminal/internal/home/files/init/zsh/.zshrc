# Quilloven's zsh start-up file, rewritten every time Quilloven starts:
# changes made here are lost. Put your own settings into your usual zsh files,
# $QUILLOVEN_CONFIG/user_profile.sh or a script in $QUILLOVEN_CONFIG/profile.d.

# The system-wide zshrc names the history file after ZDOTDIR, which is this
# folder right now; keep the history in your own folder instead.
if [[ "$HISTFILE" == "$__qv_zdotdir/.zsh_history" ]]; then
  HISTFILE="${QUILLOVEN_USER_ZDOTDIR:-$HOME}/.zsh_history"
fi

ZDOTDIR="${QUILLOVEN_USER_ZDOTDIR:-$HOME}"
if [[ -f "$ZDOTDIR/.zshrc" ]]; then
  source "$ZDOTDIR/.zshrc"
fi
QUILLOVEN_USER_ZDOTDIR="$ZDOTDIR"
ZDOTDIR="$__qv_zdotdir"
