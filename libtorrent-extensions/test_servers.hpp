// Servers of a test's own on free loopback ports, stopped by their pid: Debian's lighttpd over a
// folder, and our scripted servers under tests/.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

// POSIX leaves this declaration to the program; posix_spawnp needs it to pass the environment on.
extern char** environ;

namespace lt_ext::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp writes the chosen name over the X's, so it needs a string of its own to change. An empty
// result means that no folder could be made.
inline std::string make_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "webpeer-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return made == nullptr ? std::string() : std::string(made);
}

// Binding to port 0 makes the system choose a port, which getsockname then reads back. The socket
// is closed so that the server can bind the same port.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A completed connection is the sign that a server is listening; nothing is sent over it.
inline bool port_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return up;
}

// A server process of the test's own, stopped by its pid.
class server_process {
public:
    server_process(std::vector<std::string> arguments, int port, std::string const& output = std::string()) {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            // These pointers lead into arguments, which as a by-value parameter lives until the
            // constructor ends, after the spawn has used them.
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Without an output file the child shares the test's own standard output and error.
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A client that hangs up early makes Python print a trace: kept beside the output.
            posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        port_ = port;
    }
    // The wait collects the child and returns only once it has ended, so after a reset() its port
    // no longer answers, which the tests of failed uploads depend on. The check on pid_ matters
    // because kill with -1 would signal every process it may.
    ~server_process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool wait_until_up() {
        // About ten seconds at most: 1000 tries with 10 ms between them. While port_ is 0 no
        // connection is tried.
        for (int i = 0; i < 1000; ++i) {
            if (port_ > 0 && port_answers(port_)) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void set_port(int port) { port_ = port; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

inline std::string lighttpd_path() {
    for (char const* path : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd"}) {
        if (fs::exists(path)) {
            return path;
        }
    }
    return std::string();
}

inline std::unique_ptr<server_process> start_lighttpd(std::string const& root, int* port) {
    *port = free_port();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // lighttpd reads it. The folder "www" under root is the caller's to make.
    std::ofstream(root + "/lighttpd.conf") << "server.document-root = \"" << root << "/www\"\n"
                                           << "server.bind = \"127.0.0.1\"\nserver.port = " << *port << "\n"
                                           << "server.errorlog = \"" << root << "/lighttpd-error.log\"\n";
    // -D keeps lighttpd in the foreground; as a daemon it would leave the pid that the destructor
    // signals.
    auto server = std::make_unique<server_process>(
        std::vector<std::string>{lighttpd_path(), "-D", "-f", root + "/lighttpd.conf"}, *port);
    return server->wait_until_up() ? std::move(server) : nullptr;
}

// A scripted server of ours that prints "PORT <n>" first; its output goes to output.
inline std::unique_ptr<server_process> start_script(std::vector<std::string> arguments, std::string const& output,
                                                    int* port) {
    arguments.insert(arguments.begin(), "python3");
    // The port isn't known yet, so 0 is passed and set_port follows once the script has printed
    // it.
    auto server = std::make_unique<server_process>(std::move(arguments), 0, output);
    for (int i = 0; i < 1000; ++i) {
        // Opened anew on each pass, because the file may not exist yet or may still be empty.
        std::ifstream in(output);
        std::string word;
        if (in >> word >> *port && word == "PORT") {
            server->set_port(*port);
            return server->wait_until_up() ? std::move(server) : nullptr;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Returning here destroys server, which also stops a script that never named its port.
    return nullptr;
}

// Appends by length, so an encrypted body with zero bytes in it arrives whole.
inline size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The transfer's result isn't checked: if the server can't be reached, the body is simply empty,
// and the caller's comparison fails on that.
inline std::string http_get(std::string const& url) {
    std::string body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return body;
}

}  // namespace lt_ext::testing
