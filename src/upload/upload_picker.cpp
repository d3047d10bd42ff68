/*
 * Lets a worker thread ask the user for one file through a dialog that has to run on the main
 * thread. The request builds the panel's texts and options, posts a task to the event loop and
 * blocks on a future until the task answers with a path or an error code. The answer object is
 * shared between the two threads and reports failure when it is destroyed unanswered, so a dropped
 * task still wakes the waiting thread. The start folder is only a convenience taken from the
 * caller's hint, and a separate alert explains a refused chooser.
 */
#include "upload/upload_picker.h"

#include <future>
#include <memory>

#include "base/utf8.h"
#include "platform/main_thread.h"

namespace zelk {

UploadPickerTexts upload_picker_texts(std::string_view workspace_label, std::string_view workspace,
                                      std::string_view locale) {
    const std::string label(workspace_label);
    const std::string id(workspace);
    if (locale == "sv") {
        return {"Ladda upp fil till Zelk",
                "Arbetsyta: " + label + " (" + id +
                    "). Välj filen som får laddas upp. Filens URL blir offentligt läsbar. Filen publiceras inte på "
                    "någon sida och skickas inte.",
                "Ladda upp"};
    }
    return {"Upload a file to Zelk",
            "Workspace: " + label + " (" + id +
                "). Select the file to upload. Its URL will be publicly readable. It will not be attached to a page "
                "or sent.",
            "Upload"};
}

std::optional<std::string> picker_start_folder(const std::optional<std::string>& path_hint) {
    if (!path_hint || path_hint->empty()) return std::nullopt;
    // Trailing slashes are removed first, so "/home/a/docs/" becomes "/home/a/docs" and gives
    // "/home/a". The size test in the loop keeps a lone "/" from being emptied.
    std::string path = *path_hint;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return std::nullopt;
    // For "/notes.txt" the slash is at 0 and substr(0, 0) would be empty, so the root is named
    // outright.
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (!is_valid_utf8(folder)) return std::nullopt;
    return folder;
}

Result<std::string> request_upload_picker(const UploadPickerHost& host, std::string_view workspace_label,
                                          std::string_view workspace, std::string_view locale,
                                          const std::optional<std::string>& path_hint,
                                          const RunCurrentCheck& run_current) {
    // The main thread is turned away because it would block in future.get() and never reach the
    // task that is to answer it.
    if (host.loop == nullptr || host.dialogs == nullptr || host.loop->is_main_thread()) {
        return fail(std::string(PICKER_UNAVAILABLE));
    }
    const UploadPickerTexts texts = upload_picker_texts(workspace_label, workspace, locale);
    OpenPanelOptions options;
    options.can_choose_files = true;
    options.can_choose_directories = false;
    options.allows_multiple_selection = false;
    options.title = texts.title;
    options.message = texts.message;
    options.accept_title = texts.accept_title;
    options.initial_folder = picker_start_folder(path_hint);
    // The panel gets the same check as the task, so it can close while the user is still choosing.
    options.keep_open = run_current;

    // The promise is answered exactly once; a task the main loop drops unrun answers "unavailable".
    struct Answer {
        std::promise<Result<std::string>> promise;
        bool sent = false;
        void send(Result<std::string> value) {
            // Setting a promise twice throws, and the destructor sends again even after a normal
            // answer. The flag makes the first value the one that stands.
            if (sent) return;
            sent = true;
            promise.set_value(std::move(value));
        }
        ~Answer() { send(fail(std::string(PICKER_UNAVAILABLE))); }
    };
    auto answer = std::make_shared<Answer>();
    // Taken before the post, since the task may run and answer on the main thread before post()
    // has returned here.
    auto future = answer->promise.get_future();
    Dialogs* dialogs = host.dialogs;
    EventLoop* loop = host.loop;
    const bool posted =
        host.loop->post([answer, dialogs, loop, options, run_current, refused = host.show_refused_alert]() mutable {
            // The run may also have ended while the task waited in the queue; then no panel is
            // shown at all.
            if (!run_current()) return answer->send(fail(std::string(UPLOAD_SESSION_INACTIVE)));
            if (!loop->is_main_thread()) return answer->send(fail(std::string(PICKER_UNAVAILABLE)));
            auto outcome = dialogs->run_open_panel(options);
            // A failed outcome means the panel could not be run, which the user is told. Closing
            // it without a choice is a successful but empty outcome and becomes a cancellation
            // further down.
            if (!outcome) {
                if (refused) refused();
                return answer->send(fail(std::string(PICKER_UNAVAILABLE)));
            }
            // The run may have ended while the user was choosing: no path goes to a run that is gone.
            if (!run_current()) return answer->send(fail(std::string(UPLOAD_SESSION_INACTIVE)));
            if (!*outcome || (*outcome)->empty() || (*outcome)->front().empty()) {
                return answer->send(fail(std::string(FILE_SELECTION_CANCELLED)));
            }
            answer->send((*outcome)->front());
        });
    // Gives up this thread's share before waiting. If the loop then discards the task, the
    // lambda's share is the last one and its destructor answers. With this share still held, get()
    // would block for ever.
    answer.reset();
    if (!posted) return fail(std::string(PICKER_UNAVAILABLE));
    return future.get();
}

// The text is built on the calling thread and moved into the task. With a ready version it says
// that the older version is still running; without one it names an update only as a possible
// cause.
void show_picker_refused_alert(EventLoop& loop, Dialogs* dialogs, const std::optional<std::string>& ready_version) {
    std::string informative =
        ready_version
            ? "Zelk Vaskor " + *ready_version +
                  " är redan hämtad, men den äldre versionen körs fortfarande. Systemet öppnar inte filväljaren förrän "
                  "appen har startats om.\n\nAvsluta Zelk Vaskor (Ctrl+Q) och öppna den igen."
            : std::string(
                  "Systemet vägrade att öppna filväljaren, något som bland annat händer när Zelk Vaskor har "
                  "uppdaterats medan appen var öppen.\n\nAvsluta Zelk Vaskor (Ctrl+Q) och öppna den igen.");
    (void)run_on_main_thread(loop, [dialogs, informative = std::move(informative)] {
        if (dialogs == nullptr) return;
        try {
            dialogs->run_alert("Filväljaren kunde inte öppnas", informative);
        } catch (...) {
            // Nothing more can be told to the user; the caller goes on with no file.
        }
    });
}

}  // namespace zelk
