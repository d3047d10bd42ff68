// The whole upload against the compiled-in addresses of the maker's API, object store and media CDN,
// served on 127.0.0.1 over TLS (tests/fakes/media_library_server.py) and reached through a local
// CONNECT proxy named in the ordinary proxy variable. The test certificate is trusted the way
// shared/docs/testing-real-origin.md describes, but only for the thread that runs the tool call: it
// gets a private mount namespace in which the system's bundle has the certificate appended. That
// needs root (as CI runs); elsewhere the test is skipped.
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/url.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "upload/upload_desktop.h"
#include "zelk/build_settings.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

std::string host_of(std::string_view url_text) {
    auto url = parse_url(url_text);
    return url ? url->hostname() : std::string();
}

// Reads one line of the child's output, waiting at most `limit`.
std::string read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// Trusts the bundle in the calling thread only: a mount namespace of its own, in which the bundle
// is bound over the system's. Whether that worked.
bool trust_in_this_thread(const fs::path& bundle) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(bundle.c_str(), SYSTEM_BUNDLE, nullptr, MS_BIND, nullptr) == 0;
}

class TlsUpload : public ::testing::Test, protected UploadDesktop {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "trusting the test certificate in a mount namespace needs root";
        SpawnOptions options;
        options.program = "python3";
        options.args = {test_fake("media_library_server.py").string(),
                        "--tls",
                        "--actor",
                        ACTOR,
                        "--api-host",
                        host_of(build::API_BASE),
                        "--store-host",
                        store_host_,
                        "--cdn-host",
                        std::string(build::MEDIA_CDN_HOST),
                        "--log",
                        (dir_.path() / "requests.log").string()};
        options.stdin_mode = StdioMode::Pipe;
        options.stdout_mode = StdioMode::Pipe;
        server_ = std::make_unique<PeerProcess>(options);
        ASSERT_TRUE(server_->started()) << server_->start_error();
        server_input_ = server_->child().take_stdin();
        UniqueFd output = server_->child().take_stdout();
        proxy_ = read_line(output.get(), 60s);
        const std::string certificate = read_line(output.get(), 5s);
        ASSERT_FALSE(proxy_.empty() || certificate.empty()) << "the TLS services did not start";
        std::ofstream bundle(bundle_, std::ios::binary);
        bundle << read_file(SYSTEM_BUNDLE) << "\n" << read_file(certificate);
        ASSERT_TRUE(bundle.flush());
        // The ordinary proxy variable, as a user behind a proxy would have it; libcurl reads it.
        ::setenv("https_proxy", proxy_.c_str(), 1);
        ::setenv("no_proxy", "", 1);
    }

    void TearDown() override {
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
        server_input_.reset();
    }

    // One call with the compiled-in destinations, on a worker thread that trusts the test
    // certificate when `trusted`.
    Json call(const Arguments& arguments, bool trusted) {
        auto tool = context("en");
        tool->services.destinations = default_upload_destinations();
        tool->services.http.proxy.reset();
        return on_worker([&] {
            if (trusted && !trust_in_this_thread(bundle_)) return Json{{"code", "no_mount_namespace"}};
            return call_upload_tool(*tool, arguments);
        });
    }

    const std::string store_host_ = "0123456789abcdef0123456789abcdef." + std::string(build::UPLOAD_STORE_HOST_SUFFIX);
    const fs::path bundle_ = dir_.path() / "bundle.crt";
    std::unique_ptr<PeerProcess> server_;
    UniqueFd server_input_;
    std::string proxy_;
};

TEST_F(TlsUpload, a_picked_file_is_uploaded_and_verified_over_tls_and_an_untrusted_certificate_stops_it_first) {
    const std::string content = "%PDF-1.4 läsanvisningar";
    const auto source = file("lasanvisningar.pdf", content);

    // Without the test certificate in the trust store the first request fails its handshake.
    const Json untrusted = call({"key-1", std::nullopt}, false);
    EXPECT_EQ(untrusted["code"], "http_result_unknown") << untrusted.dump();
    EXPECT_TRUE(dialogs_.open_panels().empty());

    pick(source);
    const Json result = call({"key-1", std::nullopt}, true);
    ASSERT_NE(result.value("code", std::string()), "no_mount_namespace");
    EXPECT_EQ(result["state"], "complete") << result.dump();
    EXPECT_EQ(result["byte_identical"], true);
    EXPECT_EQ(result["source_sha256"], sha256_hex(content));
    EXPECT_EQ(host_of(result["url"].get<std::string>()), build::MEDIA_CDN_HOST);
    EXPECT_EQ(result["url"].get<std::string>().rfind("https://", 0), 0u);

    // Every service was reached through the tunnel under its own name.
    const std::string log = read_file(dir_.path() / "requests.log");
    EXPECT_NE(log.find("GET " + host_of(build::API_BASE) + " /api/auth/me"), std::string::npos) << log;
    EXPECT_NE(log.find("PUT " + store_host_ + " /bucket/ingest/" + WORKSPACE + "/library/"), std::string::npos) << log;
    EXPECT_NE(log.find("GET " + std::string(build::MEDIA_CDN_HOST) + " /library/" + WORKSPACE + "/"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace zelk::test
