# Quilloven's start-up script for a busybox sh (read through ENV), rewritten
# every time Quilloven starts: changes made here are lost. Put your own
# settings into $QUILLOVEN_CONFIG/user_profile.sh or a script in
# $QUILLOVEN_CONFIG/profile.d.

if [ -r "$HOME/.profile" ]; then
  . "$HOME/.profile"
fi

alias ls='ls --color=auto'
alias ll='ls -l --color=auto'
alias la='ls -la --color=auto'

# The git branch of the current folder as " (branch)", with "*" after it when
# QUILLOVEN_GIT_PROMPT_DIRTY is 1 and tracked files have changes; nothing
# outside a repository or when git is not installed.
__qv_branch() {
  command -v git >/dev/null 2>&1 || return 0
  __qv_folder="$PWD"
  while [ ! -e "$__qv_folder/.git" ]; do
    [ -z "$__qv_folder" ] && return 0
    __qv_folder="${__qv_folder%/*}"
  done
  __qv_gitdir="$__qv_folder/.git"
  if [ -f "$__qv_gitdir" ]; then
    # A worktree or submodule: the file names the real folder.
    __qv_gitdir=$(sed -n 's/^gitdir: //p' "$__qv_gitdir")
    case "$__qv_gitdir" in
      /*) ;;
      *) __qv_gitdir="$__qv_folder/$__qv_gitdir" ;;
    esac
  fi
  [ -r "$__qv_gitdir/HEAD" ] || return 0
  read -r __qv_head < "$__qv_gitdir/HEAD"
  case "$__qv_head" in
    "ref: refs/heads/"*) __qv_head="${__qv_head#ref: refs/heads/}" ;;
    "ref: "*) __qv_head="${__qv_head#ref: }" ;;
    *) __qv_head=$(printf '%.7s' "$__qv_head") ;;
  esac
  __qv_dirty=""
  if [ "$QUILLOVEN_GIT_PROMPT_DIRTY" = 1 ] &&
    [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    __qv_dirty="*"
  fi
  printf ' (%s%s)' "$__qv_head" "$__qv_dirty"
}

# The current folder for Quilloven (OSC 9;9), so that new panes and tabs can
# open there.
__qv_cwd() {
  printf '\033]9;9;"%s"\007' "$PWD"
}

__qv_escape=$(printf '\033')
PS1='\[$(__qv_cwd)\]\['"$__qv_escape"'[32m\]\w\['"$__qv_escape"'[36m\]$(__qv_branch)\['"$__qv_escape"'[0m\]
\['"$__qv_escape"'[90m\]${QUILLOVEN_PROMPT_SYMBOL:-»}\['"$__qv_escape"'[0m\] '
unset __qv_escape

for __qv_script in "$QUILLOVEN_CONFIG"/profile.d/*.sh; do
  if [ -f "$__qv_script" ]; then
    . "$__qv_script"
  fi
done
unset __qv_script
if [ -f "$QUILLOVEN_CONFIG/user_profile.sh" ]; then
  . "$QUILLOVEN_CONFIG/user_profile.sh"
fi
