// Proposal jobs run against fake agent programs: small Python scripts written into the test's
// temporary folder, which note how they were started (arguments, working folder, process group,
// the prompt they read) and then print what the test scripted.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "proposal/context.h"
#include "proposal/job.h"
#include "proposal/start.h"
#include "proposal/state.h"
#include "support/test_support.h"

namespace zelk::test {

inline constexpr const char* WORKSPACE = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* ACTOR = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr const char* JOB_ID = "99999999-8888-4777-8666-555555555555";

// An answer that passes the output check for the request of `proposal_request`.
inline Json good_preview() {
    return Json::parse(R"({"draft":{"title":"Kurs","description":"Om alfa","modules":[{"title":"Modul",
        "lessons":[{"title":"Lektion","text":"Alfa är första bokstaven.","summary":"kort"}]}]},
        "sourcesByLesson":[[["src-a"]]]})");
}

inline ProposalRequest proposal_request(Provider provider = Provider::Claude, const std::string& id = JOB_ID) {
    ProposalRequest request;
    request.id = id;
    request.provider = provider;
    request.workspace_id = WORKSPACE;
    request.actor_id = ACTOR;
    request.locale = "sv";
    request.input = Json::parse(R"({"brief":"En kort kurs om alfa.",
                                    "sources":[{"id":"src-a","filename":"alfa.txt","text":"Alfa är A."}]})");
    return request;
}

// What every fake runs first: it notes how it was started in "seen-<n>.json" (n counts the runs),
// then reads its input to the end unless the body set KEEP_INPUT before.
inline constexpr const char* FAKE_PRELUDE = R"PY(
import json, os, subprocess, sys, time
def note(name, value):
    with open(os.path.join(LOG, name + ".tmp"), "w") as f:
        f.write(str(value))
    os.rename(f.name, os.path.join(LOG, name))
runs = len([n for n in os.listdir(LOG) if n.startswith("seen-")]) + 1
seen = {"args": sys.argv[1:], "cwd": os.getcwd(), "own_group": os.getpgrp() == os.getpid(), "pid": os.getpid()}
seen["prompt"] = sys.stdin.buffer.read().decode()
with open(os.path.join(LOG, "seen.tmp-%d" % os.getpid()), "w") as f:
    json.dump(seen, f)
# Renamed into place, so a test that sees the file sees all of it.
os.rename(f.name, os.path.join(LOG, "seen-%d.json" % runs))
def say(text):
    sys.stdout.write(text)
    sys.stdout.flush()
def claude(answer, **members):
    result = {"type": "result", "subtype": "success", "is_error": False,
              "result": answer if isinstance(answer, str) else json.dumps(answer)}
    result.update(members)
    say(json.dumps(result))
def codex(*events):
    for event in events:
        say(json.dumps(event) + "\n")
def agent_message(answer):
    return {"type": "item.completed", "item": {"type": "agent_message", "text": json.dumps(answer)}}
def wait_for(name):
    while not os.path.exists(os.path.join(LOG, name)):
        time.sleep(0.01)
)PY";

// `value` as a Python expression, for the fake agents' scripts.
inline std::string python_literal(const Json& value) {
    return "json.loads(" + dump_compact(Json(dump_compact(value))) + ")";
}

// Waits up to `limit` (real time, generous) for the condition.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return wait_until(condition, limit);
}

// True once the process has ended: gone, or a zombie that nobody in this test owns.
inline bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class ProposalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the application: a write to a program that has gone must fail, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
    }

    void TearDown() override {
        state_->stop_all();
        EXPECT_TRUE(eventually([&] { return running_jobs().empty(); })) << "a worker did not end";
        // No worker outlives the test's folder.
        state_->join_workers();
    }

    // The context of every start: the fake program `program_` for both providers, counting the
    // searches; the limits as the test set them.
    ProposalContext context() {
        ProposalContext context;
        context.state = state_;
        context.data_dir = dir_.path() / "data";
        context.find_program = [searches = searches_, program = program_](Provider) -> std::optional<std::string> {
            ++*searches;
            return program;
        };
        context.limits = limits_;
        return context;
    }

    // Makes the Python `body` (after the prelude) the program that the next starts run.
    void fake(const std::string& body) {
        const auto script = dir_.path() / ("fake-" + std::to_string(++fakes_) + ".py");
        write_file(script, "#!/usr/bin/python3\nLOG = " + dump_compact(Json(log_dir().string())) + "\n" + FAKE_PRELUDE +
                               body + "\n");
        ::chmod(script.c_str(), 0755);
        program_ = script.string();
    }

    // Makes a shell script the program; it starts much faster than Python, for tests whose limits
    // must not run out before the program has got going. LOG names the test's folder.
    void fake_shell(const std::string& body) {
        const auto script = dir_.path() / ("fake-" + std::to_string(++fakes_) + ".sh");
        write_file(script, "#!/bin/sh\nLOG='" + log_dir().string() + "'\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        program_ = script.string();
    }

    Result<OrderedJson> start(const ProposalRequest& request = proposal_request()) {
        return local_course_proposal_start(context(), request);
    }

    std::filesystem::path job_path(const ProposalRequest& request = proposal_request()) const {
        return *resolve_proposal_job_path(dir_.path() / "data", request.workspace_id, request.actor_id, request.id);
    }

    // Waits up to `limit` for the job's worker to end and answers the job's record as it then stands.
    Result<ProposalRecord> finished_job(const ProposalRequest& request,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto path = job_path(request);
        EXPECT_TRUE(eventually([&] { return running_jobs().count(path) == 0; }, limit)) << "the worker did not end";
        return read_proposal_job(path);
    }
    ProposalRecord finished(const ProposalRequest& request = proposal_request()) {
        auto record = finished_job(request);
        EXPECT_TRUE(record) << record.error();
        return record ? *record : ProposalRecord{};
    }

    std::set<std::filesystem::path> running_jobs() { return state_->running_jobs(); }

    // How the n-th run of a fake was started.
    Json seen(int run = 1) const {
        auto value = parse_json(read_file(log_dir() / ("seen-" + std::to_string(run) + ".json")));
        return value ? *value : Json();
    }
    bool ran(int run = 1) const {
        return std::filesystem::exists(log_dir() / ("seen-" + std::to_string(run) + ".json"));
    }

    std::filesystem::path log_dir() const { return dir_.path(); }
    void release(const std::string& name = "release") const { write_file(log_dir() / name, ""); }

    TempDir dir_;
    std::shared_ptr<ProposalState> state_ = std::make_shared<ProposalState>();
    std::shared_ptr<std::atomic<int>> searches_ = std::make_shared<std::atomic<int>>(0);
    std::optional<std::string> program_;
    ProposalLimits limits_;
    int fakes_ = 0;
};

}  // namespace zelk::test
