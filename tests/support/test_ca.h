#pragma once

// Throwaway certificate authorities for loopback HTTPS tests, made with the
// `openssl` command: a CA, and leaf certificates signed by it. Nothing here is
// ever trusted by the system; tests hand ca_file() to the code under test
// through its extra-CA seam.
//
// Failures (no openssl, a command that fails) throw std::runtime_error with
// the command's output, which GoogleTest reports as a test failure.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::test {

struct CertFiles {
    std::filesystem::path cert_file;  // PEM certificate
    std::filesystem::path key_file;   // PEM private key, unencrypted
};

class TestCa {
public:
    // Makes the CA and a leaf for 127.0.0.1, ::1 and localhost in `dir` (which must exist).
    static TestCa create(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return m_dir; }
    const std::filesystem::path& ca_file() const { return m_ca.cert_file; }
    const std::filesystem::path& ca_key_file() const { return m_ca.key_file; }
    // The loopback leaf.
    const std::filesystem::path& cert_file() const { return m_leaf.cert_file; }
    const std::filesystem::path& key_file() const { return m_leaf.key_file; }
    const CertFiles& leaf() const { return m_leaf; }

    // Another leaf signed by this CA, for the given DNS names and IP addresses.
    // `stem` names its files in dir() and must differ between calls.
    CertFiles issue(std::string_view stem, const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses = {}) const;
    // A leaf signed by this CA that names only `host` (a DNS name), so a
    // loopback server presenting it fails host-name verification.
    CertFiles leaf_for_host(std::string_view host) const;

    // A self-signed certificate for 127.0.0.1, ::1 and localhost that no CA vouches for.
    static CertFiles self_signed(const std::filesystem::path& dir,
                                 std::string_view stem = "self-signed");

private:
    std::filesystem::path m_dir;
    CertFiles m_ca;
    CertFiles m_leaf;
};

}  // namespace tavo::test
