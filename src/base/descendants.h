// What the children of this process leave behind.
//
// A program this process starts runs under a supervisor of its own (base/process.h), a process of
// the supervisor program that this process starts as its child, which holds what the program leaves
// behind and ends it with the program. What outlives that on purpose, such as the browser that a URL
// opener or a sign-in opened, what a program started without a supervisor leaves, and a process that
// escapes a supervisor killed from outside, would become a child of init, out of reach. This process therefore makes
// itself the child subreaper of its descendants: such an orphan becomes a child of this process
// instead, where it can still be reaped once it ends.
//
// Being a subreaper makes every such orphan this process's to reap. `reap_adopted_children` does
// that without taking the exit of a child that other code waits for by pid: it never waits for any
// child (no waitpid(-1)), only for an ended child that is not registered as owned (every
// `ChildProcess` is, from before its start until it is reaped; `start_owned_child` registers other
// starts) and that is not in this process's own process group (children that libraries start, such
// as the web engine's processes, stay in that group and are waited for by their library). It
// runs at every start of a child: when no child has ended it reads nothing, and else it reads the
// kernel's lists of this process's children, not the whole process table (see descendants.cpp). An
// orphan is only reaped once it ends, never ended here.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/result.h"

namespace zelk {

// Makes this process the child subreaper of its descendants. Call early, before any child starts.
// Fails with the os error text when the system refuses. Thread-safe.
Status become_child_subreaper();

// Starts one child with `start`, which answers the child's pid (negative on failure), and registers
// that pid as owned by its starter before the reaper can see the child. Thread-safe.
pid_t start_owned_child(const std::function<pid_t()>& start);
// Ends the registration of `pid` once its owner has reaped it (or never will). Thread-safe.
void release_owned_child(pid_t pid);

// Reaps every adopted child that has ended (see above). Does nothing unless this process became a
// subreaper. Thread-safe.
void reap_adopted_children();

}  // namespace zelk
