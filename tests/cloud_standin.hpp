// The cloud API's local HTTPS stand-in for tests, and the per-user folder
// pointed at a temporary one: shared by the tests of every module that talks
// to the cloud. The stand-in answers by the first segment of the request path,
// so each test's cloud base names its own case.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud.hpp"
#include "json.hpp"
#include "platform.hpp"

// environ is passed to posix_spawnp, so every child gets the test's current environment, including
// any variable a guard has just changed.
extern char** environ;

namespace cloud_standin {

// Restores one environment variable when it goes away.
class EnvGuard {
public:
    // This only records the old value; the caller changes the variable afterwards. The name
    // pointer is kept rather than copied, so it must outlive the guard, as the string literals
    // used here do.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // A variable that was unset before is unset again rather than set to an empty string, so tests
    // that clear HOME or XDG_CONFIG_HOME leave nothing behind.
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // Copying is deleted so that two guards never restore the same variable.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    // mkdtemp fills in the six X characters in place. On failure path_ stays empty, which
    // StandIn::start reports as "no temporary folder".
    TempDir() {
        char tmpl[] = "/tmp/quorvane-cloud-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload of remove_all is used so that a failed removal does not throw
        // out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Points the per-user folder at a fresh temporary one for the test's length.
class TempConfig {
public:
    // Member order matters here. xdg_ is declared before dir_, so it is built first and records
    // the old value before this body overwrites it. It is destroyed last, after the folder is
    // gone. The cfg subfolder is not created here, so tests can see what the code under test
    // creates.
    TempConfig() { setenv("XDG_CONFIG_HOME", (dir_.path() + "/cfg").c_str(), 1); }
    std::string state_dir() const { return dir_.path() + "/cfg/quorvane"; }
    std::string session_file() const { return state_dir() + "/bambu-session.json"; }

private:
    EnvGuard xdg_{"XDG_CONFIG_HOME"};
    TempDir dir_;
};

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
inline std::uint16_t closed_port() {
    // Binding with port 0 lets the kernel pick a free loopback port, and getsockname reads which
    // one it picked. Closing the socket leaves no listener, so a connect to that port is refused.
    // The result is 0 if socket, bind or getsockname fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Runs a program (found on PATH, no shell) with stdin from /dev/null and
// stdout and stderr appended to `log`; returns its process id, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& log, int stdout_fd = -1) {
    // argv points into the caller's strings, so args must stay alive until posix_spawnp returns.
    // The const_cast is only there to fit the exec signature.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Taking stdin from /dev/null keeps a child from waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // When stdout_fd is given, the child's stdout goes to that descriptor instead of the log.
    // StandIn uses this to read the server's port line through a pipe, while stderr still goes to
    // the log.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so any nonzero result is
    // turned into -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to completion. It reports success only for a normal exit with status 0, so a
// spawn failure or death by signal both give false.
inline bool run(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = spawn(args, log);
    if (pid < 0) return false;
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status checked below comes from the
    // child itself.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline JsonValue reply_case(long status, std::string body, std::string location = "") {
    JsonValue c = json_object();
    json_set_member(c, "status", json_uint(static_cast<std::uint64_t>(status)));
    json_set_member(c, "body", json_string(std::move(body)));
    if (!location.empty()) {
        JsonValue headers = json_object();
        json_set_member(headers, "Location", json_string(std::move(location)));
        json_set_member(c, "headers", std::move(headers));
    }
    return c;
}

// The local HTTPS stand-in: a CA and certificates made for the run, and a
// Python server with three listeners: a good certificate for 127.0.0.1, one
// for another host name, and one signed by a CA the client is not given.
struct StandIn {
    // dir holds the keys, certificates, cases file and logs. It is destroyed after the destructor
    // body has stopped the server.
    TempDir dir;
    // pid is -1 until the server is spawned, and the destructor only signals a positive pid.
    pid_t pid = -1;
    // The three ports stay 0 unless the server printed them; in that case failure holds the
    // reason.
    int good_port = 0;
    int wrong_name_port = 0;
    int untrusted_port = 0;
    std::string failure;  // why the stand-in could not start

    std::string file(const std::string& name) const { return dir.path() + "/" + name; }
    std::string log_path() const { return file("requests.log"); }

    // Runs openssl with its output appended to openssl.log. On failure it sets failure, so start
    // only needs to return.
    bool openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (run(argv, file("openssl.log"))) return true;
        failure = "openssl failed; see " + file("openssl.log");
        return false;
    }

    // Makes a self-signed CA with a P-256 key, valid for two days. It reads ca.cnf, so its
    // extensions come from the v3_ca section.
    bool make_ca(const std::string& name) {
        return openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".pem"), "-days", "2",
                        "-config", file("ca.cnf"), "-subj", "/CN=Quorvane test " + name});
    }

    // The .ext file gives the leaf server-auth use and the subject alternative name that host
    // checks compare against. A key and request are made first, and then the named CA signs them.
    // Every leaf gets serial 7.
    bool make_leaf(const std::string& name, const std::string& ca, const std::string& alt_name) {
        if (!write_file(file(name + ".ext"), "basicConstraints = CA:FALSE\n"
                                             "keyUsage = critical,digitalSignature\n"
                                             "extendedKeyUsage = serverAuth\n"
                                             "subjectKeyIdentifier = hash\n"
                                             "authorityKeyIdentifier = keyid\n"
                                             "subjectAltName = " + alt_name + "\n"))
            return false;
        return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-config", file("ca.cnf"),
                        "-subj", "/CN=" + name}) &&
               openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey",
                        file(ca + ".key"), "-set_serial", "7", "-days", "2", "-extfile", file(name + ".ext"),
                        "-out", file(name + ".pem")});
    }

    // Call this once. On any failure it returns with failure set, so tests must check failure
    // before using the ports.
    void start(const JsonValue& cases) {
        if (dir.path().empty()) {
            failure = "no temporary folder";
            return;
        }
        // Our own configuration, so the system's openssl.cnf cannot change
        // what the certificates carry.
        if (!write_file(file("ca.cnf"), "[req]\n"
                                         "distinguished_name = dn\n"
                                         "x509_extensions = v3_ca\n"
                                         "[dn]\n"
                                         "[v3_ca]\n"
                                         "basicConstraints = critical,CA:TRUE\n"
                                         "keyUsage = critical,keyCertSign,cRLSign\n"
                                         "subjectKeyIdentifier = hash\n")) {
            failure = "cannot write the openssl configuration";
            return;
        }
        // Two CAs are made so that the untrusted leaf chains to one the client is never given. The
        // wrong-name leaf is signed by the good CA but names a DNS host instead of the loopback
        // IP.
        if (!make_ca("ca") || !make_ca("other-ca") || !make_leaf("good", "ca", "IP:127.0.0.1") ||
            !make_leaf("wrong-name", "ca", "DNS:wrong-name.invalid") ||
            !make_leaf("untrusted", "other-ca", "IP:127.0.0.1"))
            return;
        if (!write_file(file("cases.json"), write_json(cases))) {
            failure = "cannot write the cases";
            return;
        }
        // The pipe's write end becomes the server's stdout. O_CLOEXEC keeps other children from
        // inheriting either end.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            failure = "no pipe";
            return;
        }
        pid = spawn({"python3", QUORVANE_TEST_DATA "/cloud_standin.py", file("cases.json"), log_path(),
                     file("good.pem"), file("good.key"), file("wrong-name.pem"), file("wrong-name.key"),
                     file("untrusted.pem"), file("untrusted.key")},
                    file("server.log"), fds[1]);
        // The parent closes its copy of the write end, so the read below sees end-of-file if the
        // server exits without printing.
        close(fds[1]);
        // The loop reads one byte at a time up to the first newline. The line is expected to hold
        // the three ports, for example "40001 40002 40003".
        std::string line;
        char c;
        while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        // Fewer than three numbers, including an empty line from a server that died, counts as a
        // failed start.
        if (std::sscanf(line.c_str(), "%d %d %d", &good_port, &wrong_name_port, &untrusted_port) != 3)
            failure = "the stand-in did not start; see " + file("server.log");
    }

    // The server gets SIGTERM and is then waited for, so no child outlives the suite.
    ~StandIn() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }

    CloudSettings settings(const std::string& case_name, int port = 0) const {
        CloudSettings s;
        s.cloud_api_base = "https://127.0.0.1:" + std::to_string(port ? port : good_port) + "/" + case_name;
        s.ca_file = file("ca.pem");
        return s;
    }

    // The logged requests whose path starts with "/{case_name}/".
    std::vector<JsonValue> requests(const std::string& case_name) const {
        // The log holds one JSON object per line, and lines that do not parse are skipped.
        std::vector<JsonValue> out;
        auto text = read_file(log_path());
        if (!text) return out;
        std::size_t pos = 0;
        while (pos < text->size()) {
            std::size_t end = text->find('\n', pos);
            if (end == std::string::npos) end = text->size();
            auto entry = parse_json(std::string_view(*text).substr(pos, end - pos));
            pos = end + 1;
            if (!entry) continue;
            const JsonValue* path = json_member(*entry, "path");
            // rfind with position 0 is a starts-with test. The trailing slash keeps a case such as
            // "pref" from matching requests logged under "/pref-string/".
            if (path && path->text.rfind("/" + case_name + "/", 0) == 0) out.push_back(std::move(*entry));
        }
        return out;
    }
};

// Returns "<absent>" instead of an empty string, so an assertion can tell a missing member from an
// empty one.
inline std::string member_text(const JsonValue& v, std::string_view key) {
    const JsonValue* m = json_member(v, key);
    return m ? m->text : "<absent>";
}

// Gives "<absent>" both when the request has no headers object and when the named header is
// missing.
inline std::string header(const JsonValue& request, std::string_view name) {
    const JsonValue* headers = json_member(request, "headers");
    return headers ? member_text(*headers, name) : "<absent>";
}


}  // namespace cloud_standin
