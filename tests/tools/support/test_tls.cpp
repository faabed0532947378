/*
 * Runs openssl to make a certificate authority and a server certificate signed by it in a
 * temporary folder, then hands out the file paths. TlsFolder does all of this in its constructor
 * and deletes the folder in its destructor. The two public functions keep their folders in
 * function-local statics, so the returned references stay valid until static destruction at exit.
 */
#include "tools/support/test_tls.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/support/test_env.hpp"

namespace qv::testing {
namespace fs = std::filesystem;
namespace {

struct TlsFolder {
    TestTls tls;
    fs::path dir = make_temp_dir("qv-test-tls-");
    explicit TlsFolder(const std::string& alt_names =
                           "DNS:localhost,DNS:storage.localhost,DNS:other.localhost,IP:127.0.0.1") {
        const std::string d = dir.string() + "/";
        tls = {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
        // The names go in through -extfile because "openssl x509 -req" does not copy extensions
        // from the request by default.
        write_file(dir / "server.ext",
                   "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
        // Shared by both key-making steps; -nodes leaves the keys unencrypted, so openssl asks for
        // no passphrase.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca = {"openssl", "req", "-x509"};
        ca.insert(ca.end(), ec.begin(), ec.end());
        ca.insert(ca.end(),
                  {"-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj",
                   "/CN=Quorvel Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        std::vector<std::string> csr = {"openssl", "req", "-new"};
        csr.insert(csr.end(), ec.begin(), ec.end());
        csr.insert(csr.end(), {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj",
                               "/CN=localhost"});
        const std::vector<std::string> sign = {
            "openssl",       "x509",           "-req",   "-in",        d + "server.csr",
            "-CA",           d + "ca.pem",     "-CAkey", d + "ca.key", "-CAcreateserial",
            "-out",          d + "server.pem", "-days",  "2",          "-extfile",
            d + "server.ext"};
        // The order matters: signing reads ca.pem, ca.key and server.csr, which the first two
        // steps write.
        for (const auto& step : {ca, csr, sign}) {
            auto r = run_program(step);
            if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
        }
    }
    ~TlsFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code e;
        fs::remove_all(dir, e);
    }
};

}  // namespace

const TestTls& test_tls() {
    static TlsFolder folder;
    return folder.tls;
}

const TestTls& test_tls_for(const std::string& subject_alt_names) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<TlsFolder>> folders;
    std::lock_guard<std::mutex> hold(lock);
    // The key is the exact text, so "DNS:a,DNS:b" and "DNS:b,DNS:a" get separate authorities. If
    // construction throws, the entry stays null and the next call tries again.
    auto& folder = folders[subject_alt_names];
    if (!folder) folder = std::make_unique<TlsFolder>(subject_alt_names);
    return folder->tls;
}

}  // namespace qv::testing
