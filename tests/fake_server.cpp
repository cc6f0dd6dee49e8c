/*
 * Makes test TLS material with OpenSSL: a self-signed CA and a server certificate signed by it,
 * written as three PEM files, plus a loopback port that refuses connections. Key and Cert own
 * their OpenSSL objects, so an exception thrown midway frees whatever was made. fill sets the
 * fields both certificates share, add_extension attaches named extensions with the CA as issuer,
 * and write_pem writes each file. Every failure ends in a runtime_error thrown through fail.
 */
#include "fake_server.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace temdix::test {
namespace {

// Every OpenSSL or file failure here becomes a runtime_error prefixed "test TLS: ".
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test TLS: ") + what); }

// A fresh P-256 key per object; construction throws if generation fails.
struct Key {
    EVP_PKEY* p = EVP_EC_gen("P-256");
    Key() {
        if (!p) fail("key");
    }
    ~Key() { EVP_PKEY_free(p); }
};

struct Cert {
    X509* x = X509_new();
    ~Cert() { X509_free(x); }
};

// The context names issuer and subject so that "hash" and "keyid" can be worked out from the keys.
// X509_add_ext adds a copy, so the local extension is freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) fail("extension");
    X509_EXTENSION_free(ext);
}

// Version 2 is zero-based and means X.509 v3, which extensions need. Validity starts an hour back
// so small clock differences still accept the certificate, and it lasts 30 days.
void fill(Cert& c, const char* common_name, long serial, EVP_PKEY* key) {
    ASN1_INTEGER_set(X509_get_serialNumber(c.x), serial);
    X509_set_version(c.x, 2);
    X509_gmtime_adj(X509_getm_notBefore(c.x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.x), 3600L * 24 * 30);
    X509_NAME* name = X509_get_subject_name(c.x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_pubkey(c.x, key);
}

// The file is closed before a failed write throws, so no handle is left open.
void write_pem(const std::filesystem::path& path, auto writer) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail("file");
    const bool ok = writer(f);
    std::fclose(f);
    if (!ok) fail("pem");
}

}  // namespace

// The CA's subject key identifier is added before the server's authority key identifier, which
// copies it. Extensions go in before signing, because the signature covers them.
TlsFiles make_tls_files(const std::filesystem::path& dir, const std::string& hosts) {
    Key ca_key, server_key;
    Cert ca, server;
    fill(ca, "Temdix test CA", 1, ca_key.p);
    X509_set_issuer_name(ca.x, X509_get_subject_name(ca.x));
    add_extension(ca.x, ca.x, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.x, ca.x, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.x, ca.x, NID_subject_key_identifier, "hash");
    if (!X509_sign(ca.x, ca_key.p, EVP_sha256())) fail("sign CA");

    fill(server, "localhost", 2, server_key.p);
    X509_set_issuer_name(server.x, X509_get_subject_name(ca.x));
    add_extension(server.x, ca.x, NID_basic_constraints, "CA:FALSE");
    add_extension(server.x, ca.x, NID_ext_key_usage, "serverAuth");
    add_extension(server.x, ca.x, NID_subject_alt_name, hosts.c_str());
    add_extension(server.x, ca.x, NID_authority_key_identifier, "keyid");
    if (!X509_sign(server.x, ca_key.p, EVP_sha256())) fail("sign server");

    TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    write_pem(files.ca, [&](FILE* f) { return PEM_write_X509(f, ca.x) == 1; });
    write_pem(files.cert, [&](FILE* f) { return PEM_write_X509(f, server.x) == 1; });
    write_pem(files.key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, server_key.p, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return files;
}

// The zeroed address asks for port 0, so the kernel picks a free loopback port, and getsockname
// reads which one.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("no free port");
    close(fd);  // bound but never listening, and now closed: connections are refused
    return ntohs(a.sin_port);
}

}  // namespace temdix::test
