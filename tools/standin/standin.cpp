// tavo-standin: a stand-in for a TAVO platform on 127.0.0.1, over HTTPS with
// a throwaway certificate authority it makes at start. It answers the
// discovery request, serves the dedicated pages (with the account menu, the
// TAVOAlerts object, title changes, a download, a pop-up and a link outside
// the dedicated pages), and, given --update-dir, the update endpoint: the
// manifest latest.json of that folder (204 without one) and its packages
// under /updates/.
//
//   tavo-standin [--port N] [--dir DIR] [--update-dir DIR]
//
// It prints one JSON line with "base_url" and "ca_file" once it listens.
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pages.h"

namespace fs = std::filesystem;

namespace {

// Runs a program with its arguments, without a shell; true when it exits 0.
bool run(std::vector<std::string> argv) {
    // The program runs through fork and exec, not a shell, so paths from --dir reach openssl as
    // single arguments with no quoting. A failed fork returns false before any child exists.
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // execvp needs a null-terminated array of mutable char pointers. These point into the
        // child's copy of the strings, which stay alive until exec replaces the process.
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // Standard error goes to /dev/null in the child only, which hides openssl's progress
        // output. If the open fails, that output still shows.
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDERR_FILENO);
        // execvp looks up the program on PATH and returns only on failure. Then _exit(127) ends
        // the child without flushing the stdio buffers it inherited from the parent.
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // Waiting starts again when a signal interrupts waitpid, so status is read only after the
    // child has really ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal counts as failure, as does exit code 127 when openssl could not be
    // started.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_certificates(const fs::path& dir) {
    const std::string d = dir.string();
    std::ofstream(dir / "leaf.ext") << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature,keyEncipherment\n"
                                       "extendedKeyUsage=serverAuth\n";
    // Both certificates are valid for two days. -nodes leaves the keys unencrypted, so the signing
    // step can use ca.key without a passphrase.
    return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=TAVO stand-in CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"}) &&
           run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", d + "/server.key", "-out", d + "/server.csr"}) &&
           run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/leaf.ext", "-out",
                d + "/server.pem"});
}

// Reads the whole file as bytes. A missing file gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Page {
    const char* path;
    const char* title;
    bool dedicated;
};

// main registers one GET route per entry. Each page's HTML is built once, at start-up.
constexpr Page PAGES[] = {
    {"/lorvak/", "Lorvak émis", true},
    {"/lorvak/controle/", "Contrôler un fichier", true},
    {"/lorvak/alertes/", "Alertes d'intégrité", true},
    {"/bureau/app/", "Outils du bureau", true},
    {"/cloud/", "Mes fichiers", true},
    {"/login/", "Connexion", false},
    {"/inscription/", "Inscription", false},
    {"/dashboard/", "Tableau de bord", false},
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    fs::path dir;
    fs::path update_dir;
    // Every flag needs a value after it. An unknown flag, or a flag given last without a value,
    // prints usage and exits 2. atoi turns a non-numeric port into 0, which means any free port.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--update-dir" && i + 1 < argc) {
            update_dir = argv[++i];
        } else {
            std::cerr << "usage: tavo-standin [--port N] [--dir DIR] [--update-dir DIR]\n";
            return 2;
        }
    }
    // Without --dir, mkdtemp creates a new directory from the XXXXXX template, so separate runs do
    // not share certificate files.
    if (dir.empty()) {
        std::string templ = (fs::temp_directory_path() / "tavo-standin-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            return 1;
        dir = templ;
    }
    fs::create_directories(dir);
    if (!make_certificates(dir)) {
        std::cerr << "tavo-standin: could not make certificates with openssl\n";
        return 1;
    }
    httplib::SSLServer server((dir / "server.pem").c_str(), (dir / "server.key").c_str());
    if (!server.is_valid()) {
        std::cerr << "tavo-standin: TLS set-up failed\n";
        return 1;
    }

    server.Get("/mobile/setup/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"service": "tavo-web", "reachable": true, "backend_reachable": true})",
                        "application/json");
    });
    // Each lambda captures html by value, so each route keeps its own page.
    for (const auto& page : PAGES) {
        std::string html = standin::platform_page(page.path, page.title, page.dedicated);
        server.Get(page.path, [html](const httplib::Request&, httplib::Response& res) {
            res.set_content(html, "text/html; charset=utf-8");
        });
    }
    server.Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/lorvak/"); });
    server.Get("/lorvak/export/rapport-sceau.pdf",
               [](const httplib::Request&, httplib::Response& res) {
                   res.set_header("Content-Disposition", "attachment; filename=\"rapport.pdf\"");
                   res.set_content("%PDF-1.4\n% TAVO stand-in report\n%%EOF\n", "application/pdf");
               });
    // The pattern matches every path under /api/v1/apps/updates/, so all of them get the same
    // manifest. Without --update-dir, or without latest.json, the answer is 204 with no body.
    server.Get(R"(/api/v1/apps/updates/.*)",
               [update_dir](const httplib::Request&, httplib::Response& res) {
                   fs::path manifest = update_dir / "latest.json";
                   if (update_dir.empty() || !fs::exists(manifest)) {
                       res.status = 204;
                       return;
                   }
                   res.set_content(read_file(manifest), "application/json");
               });
    // A name that matches cannot contain '/', so the file is looked up directly in update_dir.
    // Anything that is not a regular file, such as "..", gets 404.
    server.Get(R"(/updates/([A-Za-z0-9._-]+))",
               [update_dir](const httplib::Request& req, httplib::Response& res) {
                   fs::path file = update_dir / req.matches[1].str();
                   if (update_dir.empty() || !fs::is_regular_file(file)) {
                       res.status = 404;
                       return;
                   }
                   res.set_content(read_file(file), "application/octet-stream");
               });

    // With port 0, bind_to_any_port picks a free port and returns it. A failed bind to a fixed
    // port becomes -1, so the single check below covers both cases.
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "tavo-standin: cannot listen on 127.0.0.1\n";
        return 1;
    }
    // The ready line is written and flushed only after the bind succeeds, so a reader can connect
    // as soon as it sees the line. ca_file is the CA that clients must trust.
    nlohmann::json ready = {{"base_url", "https://127.0.0.1:" + std::to_string(port) + "/"},
                            {"ca_file", (dir / "ca.pem").string()}};
    std::cout << ready.dump() << std::endl;
    // Blocks here, serving on the socket bound above.
    server.listen_after_bind();
    return 0;
}
