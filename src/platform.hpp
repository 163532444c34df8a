// The operating-system services the program needs, in one place: the per-user
// folder, the temporary work folder, whole-file reads and writes, console
// line input, loopback sockets and opening the browser. Everything above this
// module is free of POSIX calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

// The per-user folder's path without touching the disk: $XDG_CONFIG_HOME
// when it is absolute, else a non-empty $HOME plus "/.config"; then
// "/quorvane". None when neither gives a folder.
std::optional<std::string> user_state_path();

// The folder of user_state_path(), created with mode 0700 when missing.
Result<std::string> user_state_dir();

// A per-user temporary folder ($TMPDIR or /tmp, plus "quorvane-<uid>"), mode
// 0700 and owned by us; `name` is created below it when not empty.
Result<std::string> temp_work_dir(std::string_view name);

// Reads a whole file. The error is the system's description with its number.
Result<std::string> read_file(const std::string& path);

// A file open for reading, closed when the value goes away. Movable only.
struct InputFile {
    int fd = -1;

    InputFile() = default;
    explicit InputFile(int f) : fd(f) {}
    InputFile(InputFile&& o) noexcept : fd(o.fd) { o.fd = -1; }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Hands the descriptor over to the caller, who then closes it.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Opens a file for reading. The error is the system's description with its
// number.
Result<InputFile> open_input_file(const std::string& path);

// One read request of up to `n` bytes (retried only when interrupted); 0 at
// the end of the file.
Result<std::size_t> read_some(InputFile& f, void* buf, std::size_t n);

// The current size of an open file in bytes.
Result<std::uint64_t> input_file_size(const InputFile& f);

// Asks the system to back the memory [p, p + n) with large pages before it is
// first touched, which makes filling big buffers far cheaper. A hint only.
void advise_large_pages(void* p, std::size_t n);

// Writes a whole file (created or truncated).
Status write_file(const std::string& path, std::string_view bytes);

// How many files RemoveOnSignal guards at once; a file beyond that is written
// all the same, unguarded.
constexpr std::size_t kMaxRemoveOnSignal = 128;

// While it lives and is not released, the file at `path` is removed should
// SIGINT or SIGTERM end the process; the signal then ends it as it would
// have. For files written under a temporary name. The handler is put in
// place on first use, only where the signal has its default action.
// Thread-safe; a path of PATH_MAX bytes or more, or beyond
// kMaxRemoveOnSignal at once, goes unguarded. Movable only.
class RemoveOnSignal {
public:
    RemoveOnSignal() = default;
    explicit RemoveOnSignal(const std::string& path);
    RemoveOnSignal(RemoveOnSignal&& o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
    RemoveOnSignal& operator=(RemoveOnSignal&& o) noexcept;
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
    ~RemoveOnSignal() { release(); }

    // Stops guarding the path: it has its real name now, or is gone.
    void release();
    bool guarding() const { return slot_ >= 0; }

private:
    int slot_ = -1;
};

// Writes through a new temporary file beside `path` (never through a link
// found at its name), renamed over `path`, so an interrupted write loses
// nothing and SIGINT or SIGTERM leaves no temporary file; `secret` files get
// mode 0600, others keep the mode of the file they replace.
Status write_file_atomic(const std::string& path, std::string_view bytes, bool secret);

// A user's output: written whole through write_file_atomic when `path` is a
// file or new, through a link to the file it names, and straight into a
// device, pipe or socket, which a rename would replace.
Status write_output_file(const std::string& path, std::string_view bytes);

// A private file (mode 0600) being written under a temporary name in its
// folder; commit_private_file gives it its name, and one dropped before that,
// or cut off by SIGINT or SIGTERM, is removed. Movable only.
struct PrivateFileDraft {
    int fd = -1;
    std::string temp_path;
    RemoveOnSignal guard;

    PrivateFileDraft() = default;
    PrivateFileDraft(PrivateFileDraft&& o) noexcept;
    PrivateFileDraft& operator=(PrivateFileDraft&& o) noexcept;
    PrivateFileDraft(const PrivateFileDraft&) = delete;
    PrivateFileDraft& operator=(const PrivateFileDraft&) = delete;
    ~PrivateFileDraft();
};

// Starts a draft in `dir`, for a file whose name is not known yet.
Result<PrivateFileDraft> start_private_file(const std::string& dir);
// Appends bytes to the draft.
Status append_private_file(PrivateFileDraft& draft, std::string_view bytes);
// Closes the draft and renames it over `path` (a link there is replaced, not
// followed); on failure the draft is removed.
Status commit_private_file(PrivateFileDraft& draft, const std::string& path);

// One line from `in` without its line end ("\n", or "\r\n"); the end of
// input gives an empty line, a failed read the system's error text. `out` is
// flushed first, so a prompt without a line end shows. With `hidden` and a
// terminal on `in`, the typed characters are not echoed (echo comes back
// however the call ends) and the line end the user typed goes to `out`.
Result<std::string> read_console_line(std::FILE* in, std::FILE* out, bool hidden);

// One line from standard input without its line end, or none at the end of
// input; fails only when reading fails.
Result<std::optional<std::string>> read_console_reply();

// True when the environment variable is set, whatever its value.
bool env_is_set(const char* name);

// True when something (a file, a folder, ...) exists at the path.
bool path_exists(const std::string& path);

// True when both paths name one existing file (same device and inode), so
// links and differently spelt paths to one file compare equal.
bool same_file(const std::string& a, const std::string& b);

// A connected or listening socket, closed when the value goes away. Movable
// only.
struct Socket {
    int fd = -1;

    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
};

// A TCP socket listening on 127.0.0.1 and the port it really bound (port 0
// asks the system for a free one).
struct Listener {
    Socket socket;
    std::uint16_t port = 0;
};

// Binds and listens on 127.0.0.1 with SO_REUSEADDR; the error is the last
// failure's text.
Result<Listener> listen_loopback(std::uint16_t port, int backlog);

// Waits for the next connection.
Result<Socket> accept_connection(const Listener& listener);

// Makes a receive or send that waits longer than `ms` milliseconds fail.
Status set_socket_timeouts(const Socket& s, int ms);

// One receive of up to `n` bytes (retried only when interrupted); 0 when the
// peer has finished sending.
Result<std::size_t> socket_read(const Socket& s, char* buf, std::size_t n);

// One receive like socket_read, but waiting at most `ms` milliseconds for
// bytes to arrive; then it fails with the system's time-out text.
Result<std::size_t> socket_read_within(const Socket& s, char* buf, std::size_t n, int ms);

// Ends both directions of a socket that another thread may be using: its
// reads see the end of the input, its writes fail. The descriptor stays
// open for its owner to close.
void interrupt_socket(int fd);

// Sends all bytes by `deadline`; a closed peer is an error, never a signal,
// and a peer that takes the bytes slowly fails it with the system's time-out
// text once the deadline passes.
Status socket_write_by(const Socket& s, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// A write to a closed pipe or socket then fails instead of ending the process.
void ignore_broken_pipes();

// The heap grows and shrinks in steps of kHeapReserveBytes rather than the
// allocator's default 128 KiB. Slicing frees and takes back blocks of a few
// hundred KiB thousands of times (the clipping library's edge tables): with
// the default, each such block goes back to the system and comes back page
// by page, and on a virtual machine those page faults cost more than the
// geometry. A process that slices calls this once, before slicing.
inline constexpr std::size_t kHeapReserveBytes = std::size_t{16} << 20;
void keep_heap_reserve();

// Starts "xdg-open URL" without a shell and without waiting for it; the child
// is reaped in the background. A failure to start it is ignored.
void open_in_browser(const std::string& url);
