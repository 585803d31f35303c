# Quilloven's start-up script for PowerShell, rewritten every time Quilloven
# starts: changes made here are lost. Put your own settings into
# $env:QUILLOVEN_CONFIG\user_profile.ps1 or a script in
# $env:QUILLOVEN_CONFIG\profile.d.

# Built-in aliases that hide busybox tools of the same names.
foreach ($name in @('cat', 'cp', 'curl', 'diff', 'echo', 'kill', 'ls', 'man', 'mount', 'mv', 'ps', 'pwd', 'rm',
                    'rmdir', 'sleep', 'sort', 'tee', 'wget')) {
  if (Test-Path "Alias:$name") {
    Remove-Item "Alias:$name" -Force -ErrorAction SilentlyContinue
  }
}

if ($env:QUILLOVEN_UTF8 -eq '1') {
  [Console]::InputEncoding = [System.Text.Encoding]::UTF8
  [Console]::OutputEncoding = [System.Text.Encoding]::UTF8
  $OutputEncoding = [System.Text.Encoding]::UTF8
}

# The git branch of the current folder as " (branch)", with "*" when
# QUILLOVEN_GIT_PROMPT_DIRTY is 1 and tracked files have changes.
function global:__qv_branch {
  if (-not (Get-Command git -ErrorAction SilentlyContinue)) { return '' }
  $folder = (Get-Location).ProviderPath
  while ($folder -and -not (Test-Path (Join-Path $folder '.git'))) {
    $folder = Split-Path $folder -Parent
  }
  if (-not $folder) { return '' }
  $gitdir = Join-Path $folder '.git'
  if (Test-Path $gitdir -PathType Leaf) {
    $line = Get-Content $gitdir -TotalCount 1
    if ($line -match '^gitdir: (.+)$') {
      $gitdir = $Matches[1]
      if (-not [System.IO.Path]::IsPathRooted($gitdir)) { $gitdir = Join-Path $folder $gitdir }
    }
  }
  $headFile = Join-Path $gitdir 'HEAD'
  if (-not (Test-Path $headFile)) { return '' }
  $head = Get-Content $headFile -TotalCount 1
  if ($head -match '^ref: refs/heads/(.+)$') { $name = $Matches[1] }
  elseif ($head -match '^ref: (.+)$') { $name = $Matches[1] }
  else { $name = $head.Substring(0, [Math]::Min(7, $head.Length)) }
  if ($env:QUILLOVEN_GIT_PROMPT_DIRTY -eq '1') {
    if (git status --porcelain --untracked-files=no 2>$null) { $name += '*' }
  }
  return " ($name)"
}

# Two lines: the folder report for Quilloven (OSC 9;9, so that new panes and
# tabs open here), the path in green, the git branch in cyan, then the prompt
# symbol in grey.
function global:prompt {
  $escape = [char]27
  $folder = (Get-Location).ProviderPath
  $symbol = if ($env:QUILLOVEN_PROMPT_SYMBOL) { $env:QUILLOVEN_PROMPT_SYMBOL } else { '>' }
  "$escape]9;9;`"$folder`"$escape\" +
    "$escape[32m$folder$escape[36m$(__qv_branch)$escape[0m`n" +
    "$escape[90m$symbol$escape[0m "
}

Get-ChildItem -Path (Join-Path $env:QUILLOVEN_CONFIG 'profile.d') -Filter '*.ps1' -File -ErrorAction SilentlyContinue |
  Sort-Object Name | ForEach-Object { . $_.FullName }
$userProfile = Join-Path $env:QUILLOVEN_CONFIG 'user_profile.ps1'
if (Test-Path $userProfile -PathType Leaf) { . $userProfile }
Remove-Variable userProfile -ErrorAction SilentlyContinue
