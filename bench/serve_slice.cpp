// Slices through the server: a torus of about 100k triangles is uploaded
// once, then sliced by one request alone and by ten requests sent at once,
// each on its own connection (the server slices them side by side). Prints
// the time of the single request and the total time of the ten.
//
//   bench_serve_slice [triangles] [requests]   (default 100000 10)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "json.hpp"
#include "mesh.hpp"
#include "platform.hpp"
#include "profile.hpp"
#include "server.hpp"

namespace {

// One request on its own connection; the whole answer, headers included.
std::string round_trip(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
    std::string raw = round_trip(port, "POST " + target + " HTTP/1.1\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    std::size_t head = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 200 OK", 0) != 0 || head == std::string::npos) {
        std::fprintf(stderr, "request failed: %s\n", raw.substr(0, 300).c_str());
        std::exit(1);
    }
    return raw.substr(head + 4);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t triangles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;

    char tmpl[] = "/tmp/quorvane-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/web");
    std::filesystem::create_directories(dir + "/work");
    if (!write_file(dir + "/web/index.html", "bench")) return 1;
    auto opened = open_server(make_default_config(), 0, dir + "/web");
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    ServerState& state = **opened;
    state.work_dir = dir + "/work";
    std::thread([&state] { accept_connections(state); }).detach();

    const Mesh torus = make_torus(triangles, 30, 10);  // 80 mm across, 20 mm tall
    auto reply = parse_json(post(state.port, "/api/upload?name=torus.stl", write_binary_stl(torus.triangles)));
    const std::string id = json_member(*reply, "id")->text;
    const std::string body = "{\"id\":\"" + id + "\",\"ext\":\"stl\",\"name\":\"torus\"}";

    auto t0 = std::chrono::steady_clock::now();
    post(state.port, "/api/slice", body);
    const double one = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < requests; ++i)
        clients.emplace_back([&] { post(state.port, "/api/slice", body); });
    for (std::thread& t : clients) t.join();
    const double all = seconds_since(t0);

    std::printf("triangles  %zu\n", torus.triangles.size());
    std::printf("one slice request          %8.3f s\n", one);
    std::printf("%zu parallel slice requests %8.3f s total (%.2fx one request, %u hardware threads)\n", requests,
                all, all / one, std::thread::hardware_concurrency());
    std::filesystem::remove_all(dir);
    // The server's threads are detached and never end; leave without
    // waiting for them.
    std::fflush(stdout);
    std::_Exit(0);
}
