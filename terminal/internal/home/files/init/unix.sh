# Quilloven's shared start-up script for zsh and bash (it must stay valid for
# both, down to bash 3.2), rewritten every time Quilloven starts: changes made
# here are lost. Put your own settings into $QUILLOVEN_CONFIG/user_profile.sh
# or a script in $QUILLOVEN_CONFIG/profile.d.

# Your scripts: profile.d/*.sh in name order, then user_profile.sh.
for __qv_script in "$QUILLOVEN_CONFIG"/profile.d/*.sh; do
  if [ -f "$__qv_script" ]; then
    . "$__qv_script"
  fi
done
if [ -f "$QUILLOVEN_CONFIG/user_profile.sh" ]; then
  . "$QUILLOVEN_CONFIG/user_profile.sh"
fi

# Login shells rebuild PATH: the system's PATH set-up puts the system folders
# first and your own files add theirs, which would let a system program win
# over a launcher's shim. Put the folders Quilloven was asked to prepend back
# in front, each only once.
if [ -n "$QUILLOVEN_PATH_PREPEND" ]; then
  __qv_rest=":$PATH:"
  __qv_list="$QUILLOVEN_PATH_PREPEND:"
  while [ -n "$__qv_list" ]; do
    __qv_dir="${__qv_list%%:*}"
    __qv_list="${__qv_list#*:}"
    if [ -n "$__qv_dir" ]; then
      while case "$__qv_rest" in *":$__qv_dir:"*) true ;; *) false ;; esac; do
        __qv_rest="${__qv_rest%%:"$__qv_dir":*}:${__qv_rest#*:"$__qv_dir":}"
      done
    fi
  done
  __qv_rest="${__qv_rest#:}"
  __qv_rest="${__qv_rest%:}"
  if [ -n "$__qv_rest" ]; then
    PATH="$QUILLOVEN_PATH_PREPEND:$__qv_rest"
  else
    PATH="$QUILLOVEN_PATH_PREPEND"
  fi
  export PATH
fi
unset __qv_script __qv_rest __qv_list __qv_dir
