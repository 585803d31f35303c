# Your own start-up script: it runs at the start of every zsh and bash tab of
# Quilloven, after your usual start-up files (.zshrc, .bash_profile, ...) and
# after the scripts in profile.d. Quilloven never changes this file.
