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
// as the web engine's processes, stay in that group and are waited for by their library), unless
// it is an inherited child (see `InheritedChildren`). It runs at every start of a child: when no
// child has ended it reads nothing, and else it reads the kernel's lists of this process's
// children, not the whole process table (see descendants.cpp). An orphan is only reaped once it
// ends, never ended here.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/owned_threads.h"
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

// The children this process already has when its program starts. The update restart runs the new
// program in this same process (exec), so what the old program had started stays this process's
// children: among them the web engine's processes, which end once their connection to the old
// program has closed, in this process's own group, and which no library of the new program knows
// of. Left alone they would stay zombies until the process ends.
//
// Taking them as inherited makes them children nobody owns, reaped whatever their group once they
// have ended: at once those that have ended already, the others on a thread of their own that
// waits for their ends (and ends itself with the last of them), and by `reap_adopted_children`
// too. A fresh start of the program has no children: nothing is taken and no thread starts.
class InheritedChildren {
public:
    // Takes the children this process has now as inherited. Call first thing in main, before
    // anything starts a child, so that no child of the new program is taken for one. One per
    // process; not thread-safe.
    InheritedChildren();
    // Stops the thread that waits for inherited children without waiting for any child: what has
    // not ended by then is left to `reap_adopted_children` or to the end of the process.
    ~InheritedChildren();
    InheritedChildren(const InheritedChildren&) = delete;
    InheritedChildren& operator=(const InheritedChildren&) = delete;

private:
    int wake_ = -1;
    OwnedThreads threads_;
};

}  // namespace zelk
