# Quilloven's zsh start-up file, rewritten every time Quilloven starts:
# changes made here are lost. Put your own settings into your usual zsh files,
# $QUILLOVEN_CONFIG/user_profile.sh or a script in $QUILLOVEN_CONFIG/profile.d.

ZDOTDIR="${QUILLOVEN_USER_ZDOTDIR:-$HOME}"
if [[ -f "$ZDOTDIR/.zprofile" ]]; then
  source "$ZDOTDIR/.zprofile"
fi
QUILLOVEN_USER_ZDOTDIR="$ZDOTDIR"
ZDOTDIR="$__qv_zdotdir"
