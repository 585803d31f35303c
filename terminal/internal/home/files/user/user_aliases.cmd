;= Your macros for Quilloven's command prompt tabs, one "name=command" a line
;= ($* stands for the arguments). Quilloven loads them at the start of every
;= command prompt tab; the alias command adds and deletes them here
;= (alias name=command, alias /d name, alias /reload).
ls=ls --color=auto $*
ll=ls -l --color=auto $*
la=ls -la --color=auto $*
