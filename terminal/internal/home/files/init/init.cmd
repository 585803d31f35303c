@echo off
rem Quilloven's start-up script for the command prompt, rewritten every time
rem Quilloven starts: changes made here are lost. Put your own settings into
rem %QUILLOVEN_CONFIG%\user_profile.cmd, your macros into
rem %QUILLOVEN_CONFIG%\user_aliases.cmd, or a script into
rem %QUILLOVEN_CONFIG%\profile.d.

if "%QUILLOVEN_UTF8%"=="1" chcp 65001 >nul

rem The macros: the user's alias file, then every profile.d script, then the
rem user's own script (which may add more macros).
if exist "%QUILLOVEN_CONFIG%\user_aliases.cmd" (
  doskey /macrofile="%QUILLOVEN_CONFIG%\user_aliases.cmd"
)
for %%F in ("%QUILLOVEN_CONFIG%\profile.d\*.cmd") do call "%%~fF"
if exist "%QUILLOVEN_CONFIG%\user_profile.cmd" call "%QUILLOVEN_CONFIG%\user_profile.cmd"

rem The clink line editor from the clink add-on, unless turned off in the
rem settings. Its prompt filter (clink\quilloven.lua) draws the prompt:
rem the folder report for Quilloven (OSC 9;9), the path in green, the git
rem branch in cyan, then the prompt symbol in grey on a line of its own.
if "%QUILLOVEN_CLINK%"=="0" goto :plain_prompt
if not exist "%QUILLOVEN_ADDONS%\clink\clink.bat" goto :plain_prompt
call "%QUILLOVEN_ADDONS%\clink\clink.bat" inject --quiet --profile "%QUILLOVEN_CONFIG%\clink" --scripts "%QUILLOVEN_INIT%\clink"
goto :eof

:plain_prompt
rem Without clink: the same two lines, without the branch.
if not defined QUILLOVEN_PROMPT_SYMBOL set "QUILLOVEN_PROMPT_SYMBOL=>"
prompt $E]9;9;"$P"$E[32m$P$E[0m$_$E[90m%QUILLOVEN_PROMPT_SYMBOL%$E[0m$S
