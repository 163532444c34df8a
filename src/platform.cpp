// Linux implementations of the platform services; see platform.hpp.
#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "text.hpp"

extern char** environ;

namespace {

Status make_private_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(path + ": " + os_error_text(errno));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail(path + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(path + ": not a folder");
    if (st.st_uid != geteuid()) return fail(path + ": owned by another user");
    // A folder of ours left open to others is closed again.
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return fail(path + ": " + os_error_text(errno));
    return {};
}

Status make_dirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(part + ": " + os_error_text(errno));
    }
    return {};
}

Status write_fd(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The terminal settings to put back if a signal ends the process while echo
// is off. A signal handler can reach only such process-wide state; it is set
// only while one hidden read runs.
termios g_echo_saved{};
volatile sig_atomic_t g_echo_fd = -1;

extern "C" void restore_echo_and_reraise(int sig) {
    if (g_echo_fd >= 0) tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Turns echo off on a terminal for as long as it lives; Ctrl-C, a hang-up or
// a termination during that time puts echo back before the process ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &old_) != 0) {
            fd_ = -1;
            return;
        }
        g_echo_saved = old_;
        g_echo_fd = fd_;
        for (int sig : kSignals) previous_[index(sig)] = std::signal(sig, restore_echo_and_reraise);
        termios quiet = old_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(fd_, TCSANOW, &quiet) != 0) {
            restore_handlers();
            fd_ = -1;
        }
    }
    ~EchoOff() {
        if (fd_ < 0) return;
        tcsetattr(fd_, TCSANOW, &old_);
        restore_handlers();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return fd_ >= 0; }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static std::size_t index(int sig) {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            if (kSignals[i] == sig) return i;
        return 0;
    }
    void restore_handlers() {
        for (int sig : kSignals) {
            auto prev = previous_[index(sig)];
            std::signal(sig, prev == SIG_ERR ? SIG_DFL : prev);
        }
        g_echo_fd = -1;
    }
    int fd_;
    termios old_{};
    void (*previous_[std::size(kSignals)])(int) = {};
};

// Files being written under a temporary name, removed should SIGINT or
// SIGTERM end the process before they get their real name. The signal
// handler may read only what is complete while other threads (the server's)
// claim and release slots, so each slot goes free -> filling -> armed under
// one atomic state, and the handler takes a slot armed -> removing before it
// reads the path. A slot being removed is never claimed again: the process
// is ending.
enum CleanupState : int { kSlotFree, kSlotFilling, kSlotArmed, kSlotRemoving };

struct CleanupSlot {
    std::atomic<int> state{kSlotFree};
    char path[PATH_MAX];
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

CleanupSlot g_cleanup[kMaxRemoveOnSignal];

extern "C" void remove_temporaries_and_reraise(int sig) {
    const int saved = errno;
    for (CleanupSlot& slot : g_cleanup) {
        int armed = kSlotArmed;
        if (slot.state.compare_exchange_strong(armed, kSlotRemoving)) ::unlink(slot.path);
    }
    // Installed only over the default action: put it back and let the
    // signal end the process as it would have.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = saved;
    std::raise(sig);
}

// Puts the handler in place for SIGINT and SIGTERM, once, where the signal
// still has its default action: a signal the process ignores stays ignored
// and a handler of someone else's stays.
void install_cleanup_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) != 0) continue;
            if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = remove_temporaries_and_reraise;
            sigemptyset(&ours.sa_mask);
            sigaddset(&ours.sa_mask, SIGINT);
            sigaddset(&ours.sa_mask, SIGTERM);
            ours.sa_flags = SA_RESTART;
            ::sigaction(sig, &ours, nullptr);
        }
    });
}

// 16 hex digits from the system's random source (a counter and the clock
// where it fails), for temporary names nobody can guess.
std::string random_suffix() {
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        static std::atomic<std::uint64_t> counter{0};
        v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (++counter * 0x9E3779B97F4A7C15ull);
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return out;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
    if (path.empty() || path.size() >= PATH_MAX) return;
    install_cleanup_handler();
    for (std::size_t i = 0; i < kMaxRemoveOnSignal; ++i) {
        CleanupSlot& slot = g_cleanup[i];
        int free = kSlotFree;
        if (!slot.state.compare_exchange_strong(free, kSlotFilling)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.state.store(kSlotArmed);
        slot_ = static_cast<int>(i);
        return;
    }
}

RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&& o) noexcept {
    if (this != &o) {
        release();
        slot_ = o.slot_;
        o.slot_ = -1;
    }
    return *this;
}

void RemoveOnSignal::release() {
    if (slot_ < 0) return;
    int armed = kSlotArmed;
    // Fails only when a signal handler has taken the slot: the process is
    // ending, and the slot stays with it.
    g_cleanup[slot_].state.compare_exchange_strong(armed, kSlotFree);
    slot_ = -1;
}

std::optional<std::string> user_state_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/quorvane";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/quorvane";
    return std::nullopt;
}

Result<std::string> user_state_dir() {
    auto dir = user_state_path();
    if (!dir) return fail("cannot find the per-user folder: HOME is not set");
    std::string base = dir->substr(0, dir->size() - std::string_view("/quorvane").size());
    if (auto s = make_dirs(base); !s) return s.take_error();
    if (auto s = make_private_dir(*dir); !s) return s.take_error();
    return *dir;
}

Result<std::string> temp_work_dir(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp == '/') ? tmp : "/tmp";
    dir += "/quorvane-" + std::to_string(geteuid());
    if (auto s = make_private_dir(dir); !s) return s.take_error();
    if (!name.empty()) {
        dir += "/";
        dir += name;
        if (auto s = make_private_dir(dir); !s) return s.take_error();
    }
    return dir;
}

Result<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string out;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(os_error_text(EISDIR));
    }
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

InputFile::~InputFile() {
    if (fd >= 0) ::close(fd);
}

Result<InputFile> open_input_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    InputFile file(fd);
    // Linux opens a folder for reading; say what a read would say.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    return file;
}

Result<std::size_t> read_some(InputFile& f, void* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(f.fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<std::uint64_t> input_file_size(const InputFile& f) {
    struct stat st;
    if (fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

void advise_large_pages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
    // Only whole 2 MiB pages inside the range can be backed that way.
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

Status write_file(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    Status s = write_fd(fd, bytes);
    if (::close(fd) != 0 && s.ok()) return fail(os_error_text(errno));
    return s;
}

Status write_file_atomic(const std::string& path, std::string_view bytes, bool secret) {
    // The temporary file is always a new one (O_EXCL, and O_NOFOLLOW for good
    // measure): in a shared folder a link planted at its name would otherwise
    // be written through. The name "<path>.tmp<pid>" comes first; when it is
    // taken (a planted link, a leftover, another thread's write) a random
    // suffix is drawn. It is removed should SIGINT or SIGTERM end the
    // process before the rename.
    const std::string first = path + ".tmp" + std::to_string(getpid());
    std::string tmp = first;
    RemoveOnSignal guard;
    int fd = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (attempt > 0) tmp = first + "." + random_suffix();
        guard = RemoveOnSignal(tmp);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return fail(os_error_text(errno));
    // The umask may have narrowed the mode; a replaced file keeps its own.
    struct stat old;
    if (secret) fchmod(fd, 0600);
    else if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
    Status s = write_fd(fd, bytes);
    if (s && fsync(fd) != 0) s = fail(os_error_text(errno));
    if (::close(fd) != 0 && s) s = fail(os_error_text(errno));
    if (s && std::rename(tmp.c_str(), path.c_str()) != 0) s = fail(os_error_text(errno));
    if (!s) ::unlink(tmp.c_str());
    return s;
}

Status write_output_file(const std::string& path, std::string_view bytes) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return write_file(path, bytes);
    struct stat link;
    if (exists && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* target = ::realpath(path.c_str(), nullptr)) {
            const std::string resolved = target;
            std::free(target);
            return write_file_atomic(resolved, bytes, false);
        }
    }
    return write_file_atomic(path, bytes, false);
}

PrivateFileDraft::PrivateFileDraft(PrivateFileDraft&& o) noexcept
    : fd(o.fd), temp_path(std::move(o.temp_path)), guard(std::move(o.guard)) {
    o.fd = -1;
    o.temp_path.clear();
}

namespace {

void discard_draft(int& fd, std::string& temp_path, RemoveOnSignal& guard) {
    if (fd >= 0) ::close(fd);
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    guard.release();
    fd = -1;
    temp_path.clear();
}

}  // namespace

PrivateFileDraft& PrivateFileDraft::operator=(PrivateFileDraft&& o) noexcept {
    if (this != &o) {
        discard_draft(fd, temp_path, guard);
        fd = o.fd;
        temp_path = std::move(o.temp_path);
        guard = std::move(o.guard);
        o.fd = -1;
        o.temp_path.clear();
    }
    return *this;
}

PrivateFileDraft::~PrivateFileDraft() { discard_draft(fd, temp_path, guard); }

Result<PrivateFileDraft> start_private_file(const std::string& dir) {
    PrivateFileDraft draft;
    std::string tmp = dir + "/draft.XXXXXX";
    draft.fd = ::mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW);
    if (draft.fd < 0) return fail(os_error_text(errno));
    // Armed only once the name exists: mkostemp makes it up as it opens.
    draft.guard = RemoveOnSignal(tmp);
    draft.temp_path = std::move(tmp);
    return draft;
}

Status append_private_file(PrivateFileDraft& draft, std::string_view bytes) {
    if (draft.fd < 0) return fail(os_error_text(EBADF));
    return write_fd(draft.fd, bytes);
}

Status commit_private_file(PrivateFileDraft& draft, const std::string& path) {
    if (draft.fd < 0) return fail(os_error_text(EBADF));
    const int fd = draft.fd;
    draft.fd = -1;
    Status s;
    if (::close(fd) != 0) s = fail(os_error_text(errno));
    if (s && std::rename(draft.temp_path.c_str(), path.c_str()) != 0) s = fail(os_error_text(errno));
    // Renamed, the temporary name is gone; otherwise the destructor removes it.
    if (s) {
        draft.temp_path.clear();
        draft.guard.release();
    }
    return s;
}

Result<std::string> read_console_line(std::FILE* in, std::FILE* out, bool hidden) {
    std::fflush(out);
    int fd = fileno(in);
    std::optional<EchoOff> quiet;
    if (hidden && fd >= 0 && isatty(fd)) quiet.emplace(fd);
    char* buf = nullptr;
    std::size_t cap = 0;
    errno = 0;
    ssize_t n = getline(&buf, &cap, in);
    int err = errno;
    std::string line;
    if (n > 0) line.assign(buf, static_cast<std::size_t>(n));
    // A hidden line is a secret: leave no copy of it in freed memory.
    if (buf && hidden) explicit_bzero(buf, cap);
    std::free(buf);
    if (quiet && quiet->active()) {
        quiet.reset();
        std::fputs("\n", out);
        std::fflush(out);
    }
    if (n < 0 && std::ferror(in)) {
        std::clearerr(in);
        return fail(os_error_text(err != 0 ? err : EIO));
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Result<std::optional<std::string>> read_console_reply() {
    std::string line;
    errno = 0;
    if (!std::getline(std::cin, line)) {
        // std::cin reads through stdin, whose error flag tells a failed read
        // from the end of input.
        if (std::ferror(stdin)) {
            int err = errno != 0 ? errno : EIO;
            std::clearerr(stdin);
            return fail(os_error_text(err));
        }
        return std::optional<std::string>();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

Socket::~Socket() {
    if (fd >= 0) ::close(fd);
}

Result<Listener> listen_loopback(std::uint16_t port, int backlog) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); rc != 0)
        return fail(gai_strerror(rc));
    std::string last = "could not resolve to any addresses";
    Result<Listener> out = fail(last);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Close-on-exec, so the browser we start never holds the port.
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (s.fd < 0) {
            last = os_error_text(errno);
            continue;
        }
        int on = 1;
        setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(s.fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.fd, backlog) != 0) {
            last = os_error_text(errno);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            last = os_error_text(errno);
            continue;
        }
        Listener l;
        l.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        l.socket = std::move(s);
        out = std::move(l);
        break;
    }
    freeaddrinfo(found);
    if (!out) return fail(last);
    return out;
}

Result<Socket> accept_connection(const Listener& listener) {
    for (;;) {
        int fd = ::accept4(listener.socket.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Status set_socket_timeouts(const Socket& s, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<std::size_t> socket_read(const Socket& s, char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::recv(s.fd, buf, n, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<std::size_t> socket_read_within(const Socket& s, char* buf, std::size_t n, int ms) {
    for (;;) {
        if (ms <= 0) return fail(os_error_text(EAGAIN));
        pollfd p{s.fd, POLLIN, 0};
        const auto start = std::chrono::steady_clock::now();
        const int ready = ::poll(&p, 1, ms);
        if (ready > 0) break;
        if (ready == 0) return fail(os_error_text(EAGAIN));
        if (errno != EINTR) return fail(os_error_text(errno));
        ms -= static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
    }
    return socket_read(s, buf, n);
}

void interrupt_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

Status socket_write_by(const Socket& s, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return fail(os_error_text(EAGAIN));
        pollfd p{s.fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
        if (ready <= 0) continue;
        ssize_t n = ::send(s.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void keep_heap_reserve() {
#ifdef M_TOP_PAD
    mallopt(M_TOP_PAD, static_cast<int>(kHeapReserveBytes));
#endif
}

void open_in_browser(const std::string& url) {
    std::string program = "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // The server ignores SIGPIPE and SIGXFSZ; the browser must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return;
    // xdg-open may stay until the browser ends, so it is reaped off the
    // caller's thread; without a thread it is left to the process's end.
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}
