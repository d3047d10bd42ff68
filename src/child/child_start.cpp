#include "child/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "child/supervisor_protocol.h"
#include "base/os_error.h"

namespace zelk {

namespace {

// ---------------------------------------------------------------------------------------------
// The supervisor program

// The supervisor's file, held open, or why it cannot be used.
struct SupervisorProgram {
    UniqueFd fd;
    std::string path;
    SpawnError error;  // os_error 0: the file is open
};

std::mutex& supervisor_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The supervisor program in use; none until it is set or first looked for. Never destroyed, so a
// child started while the process exits still finds it.
std::shared_ptr<const SupervisorProgram>& supervisor_program() {
    static auto* program = new std::shared_ptr<const SupervisorProgram>();
    return *program;
}

std::shared_ptr<const SupervisorProgram> missing_supervisor(std::string path, int error, const std::string& why) {
    auto program = std::make_shared<SupervisorProgram>();
    program->error = {
        error,
        "child programs cannot be started: their supervisor " + path + " " + why + " (" + os_error_text(error) + ")",
        SpawnFailure::Supervisor};
    program->path = std::move(path);
    return program;
}

std::shared_ptr<const SupervisorProgram> open_supervisor(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return missing_supervisor(path.string(), errno, "cannot be opened");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return missing_supervisor(path.string(), errno, "cannot be opened");
    if (!S_ISREG(info.st_mode)) return missing_supervisor(path.string(), EACCES, "is not a program");
    // The reports and the streams take 0-4 in the new child before it executes the supervisor
    // through this descriptor.
    if (fd.get() <= supervisor::PROGRAM_REPORT_FD) {
        UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, supervisor::PROGRAM_REPORT_FD + 1));
        if (!moved) return missing_supervisor(path.string(), errno, "cannot be opened");
        fd = std::move(moved);
    }
    auto program = std::make_shared<SupervisorProgram>();
    program->fd = std::move(fd);
    program->path = path.string();
    return program;
}

std::shared_ptr<const SupervisorProgram> open_default_supervisor() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return missing_supervisor(supervisor::PROGRAM_FILE, ec.value(), "cannot be found beside this program");
    }
    return open_supervisor(self.parent_path() / supervisor::PROGRAM_FILE);
}

// The supervisor in use, looked for beside this program's file the first time.
std::shared_ptr<const SupervisorProgram> current_supervisor() {
    std::lock_guard lock(supervisor_mutex());
    auto& program = supervisor_program();
    if (!program) program = open_default_supervisor();
    return program;
}

Status status_of(const SupervisorProgram& program) {
    if (program.error.os_error != 0) return fail(program.error.message);
    return {};
}

// ---------------------------------------------------------------------------------------------
// posix_spawn

// The file actions and attributes of one start, released when it is done.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Puts the program's streams on 0-2; answers 0 or the errno of a file action that could not be
// added.
int add_streams(posix_spawn_file_actions_t& actions, const ChildStart& start) {
    for (int stream = 0; stream < 3; ++stream) {
        const int source = start.streams[stream];
        int error = 0;
        if (source >= 0) {
            error = posix_spawn_file_actions_adddup2(&actions, source, stream);
        } else if (source == STREAM_NULL) {
            error =
                posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (error != 0) return error;
    }
    return 0;
}

tl::unexpected<SpawnError> start_failure(int error) {
    return tl::unexpected<SpawnError>(SpawnError{error, os_error_text(error)});
}

// The program itself, without a supervisor: the attributes and file actions do all of its set-up.
tl::expected<pid_t, SpawnError> start_unsupervised(const ChildStart& start) {
    SpawnSetup setup;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (start.new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attributes, flags);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    int error = 0;
    // The terminal opened again in the program's new session becomes its controlling terminal.
    std::string terminal;
    if (start.terminal) {
        terminal = "/proc/self/fd/" + std::to_string(start.streams[0]);
        error = posix_spawn_file_actions_addopen(&setup.actions, 0, terminal.c_str(), O_RDWR, 0);
        if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
        if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    } else {
        error = add_streams(setup.actions, start);
    }
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (error == 0 && start.working_dir != nullptr) {
        error = posix_spawn_file_actions_addchdir_np(&setup.actions, start.working_dir);
    }
    if (error != 0) return start_failure(error);
    pid_t pid = 0;
    error = ::posix_spawn(&pid, start.path, &setup.actions, &setup.attributes, start.argv, start.envp);
    if (error != 0) return start_failure(error);
    return pid;
}

std::size_t count_of(char* const* list) {
    std::size_t count = 0;
    while (list[count] != nullptr) ++count;
    return count;
}

}  // namespace

Status set_supervisor_program(const std::filesystem::path& program) {
    auto opened = open_supervisor(program);
    std::lock_guard lock(supervisor_mutex());
    supervisor_program() = opened;
    return status_of(*opened);
}

Status resolve_supervisor_program() { return status_of(*current_supervisor()); }

tl::expected<pid_t, SpawnError> start_child(const ChildStart& start) {
    if (start.reach == DescendantReach::Nothing) return start_unsupervised(start);
    const auto program = current_supervisor();
    if (program->error.os_error != 0) return tl::unexpected(program->error);

    // The supervisor's arguments, as child/supervisor_protocol.h lays them out.
    std::string pipes;
    for (std::size_t i = 0; i < start.pipe_count; ++i) {
        if (i > 0) pipes += ',';
        pipes += std::to_string(start.pipe_inodes[i]);
    }
    const std::string starter = std::to_string(::getpid());
    const std::size_t argument_count = count_of(start.argv);
    std::vector<char*> argv;
    argv.reserve(7 + argument_count + 1);
    const auto add = [&argv](const char* text) { argv.push_back(const_cast<char*>(text)); };
    add(supervisor::PROCESS_NAME);
    add(start.reach == DescendantReach::Everything ? supervisor::REACH_EVERYTHING : supervisor::REACH_GROUP_AND_PIPES);
    add(start.terminal ? supervisor::GROUP_TERMINAL : start.new_group ? supervisor::GROUP_NEW : supervisor::GROUP_SAME);
    add(start.working_dir != nullptr ? start.working_dir : "");
    add(pipes.c_str());
    add(starter.c_str());
    add(start.path);
    argv.insert(argv.end(), start.argv, start.argv + argument_count);
    argv.push_back(nullptr);

    SpawnSetup setup;
    // Every signal stays blocked from the start: the supervisor takes them in turn. It leads a
    // process group of its own, which a program started in its group shares, so that this process
    // can end that group should the supervisor be killed from outside.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setsigmask(&setup.attributes, &all);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    int error = add_streams(setup.actions, start);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, start.report_fd, supervisor::REPORT_FD);
    if (error == 0) {
        error =
            posix_spawn_file_actions_adddup2(&setup.actions, start.program_report_fd, supervisor::PROGRAM_REPORT_FD);
    }
    if (error != 0) return start_failure(error);
    // The descriptor is still open in the new child until its exec, which runs the very file that
    // was opened, wherever it is now.
    const std::string path = "/proc/self/fd/" + std::to_string(program->fd.get());
    pid_t pid = 0;
    // The supervisor's environment is the program's, which it passes on; only the user can read it.
    error = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), start.envp);
    if (error == 0) return pid;
    switch (error) {
        case ENOENT:
        case EACCES:
        case EPERM:
        case ENOEXEC:
        case ETXTBSY:
        case ELIBBAD:
            return tl::unexpected(SpawnError{error,
                                             "child programs cannot be started: their supervisor " + program->path +
                                                 " cannot be run (" + os_error_text(error) + ")",
                                             SpawnFailure::Supervisor});
        default: return start_failure(error);
    }
}

}  // namespace zelk
