/*
 * Builds throwaway certificates by running the openssl command line. create() makes a self-signed
 * CA, then issues the loopback leaf through issue(), which generates a key and CSR, writes an
 * extension file and signs the CSR with the CA key. Each openssl run sends its combined output to
 * a log file in the target directory, and that log is read back into the exception when the
 * command fails. self_signed() makes a certificate that no CA signs.
 */
#include "support/test_ca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavo::test {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `openssl args...` with its output in `log`; throws with that output on failure.
void openssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
    // argv needs mutable char pointers that stay valid during the spawn: argv_text owns the
    // strings, and argv ends with the null pointer that exec-style calls require.
    std::vector<std::string> argv_text{"openssl"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin from /dev/null keeps openssl from waiting for input; stdout goes to the log and stderr
    // is duplicated onto it, so one file holds both.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawnp searches PATH for openssl and returns an error number instead of setting errno,
    // hence strerror(spawned).
    int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error(std::string("cannot run openssl: ") + std::strerror(spawned));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death or any nonzero exit counts as failure; the message lists the arguments
    // separated by spaces, then the log.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const auto& arg : argv_text)
            command += arg + " ";
        throw std::runtime_error("openssl failed: " + command + "\n" + read_file(log));
    }
}

// -nodes leaves the private key unencrypted, so tests can load it without a passphrase.
std::vector<std::string> new_key(const std::filesystem::path& key_file) {
    // P-256 keys: quick to make, accepted everywhere.
    return {"-newkey", "ec",      "-pkeyopt",       "ec_paramgen_curve:prime256v1",
            "-nodes",  "-keyout", key_file.string()};
}

std::string serial() {
    // The counter is shared by all calls, so two serials drawn with the same random value still
    // differ: random()=5 on the first call gives (5 << 16) + 1 = 327681.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return std::to_string((static_cast<unsigned long long>(random()) << 16) + ++counter);
}

std::string subject_alt_names(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) {
    std::string names;
    for (const auto& name : dns_names)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ip_addresses)
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    return names;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

const std::vector<std::string> LOOPBACK_NAMES{"localhost"};
const std::vector<std::string> LOOPBACK_IPS{"127.0.0.1", "::1"};

}  // namespace

TestCa TestCa::create(const std::filesystem::path& dir) {
    TestCa ca;
    ca.m_dir = dir;
    ca.m_ca = {dir / "ca.pem", dir / "ca.key"};
    auto args = std::vector<std::string>{"req", "-x509"};
    auto key = new_key(ca.m_ca.key_file);
    args.insert(args.end(), key.begin(), key.end());
    args.insert(args.end(), {"-out", ca.m_ca.cert_file.string(), "-days", "7", "-subj",
                             "/CN=TAVO Lorvak throwaway test CA", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(args, dir / "openssl-ca.log");
    ca.m_leaf = ca.issue("loopback", LOOPBACK_NAMES, LOOPBACK_IPS);
    return ca;
}

CertFiles TestCa::issue(std::string_view stem, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses) const {
    const std::string name(stem);
    CertFiles leaf{m_dir / (name + ".pem"), m_dir / (name + ".key")};
    auto csr = m_dir / (name + ".csr");
    auto extensions = m_dir / (name + ".ext");
    auto log = m_dir / ("openssl-" + name + ".log");

    auto args = std::vector<std::string>{"req"};
    auto key = new_key(leaf.key_file);
    args.insert(args.end(), key.begin(), key.end());
    // Callers must pass at least one DNS name or IP address, because front() is called on one of
    // the two lists.
    std::string common_name = !dns_names.empty() ? dns_names.front() : ip_addresses.front();
    args.insert(args.end(), {"-out", csr.string(), "-subj", "/CN=" + common_name});
    openssl(args, log);

    // The CSR carries only the CN; the leaf's constraints, usages and SANs come from this file,
    // which is passed to x509 -req through -extfile.
    write_file(extensions,
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectKeyIdentifier=hash\n"
               "authorityKeyIdentifier=keyid\n"
               "subjectAltName=" +
                   subject_alt_names(dns_names, ip_addresses) + "\n");
    // Key generation and signing share one log, which is truncated on each run, so a failure
    // report shows only the failing step.
    openssl({"x509", "-req", "-in", csr.string(), "-CA", m_ca.cert_file.string(), "-CAkey",
             m_ca.key_file.string(), "-set_serial", serial(), "-days", "7", "-extfile",
             extensions.string(), "-out", leaf.cert_file.string()},
            log);
    return leaf;
}

CertFiles TestCa::leaf_for_host(std::string_view host) const {
    // Names only a DNS SAN for host and no IP addresses; the host-<name> stem keeps its files
    // apart from other leaves.
    return issue("host-" + std::string(host), {std::string(host)});
}

CertFiles TestCa::self_signed(const std::filesystem::path& dir, std::string_view stem) {
    const std::string name(stem);
    CertFiles cert{dir / (name + ".pem"), dir / (name + ".key")};
    auto args = std::vector<std::string>{"req", "-x509"};
    auto key = new_key(cert.key_file);
    args.insert(args.end(), key.begin(), key.end());
    args.insert(args.end(),
                {"-out", cert.cert_file.string(), "-days", "7", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=" + subject_alt_names(LOOPBACK_NAMES, LOOPBACK_IPS)});
    openssl(args, dir / ("openssl-" + name + ".log"));
    return cert;
}

}  // namespace tavo::test
