# Quilloven's zsh start-up file, rewritten every time Quilloven starts:
# changes made here are lost. Put your own settings into your usual zsh files,
# $QUILLOVEN_CONFIG/user_profile.sh or a script in $QUILLOVEN_CONFIG/profile.d.
#
# Quilloven starts zsh with ZDOTDIR set to this folder and your own folder in
# QUILLOVEN_USER_ZDOTDIR. Each file here points ZDOTDIR at your folder while
# your file of the same name runs, then back here so that zsh finds the next
# of these files.

__qv_zdotdir="$ZDOTDIR"
ZDOTDIR="${QUILLOVEN_USER_ZDOTDIR:-$HOME}"
if [[ -f "$ZDOTDIR/.zshenv" ]]; then
  source "$ZDOTDIR/.zshenv"
fi
# Your .zshenv may have moved ZDOTDIR; the next files follow it.
QUILLOVEN_USER_ZDOTDIR="$ZDOTDIR"
ZDOTDIR="$__qv_zdotdir"
