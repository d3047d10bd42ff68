// What the update tests share: minisign keys made at test time, tar archives with any entries,
// an installed application folder, and an HTTPS feed server on 127.0.0.1 that only this test
// process trusts.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "child/spawn.h"
#include "support/test_support.h"
#include "update/minisign.h"

namespace zelk::test {

namespace fs = std::filesystem;

// Runs a program to its end with no input and no output; true when it exited with code 0.
inline bool run_tool(const std::string& program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
}

// Standard Base64 with padding.
inline std::string encode_base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
        for (std::size_t j = 0; j < 4; ++j) out.push_back(j <= n ? ALPHABET[(group >> (18 - 6 * j)) & 63] : '=');
    }
    return out;
}

// A passwordless minisign key pair made with the minisign program.
struct SigningKey {
    fs::path public_file;
    fs::path secret_file;

    // The public-key file as Base64 text, the form the application compiles in.
    std::string public_key_base64() const;
};

inline std::string SigningKey::public_key_base64() const { return encode_base64(read_file(public_file)); }

inline SigningKey make_signing_key(const fs::path& folder, const std::string& name) {
    SigningKey key{folder / (name + ".pub"), folder / (name + ".key")};
    EXPECT_TRUE(run_tool("/usr/bin/minisign",
                         {"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()}));
    return key;
}

// The minisign signature file of `file`, signed with `key`.
inline std::string sign_file(const SigningKey& key, const fs::path& file,
                             const std::string& trusted_comment = "timestamp:1700000000\tfile:update.tar.gz") {
    const fs::path signature = file.string() + ".minisig";
    EXPECT_TRUE(run_tool("/usr/bin/minisign", {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x",
                                               signature.string(), "-t", trusted_comment}));
    return read_file(signature);
}

// Writes a tar archive of `entries` (see tests/fakes/make_tar.py), gzip-compressed unless `plain`.
inline void make_tar(const fs::path& out, const Json& entries, bool plain = false) {
    ASSERT_TRUE(run_tool("/usr/bin/python3",
                         {test_fake("make_tar.py").string(), out.string(), plain ? "plain" : "gzip", entries.dump()}));
}

// The entries of an application folder of `version` whose program prints `marker`, with the
// supervisor of its children beside it.
inline Json app_entries(const std::string& version, const std::string& marker = "new") {
    return Json::array({
        {{"name", "./"}, {"type", "dir"}},
        {{"name", "./zelk-vaskor"}, {"content", "#!/bin/sh\necho " + marker + "\n"}, {"mode", "755"}},
        {{"name", "./zelk-vaskor-supervisor"}, {"content", marker + " supervisor"}, {"mode", "755"}},
        {{"name", "./version"}, {"content", version + "\n"}},
        {{"name", "./share/notes.txt"}, {"content", "notes of " + version}},
    });
}

// `entries` with the entry `name` replaced by `replacement`, or left out where that is null.
inline Json with_entry(const Json& entries, const std::string& name, const Json& replacement = nullptr) {
    Json out = Json::array();
    for (const auto& entry : entries) {
        if (entry["name"] != name) {
            out.push_back(entry);
        } else if (!replacement.is_null()) {
            out.push_back(replacement);
        }
    }
    return out;
}

// `<prefix>/lib/zelk-vaskor` with the program, supervisor and version of the running application,
// and the `<prefix>/bin/zelk-vaskor` link into it.
inline fs::path make_installed_folder(const fs::path& prefix, const std::string& version = "1.4.47") {
    const fs::path folder = prefix / "lib" / "zelk-vaskor";
    fs::create_directories(folder);
    write_file(folder / "zelk-vaskor", "#!/bin/sh\necho old\n");
    fs::permissions(folder / "zelk-vaskor", fs::perms(0755));
    write_file(folder / "zelk-vaskor-supervisor", "old supervisor");
    fs::permissions(folder / "zelk-vaskor-supervisor", fs::perms(0755));
    write_file(folder / "version", version + "\n");
    fs::create_directories(prefix / "bin");
    fs::create_symlink("../lib/zelk-vaskor/zelk-vaskor", prefix / "bin" / "zelk-vaskor");
    return folder;
}

// Every path below `folder` with its contents ("d" for folders, "l:" and the target for links),
// so that a test can tell that nothing changed.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            out[name] = "l:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[name] = "d";
        } else {
            out[name] = read_file(entry.path());
        }
    }
    return out;
}

// Moves this process into a mount namespace of its own (once), so that bind mounts made by the
// test are seen by nobody else and end with it. Needs root, as CI runs; false without it.
inline bool enter_private_mount_namespace() {
    static const bool entered = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return entered;
}

// Makes `folder` read-only for this process, root included: a read-only bind mount of itself.
inline bool make_read_only(const fs::path& folder) {
    if (!enter_private_mount_namespace()) {
        fs::permissions(folder, fs::perms(0555));
        return ::geteuid() != 0;
    }
    return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

inline void undo_read_only(const fs::path& folder) {
    if (enter_private_mount_namespace()) {
        ::umount2(folder.c_str(), MNT_DETACH);
    } else {
        fs::permissions(folder, fs::perms(0755));
    }
}

}  // namespace zelk::test

namespace zelk::test {

// An HTTPS server (tests/fakes/update_server.py) on 127.0.0.1 that serves `www`, with a test
// certificate that only this process trusts: inside its own mount namespace the system's CA bundle
// is replaced by a copy with the certificate added. Needs root, as CI runs.
class LocalHttpsServer {
public:
    // Empty when it could not be started; `why_not` says why.
    LocalHttpsServer(const fs::path& scratch, const fs::path& www) : log_(scratch / "requests.log") {
        if (!enter_private_mount_namespace()) {
            why_not_ = "needs root for a private mount namespace";
            return;
        }
        const fs::path cert = scratch / "cert.pem";
        const fs::path key = scratch / "key.pem";
        if (!run_tool("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()})) {
            why_not_ = "openssl could not make a certificate";
            return;
        }
        const fs::path bundle = scratch / "ca-bundle.pem";
        write_file(bundle, read_file(SYSTEM_BUNDLE) + "\n" + read_file(cert));
        if (::mount(bundle.c_str(), SYSTEM_BUNDLE, nullptr, MS_BIND, nullptr) != 0) {
            why_not_ = "the CA bundle could not be replaced";
            return;
        }
        mounted_ = true;
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        fs::create_directories(www);
        write_file(log_, "");
        SpawnOptions server;
        server.program = "/usr/bin/python3";
        server.args = {test_fake("update_server.py").string(), cert.string(), key.string(), www.string(),
                       log_.string()};
        server.stdin_mode = StdioMode::Null;
        server.stdout_mode = StdioMode::Pipe;
        server.new_process_group = true;
        auto started = spawn_result_or_error(spawn_process(server));
        if (!started) {
            why_not_ = started.error();
            return;
        }
        server_ = std::move(*started);
        const UniqueFd out = server_.take_stdout();
        std::string port;
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') port.push_back(c);
        if (port.empty()) why_not_ = "the server did not start";
        base_ = "https://127.0.0.1:" + port;
    }
    ~LocalHttpsServer() {
        if (server_.pid() != 0) {
            kill_process_group(server_);
            (void)server_.wait();
        }
        if (mounted_) ::umount2(SYSTEM_BUNDLE, MNT_DETACH);
    }
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    const std::string& why_not() const { return why_not_; }
    const std::string& base() const { return base_; }
    // "GET /path" for every request so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        const std::string text = read_file(log_);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

private:
    static constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
    fs::path log_;
    ChildProcess server_;
    std::string base_;
    std::string why_not_;
    bool mounted_ = false;
};

}  // namespace zelk::test
