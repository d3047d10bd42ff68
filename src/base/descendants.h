// What the children of this process leave behind.
//
// A child started as the leader of its own process group is stopped with its whole group, but a
// descendant that starts a session of its own (`setsid`) leaves the group and survives that kill;
// when it holds the child's output pipe, the reader of that pipe waits for it as well. This process
// therefore makes itself the child subreaper of its descendants: a descendant orphaned by the death
// of its parent becomes a child of this process instead of init's, where it can still be found,
// ended and reaped.
//
// Being a subreaper makes every such orphan this process's to reap. `reap_adopted_children` does
// that without taking the exit of a child that other code waits for by pid: it never waits for any
// child (no waitpid(-1)), only for an ended child that is not registered as owned (every
// `ChildProcess` is, from before its start until it is reaped; `start_owned_child` registers other
// starts) and that is not in this process's own process group (children that libraries start, such
// as the web engine's processes, stay in that group and are waited for by their library). It runs
// at every start of a child; the end of a run reaps what it ended at once. An orphan that belongs
// to no run, such as a browser that a sign-in opened, is only reaped once it ends, never ended here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "base/process.h"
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

// How far the end of a child reaches. Everything: all that descends from it, wherever it went.
// GroupAndPipes: the members of its process group and the processes that hold one of its pipes; a
// process that left the child's group and holds none of its pipes, the way a program opens the
// user's browser for a sign-in, stays, and so does what descends from it.
enum class DescendantReach { Everything, GroupAndPipes };

// The descendants of one child that leads its own process group (a run's agent program): noted
// while the child runs, and ended together once it is stopped or gone. Not synchronised.
class DescendantTracker {
public:
    // `root`: the child, started as the leader of its own process group and not reaped yet.
    // `pipe_fds`: this process's ends of the child's pipes; a process that holds the other end of
    // one of them belongs to the child. `reach`: what of the child's descendants ends with it.
    DescendantTracker(pid_t root, const std::vector<int>& pipe_fds,
                      DescendantReach reach = DescendantReach::Everything);

    // Notes which processes descend from the root now, so that one whose parent dies later is still
    // known as the root's. Cheap to call at every look at the child: the process table is read at
    // most once a second. Notes nothing for the reach GroupAndPipes, which the end finds anyway.
    void note();

    // Ends everything that belongs to the root: its descendants, the adopted processes of its group
    // or that hold one of its pipes, and every process noted before, each with its own descendants.
    // They are stopped first so that none can start more, then killed; the ones that became children
    // of this process are reaped within `limit`. The root itself is left to its owner, and so are
    // the ended children of a root that is still there (its owner reaps them, once they are this
    // process's, with reap_adopted_children).
    void end_all(std::chrono::milliseconds limit);

private:
    pid_t root_;
    DescendantReach reach_;
    unsigned long long root_start_ = 0;
    std::vector<unsigned long> pipe_inodes_;
    // Noted descendants: pid to start time, so a pid the system gave to another process since is
    // not taken for the one noted.
    std::map<pid_t, unsigned long long> noted_;
    std::chrono::steady_clock::time_point last_note_{};
};

// Ends a child that leads its own process group together with everything that belongs to it, in
// the order that leaves nothing behind: the group is frozen first, so that nothing in it starts
// more or reacts to what follows; what left the group is ended while the group still holds its
// parents (`descendants.end_all(limit)`; killed first, a parent would leave a process in a session
// of its own behind as an orphan without a trace of the child); the group is killed last
// (`kill_process_group`). Once the child's exit has been collected nothing is sent to its pid or
// group, which may belong to another process by then; what it left behind is still ended. The
// child is left unreaped. Not synchronised: call where the child may be used.
void end_process_tree(ChildProcess& child, DescendantTracker& descendants, std::chrono::milliseconds limit);
// The same for a child whose descendants were not followed while it ran: what descends from it now
// and what of its group became this process's child is ended. Does nothing once the child's exit
// has been collected.
void end_process_tree(ChildProcess& child, std::chrono::milliseconds limit);
// The same for a child known by its pid only, which leads its own process group and has not been
// reaped yet; `leader` 0 once it has been: then only what it left behind is ended.
void end_process_tree(pid_t leader, DescendantTracker& descendants, std::chrono::milliseconds limit);

// Ends the child's tree (end_process_tree), then collects the child's exit and reaps what of its
// group became this process's child once it was gone, so that not even an unreaped entry of it
// remains. Blocks until the child has exited (it has been killed unless it had exited already).
Result<ExitStatus> end_and_reap_process_tree(ChildProcess& child, DescendantTracker& descendants,
                                             std::chrono::milliseconds limit);

}  // namespace zelk
