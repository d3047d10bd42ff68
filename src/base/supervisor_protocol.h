// What the application and the supervisor of its children (src/supervisor, the program
// `zelk-vaskor-supervisor`) agree on: the supervisor's file name, the signals it takes, where its
// start report goes and the order of its arguments. Both are built from the same sources, and the
// application always runs the very file it found when it started (base/process.h), so the two sides
// never differ in version.
//
// Header only: the supervisor links no library of the application.
#pragma once

#include <signal.h>

namespace zelk::supervisor {

// The supervisor's file, beside the application's program.
inline constexpr char PROGRAM_FILE[] = "zelk-vaskor-supervisor";

// The signal that has a supervisor end its program with everything it holds.
inline int end_signal() { return SIGRTMAX; }

// Sent by the system when the thread that started the supervisor ends. That thread may be one of
// many, so the supervisor then asks whether the process itself is gone.
inline int parent_gone_signal() { return SIGRTMAX - 1; }

// The supervisor's descriptor of the start report, a pipe: a start that fails writes its errno
// there as an int. It reads as closed once the program runs. The supervisor's descriptors 0-2 are
// the program's standard streams.
inline constexpr int REPORT_FD = 3;

// The arguments, in this order, after the supervisor's own name:
//   the reach                  REACH_EVERYTHING or REACH_GROUP_AND_PIPES
//   the program's group        GROUP_SAME (the supervisor's), GROUP_NEW (its own) or GROUP_TERMINAL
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
