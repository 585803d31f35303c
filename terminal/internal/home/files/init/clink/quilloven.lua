-- Quilloven's prompt filter for clink in the command prompt, rewritten every
-- time Quilloven starts: changes made here are lost. Put your own clink
-- scripts into the clink profile folder instead.
--
-- Two lines: the folder report for Quilloven (OSC 9;9, so that new panes and
-- tabs open here), the path in green, the git branch in cyan, then the prompt
-- symbol in grey.

local escape = "\027"

-- The git folder of dir or of a folder above it, following the "gitdir: "
-- line of a worktree or submodule.
local function git_folder(dir)
  while dir and dir ~= "" do
    local candidate = dir .. "\\.git"
    if os.isdir(candidate) then
      return candidate
    end
    if os.isfile(candidate) then
      local file = io.open(candidate)
      if file then
        local line = file:read("*l") or ""
        file:close()
        local target = line:match("^gitdir: (.+)$")
        if target then
          if not target:match("^%a:") and not target:match("^[\\/]") then
            target = dir .. "\\" .. target
          end
          return target
        end
      end
    end
    local parent = dir:match("^(.*)[\\/][^\\/]*$")
    if parent == dir then
      break
    end
    dir = parent
  end
  return nil
end

local function branch(dir)
  local folder = git_folder(dir)
  if not folder then
    return ""
  end
  local file = io.open(folder .. "\\HEAD")
  if not file then
    return ""
  end
  local head = file:read("*l") or ""
  file:close()
  local name = head:match("^ref: refs/heads/(.+)$") or head:match("^ref: (.+)$") or head:sub(1, 7)
  if os.getenv("QUILLOVEN_GIT_PROMPT_DIRTY") == "1" then
    local status = io.popen("git status --porcelain --untracked-files=no 2>nul")
    if status then
      local changes = status:read("*a") or ""
      status:close()
      if changes ~= "" then
        name = name .. "*"
      end
    end
  end
  return " (" .. name .. ")"
end

local filter = clink.promptfilter(50)

function filter:filter(prompt)
  local dir = os.getcwd()
  local symbol = os.getenv("QUILLOVEN_PROMPT_SYMBOL") or ">"
  return escape .. ']9;9;"' .. dir .. '"\007' ..
    escape .. "[32m" .. dir .. escape .. "[36m" .. branch(dir) .. escape .. "[0m\n" ..
    escape .. "[90m" .. symbol .. escape .. "[0m "
end
