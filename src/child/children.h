// The table of this process's children: one lock over every child that an owner waits for (owned,
// with whether it runs a supervisor), every child nobody waits for (unowned: inherited at start,
// adopted, given up by its owner), and whether the application is ending and starts no more.
//
// A pid in the table is always still this process's child: a child leaves the table in the same
// step, under the same lock, as it is reaped, so a pid here is never one that the system may
// already have given to another process, and no other code here signals a pid it does not find
// there.
//
// This process makes itself the child subreaper of its descendants: an orphan of a program it
// started (what outlives a program on purpose, such as the browser a URL opener or a sign-in
// opened; what a program started without a supervisor leaves; what a supervisor killed from outside
// left in its program's group) becomes this process's child instead of init's, where it can still
// be reaped once it ends. That makes every such orphan this process's to reap, without taking the
// exit of a child that an owner waits for: no code here waits for any child (no waitpid(-1)), only
// for ended children that are not owned and that are not in this process's own process group
// (children that libraries start, such as the web engine's processes, stay in that group and are
// waited for by their library), unless they were inherited.
//
// Unowned children that the table knows of are reaped as they end by the process's `ChildReaper`,
// when it has one; others at the next start of a child (`reap_adopted_children`), which reads
// nothing when no child has ended and else the kernel's lists of this process's children, not the
// whole process table. An orphan is only reaped once it ends, never ended here.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "base/owned_threads.h"
#include "base/result.h"

namespace zelk {

// Makes this process the child subreaper of its descendants. Call early, before any child starts.
// Fails with the os error text when the system refuses. Thread-safe.
Status become_child_subreaper();

// Whether a child runs under a supervisor of its own, which the application's end tells to end.
enum class ChildKind { Plain, Supervised };

// Starts one child with `start`, which answers the child's pid (negative on failure), and enters
// that pid in the table as owned in the same step, before the reaper can see the child. None, and
// `start` is not called, when the child is to be supervised and starts are refused
// (`stop_every_child`). Thread-safe.
std::optional<pid_t> start_owned_child(ChildKind kind, const std::function<pid_t()>& start);

// What a look at an owned child found.
struct ChildLook {
    // It has ended (the look found it a zombie); `info` tells how.
    bool ended = false;
    siginfo_t info{};
};

// Looks, without blocking, whether the owned child `pid` has ended, and with `collect` reaps it and
// takes it out of the table in the same step when it has. Fails with the errno of a failed look.
// Thread-safe.
tl::expected<ChildLook, int> look_at_owned_child(pid_t pid, bool collect);

// Ends the ownership of `pid` by an owner that will not reap it: a child that has not been reaped
// stays in the table as unowned and is reaped once it ends. Thread-safe.
void give_up_owned_child(pid_t pid);

// Looks at this process's children now and takes every one that nobody owns (outside this process's
// own process group) as unowned, to be reaped as it ends, and has the reaper look for more such
// orphans for a while: for what a program left once its supervisor was killed from outside, which
// comes to this process one generation after another as the group's members die. Thread-safe.
void adopt_children_now();

// Reaps every adopted child that has ended (see above). Does nothing unless this process became a
// subreaper. Thread-safe.
void reap_adopted_children();

// Whether later starts are refused by `stop_every_child`.
enum class LaterStarts { Allowed, Refused };

// The application's end: tells every child that runs under a supervisor to end, with everything it
// started (continuing a supervisor that was stopped), and waits for none of them; their owners see
// them end. With LaterStarts::Refused every later supervised start is refused until
// `allow_child_starts`, so that nothing started after this call outlives the application.
// Children without a supervisor are meant to outlive it and are left alone. Thread-safe.
void stop_every_child(LaterStarts later);
// Lets children start again after `stop_every_child` refused them: for an application that was to
// end but goes on (a restart that failed). Thread-safe.
void allow_child_starts();
// Whether starts are refused: the application is ending. Thread-safe.
bool child_starts_refused();

// The parent and the process group of `pid` as the system shows them now; none when no process has
// that pid. Thread-safe.
struct Parentage {
    pid_t parent = 0;
    pid_t group = 0;
    // When it started, in clock ticks since the system booted: with the pid, it tells one process
    // from a later one that was given the same pid.
    unsigned long long started = 0;
};
std::optional<Parentage> parentage_of(pid_t pid);

// Tells a supervisor to end its program with everything it holds, continuing it first should it
// have been stopped: it takes the end signal once it runs again. `pid` must be an owned child's.
void tell_supervisor_to_end(pid_t pid);

// The reaper of the process's unowned children: it reaps each as it ends, on a thread of its own,
// so that nothing this process knows of stays a zombie until the next start of a child.
//
// The update restart runs the new program in this same process (exec), so what the old program had
// started stays this process's children: among them the web engine's processes, which end once
// their connection to the old program has closed, in this process's own group, and which no library
// of the new program knows of. The reaper takes them as unowned when it is made. A fresh start of
// the program has no children: nothing is taken.
//
// It waits on a process descriptor for each of at most `MAX_WATCHED` children and looks at any
// others every `SWEEP_INTERVAL`, so that a process with thousands of inherited children keeps its
// descriptors. One per process, made first thing in main, before anything starts a child.
class ChildReaper {
public:
    static constexpr std::size_t MAX_WATCHED = 64;
    static constexpr std::chrono::milliseconds SWEEP_INTERVAL{250};

    // Takes the children this process has now as unowned and becomes the process's reaper. Not
    // thread-safe: one per process.
    ChildReaper();
    // Stops the reaper's thread without waiting for any child: what has not ended by then is left to
    // `reap_adopted_children` or to the end of the process.
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // How many unowned children the table holds now. Thread-safe.
    static std::size_t unowned_count();

private:
    int wake_ = -1;
    OwnedThreads threads_;
};

}  // namespace zelk
