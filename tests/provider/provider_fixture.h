// A temporary HOME and PATH with scripted fake `claude` and `codex` programs
// (tests/fakes/fake_agent_cli.py), a headless desktop with a Vaskor window "main", and an agent
// context whose page events are recorded.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/context.h"
#include "provider/provider_setup.h"
#include "base/json.h"
#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "support/agent_context.h"
#include "support/recording_page_events.h"
#include "support/test_support.h"

namespace zelk::test {

class ProviderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        saved_path_ = env("PATH");
        saved_home_ = env("HOME");
        saved_codex_home_ = env("CODEX_HOME");
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(bin());
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("PATH", bin().c_str(), 1);
        ::unsetenv("CODEX_HOME");
        agent_.data_dir = dir_.path() / "data";
        desktop_.loop.adopt_current_thread();
        WindowOptions options;
        options.label = "main";
        options.url = std::string(VASKOR_WEB_ORIGIN) + "/courses/1";
        ASSERT_TRUE(desktop_.windows.open_window(options));
    }

    void TearDown() override {
        restore("PATH", saved_path_);
        restore("HOME", saved_home_);
        restore("CODEX_HOME", saved_codex_home_);
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path program(const std::string& name) const { return bin() / name; }

    // Installs a fake program named `name` (in bin/) that follows `scenario`: a list of
    // [prefix, [responses...]] pairs. "--version" answers `version`.
    void install_fake(const std::string& name, Json scenario, const std::string& version = "9.9.9") {
        write_file(home() / ("fake-" + name + ".json"), scenario.dump());
        const auto wrapper = program(name);
        // The version is answered by the shell itself: the program search gives each candidate
        // only a short time, which a loaded machine may not give a Python start.
        write_file(wrapper, "#!/bin/sh\nif [ \"$*\" = --version ]; then echo '" + name + " " + version +
                                "'; exit 0; fi\nexec /usr/bin/python3 " + test_fake("fake_agent_cli.py").string() +
                                " " + name + " \"$@\"\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    }

    // The calls the fake received other than the version probes, in order.
    std::vector<Json> calls(const std::string& name) const {
        std::vector<Json> out;
        std::ifstream in(home() / ("calls-" + name + ".jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            Json call = Json::parse(line);
            if (call["args"] != Json::array({"--version"})) out.push_back(std::move(call));
        }
        return out;
    }

    std::vector<Json> setup_events() const { return events_.details(SETUP_EVENT_NAME); }

    static std::optional<std::string> env(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    TempDir dir_;
    HeadlessPlatform desktop_;
    RecordingPageEvents events_;
    AgentContext agent_ = make_agent_context(desktop_, events_);
    std::optional<std::string> saved_path_, saved_home_, saved_codex_home_;
};

inline Json step(std::string_view provider, std::string_view stage, std::string text) {
    return Json{{"provider", provider}, {"stage", stage}, {"kind", "step"}, {"text", std::move(text)}};
}
inline Json done(std::string_view provider, std::string_view stage) {
    return Json{{"provider", provider}, {"stage", stage}, {"kind", "done"}, {"text", nullptr}};
}
inline Json error_event(std::string_view provider, std::string_view stage, std::string text) {
    return Json{{"provider", provider}, {"stage", stage}, {"kind", "error"}, {"text", std::move(text)}};
}

}  // namespace zelk::test
