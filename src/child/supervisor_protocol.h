// What the application and the supervisor of its children (src/supervisor, the program
// `zelk-vaskor-supervisor`) agree on: the supervisor's file name and process name, the signals it
// takes, its reports, the order of its arguments and the time each side gives the other to end.
// Both are built from the same sources, and the application always runs the very file it found when
// it started (child/spawn.h), so the two sides never differ in version.
//
// Header only: the supervisor links no library of the application.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>

namespace zelk::supervisor {

// The supervisor's file, beside the application's program.
inline constexpr char PROGRAM_FILE[] = "zelk-vaskor-supervisor";

// The name the supervisor's process goes by (its argv[0], and the name ps, top and pkill see). It
// does not contain the application's own name, so that `pkill zelk-vaskor`, which a user types to
// end a hung application, ends the application alone: its supervisors then end their programs
// with everything those started, as they do whenever the application dies. A supervisor killed
// along with it would leave what its program started running.
inline constexpr char PROCESS_NAME[] = "zv-supervisor";

// The signal that has a supervisor end its program with everything it holds.
inline int end_signal() { return SIGRTMAX; }

// Sent by the system when the thread that started the supervisor ends. That thread may be one of
// many, so the supervisor then asks whether the process itself is gone. It is SIGCONT because that
// is the one signal that also wakes a stopped process: a supervisor that something had stopped when
// the application was killed still goes on to end its program's tree.
inline constexpr int PARENT_GONE_SIGNAL = SIGCONT;

// How long a supervisor, once its program has ended or it was told to end, gives what it killed to
// go before it ends itself regardless. SIGKILL takes effect at once, unless a process is stuck in
// the kernel (a hung network file system); such a one is left to the application, which reaps it
// once it ends.
inline constexpr std::chrono::milliseconds END_LIMIT{1000};

// How long the application gives a supervisor to end once it has told it to, before it kills the
// supervisor and its program's process group outright: the supervisor's own limit, and time to
// spare on a busy machine.
inline constexpr std::chrono::milliseconds STARTER_END_GRACE{2000};
static_assert(END_LIMIT + std::chrono::milliseconds(500) <= STARTER_END_GRACE,
              "a supervisor must end what it holds well within the time the application gives it");

// The supervisor's report: its descriptor 3, one end of a socket pair of sequenced packets, so that
// every record arrives whole or not at all and, unlike a pipe, no other process can open the other
// end through /proc and write into it. The supervisor holds it for its whole life and writes
// records of `Report`, each one packet. First STARTED with the program's pid, once the program's
// process exists and before it may start the program, or FAILED with the errno of a start that
// could not be made (the supervisor then ends). Last, ENDED with the program's wait status, just
// before the supervisor ends the way the program ended. A supervisor that ends without ENDED, or
// otherwise than ENDED says, did not end by itself: it was killed from outside, and what its
// program started is no longer held by anyone. The supervisor's descriptors 0-2 are the program's
// standard streams.
inline constexpr int REPORT_FD = 3;

// The program's start report, descriptor 4, likewise one end of a socket pair, which the
// supervisor hands on to the program and closes itself: the program writes there, as an int, the
// errno of a start that failed (its group, its working folder, its exec); it closes as the program
// runs. So the starter learns how the start went from the program itself, however soon the program
// runs and whatever it does to its supervisor then.
inline constexpr int PROGRAM_REPORT_FD = 4;

enum ReportKind : std::int32_t { REPORT_STARTED = 1, REPORT_FAILED = 2, REPORT_ENDED = 3 };

struct Report {
    std::int32_t kind = 0;
    std::int32_t value = 0;
};

// The arguments, in this order, after the supervisor's process name:
//   the reach                  REACH_EVERYTHING or REACH_GROUP_AND_PIPES
//   the program's group        GROUP_SAME (the supervisor's, which the application starts as the
//                              leader of a group of its own), GROUP_NEW (its own) or GROUP_TERMINAL
//                              (a session of its own, whose controlling terminal is its stream 0)
//   the working folder         empty: the supervisor's
//   the program's pipes        their inode numbers in decimal, separated by ',' (none: empty)
//   the starter's pid          in decimal
//   the path to execute        then the program's argv, argv[0] included, to the end
// The supervisor's environment is the program's. It is not passed among the arguments: every user
// of the machine can read a process's arguments, only its owner its environment, and the program's
// may hold secrets (a token, a key).
inline constexpr char REACH_EVERYTHING[] = "everything";
inline constexpr char REACH_GROUP_AND_PIPES[] = "group-and-pipes";
inline constexpr char GROUP_SAME[] = "same-group";
inline constexpr char GROUP_NEW[] = "new-group";
inline constexpr char GROUP_TERMINAL[] = "terminal";
// The most pipe inodes the argument carries: one for each standard stream.
inline constexpr int MAX_PIPES = 3;

}  // namespace zelk::supervisor
