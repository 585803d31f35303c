@echo off
rem Quilloven's alias command for the command prompt, rewritten every time
rem Quilloven starts. The macros live in %QUILLOVEN_CONFIG%\user_aliases.cmd.
rem
rem   alias                  lists the macros
rem   alias name=command     adds or replaces a macro and keeps it in the file
rem   alias /d name          deletes a macro from the session and the file
rem   alias /reload          reloads the macros of the file
setlocal EnableDelayedExpansion
set "ALIAS_FILE=%QUILLOVEN_CONFIG%\user_aliases.cmd"
if not exist "%ALIAS_FILE%" type nul > "%ALIAS_FILE%"

if "%~1"=="" (
  doskey /macros
  goto :eof
)
if /i "%~1"=="/reload" (
  doskey /macrofile="%ALIAS_FILE%"
  echo Aliases reloaded from %ALIAS_FILE%
  goto :eof
)
if /i "%~1"=="/d" (
  if "%~2"=="" (
    echo usage: alias /d name
    exit /b 1
  )
  doskey %~2=
  findstr /v /b /i /c:"%~2=" "%ALIAS_FILE%" > "%ALIAS_FILE%.tmp"
  move /y "%ALIAS_FILE%.tmp" "%ALIAS_FILE%" >nul
  goto :eof
)

rem alias name=command: everything after "alias " is the definition.
set "DEFINITION=%*"
for /f "tokens=1* delims==" %%A in ("!DEFINITION!") do (
  set "NAME=%%A"
  set "BODY=%%B"
)
if not defined BODY (
  echo usage: alias name=command
  exit /b 1
)
findstr /v /b /i /c:"!NAME!=" "%ALIAS_FILE%" > "%ALIAS_FILE%.tmp"
echo !NAME!=!BODY!>> "%ALIAS_FILE%.tmp"
move /y "%ALIAS_FILE%.tmp" "%ALIAS_FILE%" >nul
endlocal & doskey /macrofile="%QUILLOVEN_CONFIG%\user_aliases.cmd"
