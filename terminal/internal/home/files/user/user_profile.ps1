# Your own start-up script for Quilloven's PowerShell tabs: it runs at the
# start of every such tab, after the scripts in profile.d. Quilloven writes
# this file only when it is missing, so your changes stay.
