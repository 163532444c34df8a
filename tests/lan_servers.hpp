// Real servers for the printer-link tests: a mosquitto broker with a TLS
// listener and password-file users, and vsftpd with implicit TLS and the
// system user "bblp". Each process takes its own loopback addresses, so two
// test runs on one machine do not meet; the system user is shared, so a lock
// file lets one FTP server at a time hold it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud_standin.hpp"
#include "lan_peer.hpp"
#include "platform.hpp"

namespace lan_servers {

// "127.A.B.{last}", A and B taken from the process id.
inline std::string loopback_ip(int last) {
    const long p = static_cast<long>(getpid());
    return "127." + std::to_string(1 + p % 250) + "." + std::to_string(1 + p / 250 % 250) + "." +
           std::to_string(last);
}

// True when `program` is an executable in one of the system's folders
// (a bare name) or at the path given.
inline bool installed(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((dir + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Waits up to five seconds for something to accept on ip:port while the
// process `pid` lives.
inline bool wait_listening(const std::string& ip, std::uint16_t port, pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (up) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Runs a program with its stdin from a file and its output to `log`.
inline bool run_with_input(const std::vector<std::string>& args, const std::string& input,
                           const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0) return false;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How a broker is set up. The defaults make a printer's broker: user "bblp"
// with the access code, a self-signed certificate for the listener's address.
struct BrokerSetup {
    std::string ip = loopback_ip(83);
    std::uint16_t port = 8883;
    std::vector<std::pair<std::string, std::string>> users;  // name, password
    std::string san;                        // default "IP:{ip}"
    const lan_peer::TestCert* issuer = nullptr;  // default: self-signed
    // A certificate to present instead of one made for the broker (a printer
    // shows one certificate on every port); `san` and `issuer` then go unused.
    const lan_peer::TestCert* cert = nullptr;
};

// mosquitto with one TLS listener, a certificate made for the run and a
// password file; stopped and cleaned up when it goes away. `problem()` is
// empty when it is up. Its log records connections and subscriptions.
class Broker {
public:
    explicit Broker(const std::string& code) : Broker(printer_setup(code)) {}

    explicit Broker(BrokerSetup setup) : setup_(std::move(setup)) {
        dir_ = scratch_.path();
        if (setup_.san.empty()) setup_.san = "IP:" + setup_.ip;
        if (!setup_.cert) cert_ = lan_peer::make_cert("printer", setup_.san, setup_.issuer);
        const lan_peer::TestCert& shown = setup_.cert ? *setup_.cert : cert_;
        if (!shown.cert || !lan_peer::write_pem(shown, file("cert.pem")) ||
            !lan_peer::write_key_pem(shown, file("key.pem"))) {
            problem_ = "could not write the test certificate";
            return;
        }
        if (setup_.issuer && !lan_peer::write_pem(*setup_.issuer, file("ca.pem"))) {
            problem_ = "could not write the test CA's certificate";
            return;
        }
        bool first = true;
        for (const auto& [user, password] : setup_.users) {
            std::vector<std::string> args{"mosquitto_passwd", "-b", file("passwd"), user, password};
            if (first) args.insert(args.begin() + 1, "-c");
            first = false;
            if (!cloud_standin::run(args, file("log"))) {
                problem_ = "mosquitto_passwd failed: " + log();
                return;
            }
        }
        // Started as root it reads its key as the user "mosquitto" unless
        // told to stay root.
        const std::string conf =
            "user root\nper_listener_settings false\nallow_anonymous false\npassword_file " + file("passwd") +
            "\npersistence false\nlog_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
            "log_type information\nlog_type subscribe\nlistener " + std::to_string(setup_.port) + " " +
            setup_.ip + "\ncertfile " + file("cert.pem") + "\nkeyfile " + file("key.pem") + "\n";
        if (!write_file(file("mosquitto.conf"), conf)) {
            problem_ = "could not write the broker's config";
            return;
        }
        pid_ = cloud_standin::spawn({"mosquitto", "-c", file("mosquitto.conf")}, file("log"));
        if (pid_ < 0) {
            problem_ = "could not start mosquitto";
            return;
        }
        if (!wait_listening(setup_.ip, setup_.port, pid_)) problem_ = "mosquitto did not start listening: " + log();
    }
    ~Broker() { stop(pid_); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    static BrokerSetup printer_setup(const std::string& code) {
        BrokerSetup setup;
        setup.users = {{"bblp", code}};
        return setup;
    }

    // Why the broker cannot be had here; empty when mosquitto and its
    // clients are installed.
    static std::string missing() {
        if (!installed("mosquitto") || !installed("mosquitto_pub") || !installed("mosquitto_sub"))
            return "mosquitto and mosquitto-clients are not installed (scripts/deps.sh installs them)";
        return "";
    }

    const std::string& ip() const { return setup_.ip; }
    std::uint16_t port() const { return setup_.port; }
    const std::string& problem() const { return problem_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string log() const {
        auto text = read_file(file("log"));
        return text ? *text : "";
    }
    // Stops the broker now; every client connection drops.
    void kill_now() {
        stop(pid_);
        pid_ = -1;
    }
    // The options of mosquitto_pub and mosquitto_sub for this broker.
    std::vector<std::string> client_args(const std::string& tool, const std::string& id, const std::string& user,
                                         const std::string& password) const {
        return {tool, "-h", setup_.ip, "-p", std::to_string(setup_.port), "--cafile",
                setup_.issuer ? file("ca.pem") : file("cert.pem"), "--insecure", "-u", user, "-P", password,
                "-i", id};
    }
    // The same as user "bblp".
    std::vector<std::string> client_args(const std::string& tool, const std::string& id,
                                         const std::string& code) const {
        return client_args(tool, id, "bblp", code);
    }
    // Waits up to five seconds for `id` to subscribe to `topic`.
    bool wait_subscribed(const std::string& id, const std::string& topic) const {
        for (int i = 0; i < 100; ++i) {
            if (log().find(id + " 0 " + topic) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    BrokerSetup setup_;
    cloud_standin::TempDir scratch_;
    std::string dir_;
    lan_peer::TestCert cert_;
    std::string problem_;
    pid_t pid_ = -1;
};

inline constexpr const char* kTestUser = "quorvane test user";

// vsftpd with implicit TLS on {ip}:990 and the system user "bblp" whose
// password is the access code; the user, the server and every file go away
// with it. Needs root; `skip()` says why it cannot run otherwise. Uploads
// land in file("home"). It presents `cert` when given, else one made for it.
class FtpServer {
public:
    explicit FtpServer(const std::string& code, std::string ip = loopback_ip(99),
                       const lan_peer::TestCert* cert = nullptr)
        : ip_(std::move(ip)) {
        if (geteuid() != 0) {
            skip_ = "port 990 and password logins need root";
            return;
        }
        if (!installed("/usr/sbin/vsftpd")) {
            skip_ = "vsftpd is not installed (scripts/deps.sh installs it)";
            return;
        }
        // One server at a time may own the user "bblp"; the lock goes with
        // the process if it dies.
        lock_fd_ = open("/tmp/quorvane-test-bblp.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        bool locked = false;
        for (int i = 0; lock_fd_ >= 0 && i < 1200 && !locked; ++i) {
            locked = flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
            if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!locked) {
            problem_ = "another test run held the user bblp for two minutes";
            return;
        }
        if (const passwd* pw = getpwnam("bblp"); pw && std::string(pw->pw_gecos) != kTestUser) {
            skip_ = "this machine has a user bblp of its own, which the test will not touch";
            return;
        }
        dir_ = scratch_.path();
        // The logged-in user must reach its home through this folder.
        chmod(dir_.c_str(), 0755);
        mkdir(file("home").c_str(), 0755);
        mkdir(file("empty").c_str(), 0755);
        if (!cert) cert_ = lan_peer::make_cert("printer", "IP:" + ip_);
        const lan_peer::TestCert& shown = cert ? *cert : cert_;
        if (!shown.cert || !lan_peer::write_pem(shown, file("cert.pem")) ||
            !lan_peer::write_key_pem(shown, file("key.pem"))) {
            problem_ = "could not write the test certificate";
            return;
        }
        if (getpwnam("bblp") == nullptr &&
            !cloud_standin::run({"useradd", "-M", "-d", file("home"), "-s", "/bin/bash", "-c", kTestUser, "bblp"},
                                file("log"))) {
            problem_ = "useradd failed: " + log();
            return;
        }
        made_user_ = true;
        // A user left behind by a run that died keeps its old home.
        if (!cloud_standin::run({"usermod", "-d", file("home"), "bblp"}, file("log")) ||
            !write_file(file("password"), "bblp:" + code + "\n") ||
            !run_with_input({"chpasswd"}, file("password"), file("log")) ||
            !cloud_standin::run({"chown", "bblp", file("home")}, file("log"))) {
            problem_ = "could not set up the user bblp: " + log();
            return;
        }
        std::remove(file("password").c_str());
        const std::string conf =
            "listen=YES\nlisten_ipv6=NO\nlisten_address=" + ip_ +
            "\nlisten_port=990\nbackground=NO\nlocal_enable=YES\nwrite_enable=YES\nanonymous_enable=NO\n"
            "ssl_enable=YES\nimplicit_ssl=YES\nrsa_cert_file=" + file("cert.pem") +
            "\nrsa_private_key_file=" + file("key.pem") +
            "\npasv_enable=YES\npasv_min_port=41000\npasv_max_port=41049\nsecure_chroot_dir=" + file("empty") +
            "\npam_service_name=vsftpd\nxferlog_enable=NO\nvsftpd_log_file=" + file("vsftpd.log") + "\n";
        if (!write_file(file("vsftpd.conf"), conf)) {
            problem_ = "could not write the server's config";
            return;
        }
        pid_ = cloud_standin::spawn({"/usr/sbin/vsftpd", file("vsftpd.conf")}, file("log"));
        if (pid_ < 0 || !wait_listening(ip_, 990, pid_)) problem_ = "vsftpd did not start listening: " + log();
    }
    ~FtpServer() {
        stop(pid_);
        if (made_user_) (void)cloud_standin::run({"userdel", "bblp"}, "/dev/null");
        if (lock_fd_ >= 0) close(lock_fd_);
    }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    const std::string& ip() const { return ip_; }
    const std::string& skip() const { return skip_; }
    const std::string& problem() const { return problem_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string log() const {
        auto text = read_file(file("log"));
        return text ? *text : "";
    }

private:
    std::string ip_;
    cloud_standin::TempDir scratch_;
    std::string dir_;
    lan_peer::TestCert cert_;
    std::string skip_;
    std::string problem_;
    bool made_user_ = false;
    int lock_fd_ = -1;
    pid_t pid_ = -1;
};

}  // namespace lan_servers
