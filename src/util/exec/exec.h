// Every child process of the system is started here: by argument vector (never through a
// shell), with every other file descriptor closed and the signal mask and dispositions
// reset in the child, standard input from /dev/null, and the child reaped by its owner.
// Each child leads a process group of its own: a kill on the caller's end reaches what the
// tool started as well (a shell script's own children), so that a wait on it ends. What a
// tool writes and its caller does not capture goes to the program's own standard output
// and error (the daemon's log), so that a failing tool says why.
//
// The router's tools ("reboot", "sysupgrade", "kill", "logread", ...) are looked up in the
// tool directory when one is set (tests set a directory of recording stand-in scripts),
// else on the search path; init scripts ("/etc/init.d/<name>") are looked up in the init
// directory, "/etc/init.d" unless set.
//
// Child processes only through `src/util/exec` (argument vectors, never a shell; other descriptors
// closed; killed when the context ends). Tools are looked up in a settable tool directory and init
// directory (`HUBWARDEN_TOOL_DIR`, `HUBWARDEN_INIT_DIR`; defaults are the board's paths), so tests
// run the real binary against recording stand-ins.
//
// ## Stand-ins for the board.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/io.h"

namespace hubwarden::exec {

void SetToolDir(std::string dir);  // "" = search path
void SetInitDir(std::string dir);  // "" = /etc/init.d
std::string ToolDir();
std::string InitDir();

// The path of a tool: an absolute or relative path with a slash as given; else in the tool
// directory, or the first executable on PATH; kErrNotFound when there is none.
extern const Error kErrNotFound;  // "executable file not found in $PATH"
Result<std::string> LookPath(std::string_view program);
// The path of the init script `name` (a plain file name: no "/", not "." or "..").
Result<std::string> InitScript(std::string_view name);

// Runs `program` with `args` and waits; a non-zero exit is "exit status N", a signal
// "signal: <name>". When ctx ends the child and its process group are killed. The child's
// output goes to ours unless `output` is given, which receives standard output and
// standard error.
Error Run(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args,
          std::string* output = nullptr);
// As Run, with the child's standard output (only) captured into `out`; standard error goes
// to ours.
Error Output(const Ctx& ctx, std::string_view program, const std::vector<std::string>& args,
             std::string* out);
// Starts `program` without waiting; it runs as a grandchild of ours that init adopts and
// reaps, so no thread of ours waits for it.
Error Start(std::string_view program, const std::vector<std::string>& args);

// A child whose standard output is read as a stream: closing it interrupts the child's
// process group (SIGINT) and answers the child's exit; when ctx ends the group is killed.
Result<std::unique_ptr<ReadCloser>> StartCommand(const Ctx& ctx, std::string_view program,
                                                 const std::vector<std::string>& args);

}  // namespace hubwarden::exec
