#pragma once
// A throw-away certificate authority and a server certificate it signed for
// "localhost", "storage.localhost", "other.localhost" and 127.0.0.1, made once per test program with openssl. Fakes
// of HTTPS peers serve the certificate; the client under test trusts the CA
// through its CA-file setting, never by turning verification off.
#include <filesystem>
#include <string>

namespace qv::testing {

struct TestTls {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
const TestTls& test_tls();
// A CA and server certificate of their own for other names, given in
// openssl's subjectAltName form ("IP:127.60.0.1,DNS:mail.localhost").
const TestTls& test_tls_for(const std::string& subject_alt_names);

}  // namespace qv::testing
