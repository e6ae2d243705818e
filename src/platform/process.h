// The running program's own executable, and replacing or restarting it.
#pragma once

#include <string>

#include "base/error.h"

namespace velkaris::platform {

// The path the running program was started from, as the kernel reports it.
base::Result<std::string> ExecutablePath();

// `path` with every symbolic link resolved; the file must exist.
base::Result<std::string> ResolveSymlinks(const std::string& path);

// Whether this user may create and rename files in `dir` (a directory holding an
// installed program; false for one owned by the package manager).
bool DirWritable(const std::string& dir);

// Replaces the running process with `path`: no arguments, the same environment,
// the same process ID. Every descriptor above standard error is closed in the new
// image and the signal mask is emptied, so it starts as a fresh start would. Only
// returns, with the reason, when the exec failed; the process then goes on as before.
base::Error ExecReplace(const std::string& path);

// Starts `path` with no arguments and the same environment, without waiting for it.
// The child inherits no descriptor above standard error.
base::Status StartDetached(const std::string& path);

// Puts the staged program at `exe` (both in one directory) so that the path
// holds the old program or the new one, never a part of either. On Windows the
// running program's file cannot be replaced, only renamed: it moves aside to
// "<exe>.old" (removed again by the next replace) and comes back when the new
// one cannot be moved in.
base::Status ReplaceExecutable(const std::string& staged, const std::string& exe);

// Shows a folder in the desktop's file manager, or a file selected in its
// folder; never runs the file. No shell, no waiting.
base::Status OpenInFileManager(const std::string& path);

// Opens an http or https address in the user's default browser; anything else
// is refused, since the system would run what another scheme names.
base::Status OpenInBrowser(const std::string& url);

// Ends the process at once with `status`: no destructors, no exit handlers.
[[noreturn]] void ExitNow(int status);

}  // namespace velkaris::platform
